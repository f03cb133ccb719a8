#pragma once
// The request and response types every handler sees. Deliberately free of Beast/Asio so
// that routers and services compile quickly and stay independent of the transport.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/open_file.hpp"
#include "utils/json_io.hpp"

namespace tc::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
public:
    const std::string* find(std::string_view name) const;
    std::string get(std::string_view name, std::string_view fallback = {}) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    void erase(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
    std::string method;  // upper case, as sent
    std::string target;  // raw request target
    std::string path;    // percent-decoded path, always starting with "/"
    std::string raw_query;
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
    Headers headers;
    std::string body;
    std::optional<std::string> peer_address;  // text form; none when unknown
    bool listening_on_loopback = false;
    // From the header, for decisions taken before the body is read.
    std::optional<std::uint64_t> content_length;  // none when absent or chunked
    bool has_body = false;                        // a body follows the header
    bool websocket_upgrade = false;

    // Filled by the router.
    std::map<std::string, std::string> path_params;
    // The validated body record (defaults applied, undeclared members dropped).
    Json record;
    // The validated query parameter record.
    Json query_record;

    const std::string* query_value(std::string_view name) const;
};

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // When set, the body is this file, sent from its open descriptor; a single byte range
    // of it may be asked for (206).
    std::shared_ptr<const OpenFile> file;

    static Response json(const Json& value, int status = 200);
    static Response text(std::string body, int status = 200,
                         std::string content_type = "text/plain; charset=utf-8");
    // The file at `path`, opened now; 404 "Not Found" when it cannot be opened.
    static Response file_at(const std::filesystem::path& path, std::string content_type);
    static Response from_file(std::shared_ptr<const OpenFile> file, std::string content_type);
};

// An error an endpoint raises on purpose: answered as {"detail": ...} with its headers.
struct HttpError {
    int status;
    Json detail;
    Headers headers;

    HttpError(int status_code, Json detail_value, Headers extra = {})
        : status(status_code), detail(std::move(detail_value)), headers(std::move(extra)) {}
    // Adds the machine-readable code that scripts read from X-Error-Code.
    HttpError& with_code(std::string code);
};

// The standard reason phrase of a status code ("Not Found").
std::string_view reason_phrase(int status);

}  // namespace tc::http
