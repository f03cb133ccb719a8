#pragma once
// Route matching. Routes are tried in registration order; the first that matches path
// and method takes the request. When none matches both, the first that matched the
// path alone makes the answer 405 with its method in Allow.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/route_table.hpp"

namespace tc::http {

struct Route {
    RouteSpec spec;
    std::string full_path;  // prefix + path
    std::string tag;
    Guard guard;            // empty when the route is open
    std::vector<std::string> segments;  // the pattern split at "/"
};

struct RouteMatch {
    const Route* route = nullptr;      // set when path and method matched
    const Route* path_only = nullptr;  // set when only the path matched (405)
    std::map<std::string, std::string> params;
};

class Router {
public:
    // Adds a group's routes after those already registered.
    void add_group(const RouteGroup& group, const Guard& guard = {});
    // A WebSocket handshake matches WebSocket routes only, and an ordinary request the others.
    RouteMatch match(std::string_view method, std::string_view path, bool websocket = false) const;
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// Matches one pattern; fills params. Exposed for tests.
bool match_pattern(const std::vector<std::string>& pattern, std::string_view path,
                   std::map<std::string, std::string>& params);
// The same for a path already split at "/".
bool match_parts(const std::vector<std::string>& pattern, const std::vector<std::string>& parts,
                 std::map<std::string, std::string>& params);

}  // namespace tc::http
