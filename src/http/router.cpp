/*
 * Matches request paths against route patterns kept as lists of segments. add_group turns each
 * group's specs into Route entries whose full path is split once, and match splits the request
 * path once and runs match_parts on every route in order. match_pattern is the same test for a
 * path not yet split. A segment in braces captures one non-empty segment, and one in braces ending
 * in ":path" captures all that is left of the path.
 */
#include "http/router.hpp"

namespace tc::http {

namespace {

// An empty path and "/" both give {""}, so both meet the pattern of "/"; a path without a leading
// slash is split the same way.
std::vector<std::string> split_path(std::string_view path) {
    // "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}
    std::vector<std::string> parts;
    std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    while (true) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            parts.emplace_back(path.substr(start));
            break;
        }
        parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool is_parameter(const std::string& segment) {
    return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

bool match_pattern(const std::vector<std::string>& pattern, std::string_view path,
                   std::map<std::string, std::string>& params) {
    return match_parts(pattern, split_path(path), params);
}

bool match_parts(const std::vector<std::string>& pattern, const std::vector<std::string>& parts,
                 std::map<std::string, std::string>& params) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::string& seg = pattern[i];
        if (is_parameter(seg)) {
            // The name is the text between the braces, and a ":path" suffix is cut off, so
            // "{file:path}" stores its value under "file".
            std::string inner = seg.substr(1, seg.size() - 2);
            if (inner.ends_with(":path")) {
                // Takes the rest of the path, slashes included; may be empty.
                std::string rest;
                for (std::size_t j = i; j < parts.size(); ++j) {
                    if (j > i) rest += '/';
                    rest += parts[j];
                }
                // At least one segment must remain: "/files" fails against "/files/{p:path}",
                // "/files/" matches with p empty, and pattern segments after this one are never
                // checked.
                if (i >= parts.size()) return false;
                params[inner.substr(0, inner.size() - 5)] = rest;
                return true;
            }
            // An ordinary parameter refuses an empty segment, so "/users/" does not match
            // "/users/{id}".
            if (i >= parts.size() || parts[i].empty()) return false;
            params[inner] = parts[i];
            continue;
        }
        if (i >= parts.size() || parts[i] != seg) return false;
    }
    // Without this, a longer path would match a shorter pattern: "/a/b" and "/a/" both fail
    // against "/a".
    return parts.size() == pattern.size();
}

void Router::add_group(const RouteGroup& group, const Guard& guard) {
    for (const auto& spec : group.routes) {
        Route route;
        route.spec = spec;
        if (spec.is_websocket()) {
            // A handshake is a GET; the API description lists HTTP operations only.
            route.spec.method = "GET";
            route.spec.in_schema = false;
        }
        route.full_path = group.prefix + spec.path;
        // An empty prefix with an empty path registers as "/", whose pattern also serves a request
        // for "".
        if (route.full_path.empty()) route.full_path.push_back('/');
        route.tag = group.tag;
        if (spec.guarded) route.guard = guard;
        route.segments = split_path(route.full_path);
        routes_.push_back(std::move(route));
    }
}

RouteMatch Router::match(std::string_view method, std::string_view path, bool websocket) const {
    RouteMatch result;
    // HEAD is answered by GET routes, without the body.
    std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    const std::vector<std::string> parts = split_path(path);  // once, not once per route
    for (const auto& route : routes_) {
        if (route.spec.is_websocket() != websocket) continue;
        // A fresh map for each route, since a pattern can write a parameter before it fails on a
        // later segment.
        std::map<std::string, std::string> params;
        if (!match_parts(route.segments, parts, params)) continue;
        if (route.spec.method == wanted) {
            result.route = &route;
            result.params = std::move(params);
            return result;
        }
        // Only the first route whose path matches is kept; a later route that also matches the
        // method still wins.
        if (result.path_only == nullptr) result.path_only = &route;
    }
    return result;
}

}  // namespace tc::http
