/*
 * Normalizes Host and Origin header values and decides whether a request names this server.
 * host_name reduces a Host value to a bare lower-case name. is_host_allowed checks that name
 * against the listed names, loopback forms, IP literals and this machine's names. is_same_origin
 * compares an Origin with the Host after dropping default ports. parse_host_list and
 * own_host_names build the name lists from a setting, and from the system host name plus the hosts
 * file.
 */
#include "http/access/host_rules.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "utils/text.hpp"

namespace tc::http {

namespace {

constexpr std::size_t MAX_HOSTS_FILE_LINES = 10000;

// "host:port" / "[v6]:port" / "host" -> lower-case host without brackets or final dot.
std::string host_name(std::string_view host_header) {
    std::string_view host;
    // "[::1]:8080" gives "::1", and a bracket with no closing one gives an empty name. Without
    // brackets, everything before the first colon is taken, so "Example.org.:80" becomes
    // "example.org".
    if (!host_header.empty() && host_header.front() == '[') {
        const std::size_t close = host_header.find(']');
        if (close != std::string_view::npos) host = host_header.substr(1, close - 1);
    } else {
        host = host_header.substr(0, host_header.find(':'));
    }
    if (host.ends_with('.')) host.remove_suffix(1);
    return to_lower_ascii(host);
}

bool is_localhost_name(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

std::optional<boost::asio::ip::address> as_address(const std::string& host) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return address;
}

bool contains(const std::vector<std::string>& names, const std::string& host) {
    // An empty host never counts as listed.
    return !host.empty() && std::find(names.begin(), names.end(), host) != names.end();
}

}  // namespace

bool is_loopback_host(std::string_view host_header) {
    const std::string host = host_name(host_header);
    if (is_localhost_name(host)) return true;
    const auto address = as_address(host);
    return address && address->is_loopback();
}

bool is_host_allowed(std::string_view host_header, bool listening_on_loopback, const HostRules& rules) {
    const std::string host = host_name(host_header);
    if (contains(rules.allowed_names, host)) return true;
    // On a loopback listener, IP literals and this machine's names are refused unless listed,
    // since only the listed-name check above comes first.
    if (listening_on_loopback) return is_loopback_host(host_header);
    return is_localhost_name(host) || as_address(host).has_value() || contains(rules.own_names, host);
}

namespace {

// "host:443" and "host" name the same https origin (":80" for http); browsers leave the
// default port out of Origin, while other clients may write it in Host.
std::string_view without_default_port(std::string_view authority, std::string_view scheme) {
    const std::string_view port = scheme == "https" ? ":443" : ":80";
    if (authority.size() > port.size() && authority.ends_with(port)) {
        authority.remove_suffix(port.size());
    }
    return authority;
}

}  // namespace

bool is_same_origin(std::string_view origin, std::string_view host_header, std::string_view scheme) {
    const std::string o = to_lower_ascii(origin);
    const std::string h = to_lower_ascii(host_header);
    if (h.empty()) return false;
    const std::size_t separator = o.find("://");
    if (separator == std::string::npos) return false;
    const std::string_view origin_scheme = std::string_view(o).substr(0, separator);
    if (origin_scheme != "http" && origin_scheme != "https") return false;
    if (!scheme.empty() && origin_scheme != scheme) return false;
    const std::string_view authority = std::string_view(o).substr(separator + 3);
    return !authority.empty() &&
           without_default_port(authority, origin_scheme) == without_default_port(h, origin_scheme);
}

std::vector<std::string> parse_host_list(std::string_view setting) {
    std::vector<std::string> names;
    while (!setting.empty()) {
        const std::size_t comma = setting.find(',');
        // host_name applies here too, so " Example.ORG:8080" becomes "example.org". Duplicates and
        // entries that come out empty are skipped.
        std::string name = host_name(trim_whitespace_view(setting.substr(0, comma)));
        if (!name.empty() && !contains(names, name)) names.push_back(std::move(name));
        if (comma == std::string_view::npos) break;
        setting.remove_prefix(comma + 1);
    }
    return names;
}

std::vector<std::string> own_host_names(std::string_view host_name_text, const std::filesystem::path& hosts_file) {
    const std::string self = host_name(host_name_text);
    if (self.empty()) return {};
    std::vector<std::string> names{self};
    std::ifstream hosts(hosts_file);
    std::string line;
    // Reading stops after MAX_HOSTS_FILE_LINES lines, and a file that cannot be opened adds
    // nothing. Text after '#' is dropped. The first field is the address, and a line adds its
    // names only when one of them equals this machine's name.
    for (std::size_t count = 0; count < MAX_HOSTS_FILE_LINES && std::getline(hosts, line); ++count) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address;
        std::vector<std::string> line_names;
        fields >> address;
        for (std::string name; fields >> name;) line_names.push_back(host_name(name));
        if (!contains(line_names, self)) continue;
        for (auto& name : line_names) {
            if (!contains(names, name)) names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<std::string> own_host_names() {
    std::array<char, 256> buffer{};
    // One byte is held back from a zero-filled buffer, so the name stays terminated even if
    // gethostname truncates it.
    if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    return own_host_names(buffer.data(), "/etc/hosts");
}

}  // namespace tc::http
