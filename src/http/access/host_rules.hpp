#pragma once
// Which Host and Origin values a server without an API token answers. A web page can
// make a browser send requests to any address, and with DNS rebinding it can make its
// own name point at this machine; what it cannot choose is the Host its browser sends
// (its own name) or the Origin (its own origin). So without a token the server answers
// only names it knows to be its own, and only pages of its own origin.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tc::http {

struct HostRules {
    // Names of this machine (lower case), admitted on a non-loopback listener.
    std::vector<std::string> own_names;
    // Names the operator listed (lower case, without port), admitted on any listener.
    std::vector<std::string> allowed_names;
};

// On a loopback listener: loopback addresses, localhost and *.localhost. On another
// listener also any IP address literal and this machine's own names. On both, the
// listed names. The port is ignored; a missing Host is left to the HTTP layer.
bool is_host_allowed(std::string_view host_header, bool listening_on_loopback, const HostRules& rules);

// localhost, *.localhost, 127.x.x.x or [::1], with any port.
bool is_loopback_host(std::string_view host_header);

// Whether an Origin is the server's own origin: http(s):// and the request's Host, the
// scheme's default port written or left out on either side. `scheme` is the listener's
// ("http" or "https"); empty accepts either.
bool is_same_origin(std::string_view origin, std::string_view host_header, std::string_view scheme = {});

// The comma-separated list of a setting: trimmed, lower case, ports and empty entries dropped.
std::vector<std::string> parse_host_list(std::string_view setting);

// The host name of this machine and, from the hosts file, the other names on its line
// (usually its fully qualified name). Nothing is asked of DNS.
std::vector<std::string> own_host_names(std::string_view host_name, const std::filesystem::path& hosts_file);
std::vector<std::string> own_host_names();

}  // namespace tc::http
