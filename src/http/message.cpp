/*
 * Implements header lookup, the response builders and the status reason table. Headers is a vector
 * of name/value pairs searched linearly with ASCII case-insensitive names, so lookups see the
 * first matching field in arrival order. Each Response builder sets one Content-Type field and
 * fills one body source: the body text, an open file or a producer.
 */
#include "http/message.hpp"

#include <algorithm>

#include "utils/text.hpp"

namespace tc::http {

bool iequals(std::string_view a, std::string_view b) { return iequals_ascii(a, b); }

// With repeated fields the first in arrival order wins. The pointer refers into fields_ and is
// valid only until the list is next changed.
const std::string* Headers::find(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (iequals(key, name)) return &value;
    }
    return nullptr;
}

// Returns a copy; when the field is absent it returns the fallback, an empty string by default.
std::string Headers::get(std::string_view name, std::string_view fallback) const {
    const std::string* value = find(name);
    return value ? *value : std::string(fallback);
}

// Erasing first removes every field of that name under any case, so set("content-type", ...) after
// an earlier "Content-Type" leaves a single field, now at the end of the order.
void Headers::set(std::string name, std::string value) {
    erase(name);
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

// Unlike header names, query names compare case-sensitively; the first occurrence wins.
const std::string* Request::query_value(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return &value;
    }
    return nullptr;
}

Response Response::json(const Json& value, int status) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", "application/json");
    response.body = json_io::dump(value, -1);
    return response;
}

Response Response::text(std::string body, int status, std::string content_type) {
    Response response;
    response.status = status;
    response.headers.set("Content-Type", std::move(content_type));
    response.body = std::move(body);
    return response;
}

Response Response::file_at(const std::filesystem::path& path, std::string content_type) {
    // The file is opened here, so one that cannot be opened becomes a 404 JSON response rather
    // than a file response.
    auto file = OpenFile::open(path);
    if (!file) return json(Json{{"detail", "Not Found"}}, 404);
    return from_file(std::move(file), std::move(content_type));
}

// Status stays 200 and body stays empty; the file supplies the content.
Response Response::from_file(std::shared_ptr<const OpenFile> file, std::string content_type) {
    Response response;
    response.headers.set("Content-Type", std::move(content_type));
    response.file = std::move(file);
    return response;
}

// The body comes from the producer; status stays 200 and body stays empty.
Response Response::generated(BodyProducer producer, std::string content_type) {
    Response response;
    response.headers.set("Content-Type", std::move(content_type));
    response.producer = std::move(producer);
    return response;
}

// Returns this error so the call can be chained onto the constructor; a second call replaces the
// earlier code because set is used.
HttpError& HttpError::with_code(std::string code) {
    headers.set("X-Error-Code", std::move(code));
    return *this;
}

// Codes not listed, such as 418, map to "Unknown".
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Content";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

}  // namespace tc::http
