#pragma once
// What the /api/files tests share: one server per suite with its home emptied before each
// test (the server's own .tarnwick kept), a directory outside the home, request helpers,
// multipart bodies and a reader of ZIP central directories.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared_server.hpp"

namespace tc::api_test {

namespace fs = std::filesystem;

inline constexpr const char* kFilesToken = "files-test-token-5e1d";

struct FilesServer {
    // TZ fixed so that the test can tell the local time the listing shows.
    static ServerOptions options() {
        return ServerOptions().with_env("TARNWICK_CONSOLE_API_TOKEN", kFilesToken).with_env("TZ", "UTC");
    }
};

// Every byte except ASCII letters, digits and "-_.~" as %XX (upper case).
inline std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline std::string pattern(std::size_t size, std::size_t seed = 0) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + seed + i / 509) & 0xFF);
    return out;
}

// One part of a multipart/form-data body; no filename: a plain field.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
};

inline constexpr const char* kBoundary = "----files-test-boundary-7f3c";

inline std::string multipart_body(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& part : parts) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.filename) body += "; filename=\"" + *part.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + part.content + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

struct ZipEntry {
    std::string name;
    bool utf8_flag = false;  // general purpose bit 11: the name is UTF-8
    std::uint64_t size = 0;  // uncompressed, from the central directory
    unsigned mode = 0;       // the permission bits of a member made on Unix
};

inline std::uint64_t little_endian(const std::string& data, std::size_t at, int bytes) {
    if (at + bytes > data.size()) throw std::runtime_error("ZIP record runs past the end");
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
    return value;
}

// The entries of an archive's central directory, in their order (ZIP64 records followed).
inline std::vector<ZipEntry> zip_entries(const std::string& zip) {
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos || zip.size() < 22) throw std::runtime_error("no end of central directory");
    std::uint64_t count = little_endian(zip, end + 10, 2);
    std::uint64_t offset = little_endian(zip, end + 16, 4);
    if (count == 0xFFFF || offset == 0xFFFFFFFF) {
        if (end < 20 || zip.compare(end - 20, 4, std::string("PK\x06\x07", 4)) != 0) {
            throw std::runtime_error("no ZIP64 locator");
        }
        const std::uint64_t record = little_endian(zip, end - 20 + 8, 8);
        count = little_endian(zip, record + 32, 8);
        offset = little_endian(zip, record + 48, 8);
    }
    std::vector<ZipEntry> entries;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (zip.compare(offset, 4, std::string("PK\x01\x02", 4)) != 0) throw std::runtime_error("bad central entry");
        ZipEntry entry;
        entry.utf8_flag = (little_endian(zip, offset + 8, 2) & 0x800) != 0;
        entry.size = little_endian(zip, offset + 24, 4);
        if (little_endian(zip, offset + 5, 1) == 3) entry.mode = (little_endian(zip, offset + 38, 4) >> 16) & 07777;
        const std::size_t name_length = little_endian(zip, offset + 28, 2);
        const std::size_t extra_length = little_endian(zip, offset + 30, 2);
        const std::size_t comment_length = little_endian(zip, offset + 32, 2);
        entry.name = zip.substr(offset + 46, name_length);
        entries.push_back(entry);
        offset += 46 + name_length + extra_length + comment_length;
    }
    return entries;
}

inline std::vector<std::string> zip_names(const std::string& zip) {
    std::vector<std::string> names;
    for (const auto& entry : zip_entries(zip)) names.push_back(entry.name);
    return names;
}

// Names in a directory, hidden ones included.
inline std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

// The mode bits of an entry (links followed), set-id and sticky bits included.
inline unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0xFFFFFFFF;
    return info.st_mode & 07777;
}

inline bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

class FilesApiTest : public SharedServerTest<FilesServer> {
protected:
    void SetUp() override {
        SharedServerTest::SetUp();
        if (HasFatalFailure()) return;
        reset_home();
    }

    // Empties the home (the server's .tarnwick kept) and the outside directory.
    static void reset_home() {
        for (const auto& entry : fs::directory_iterator(home())) {
            if (entry.path().filename() != ".tarnwick") fs::remove_all(entry.path());
        }
        fs::remove_all(outside());
        fs::create_directories(outside());
    }

    static fs::path home() { return server().home(); }
    // Beside the home, so outside it.
    static fs::path outside() { return server().temp_dir() / "outside"; }
    static Headers auth() { return {{"Authorization", std::string("Bearer ") + kFilesToken}}; }

    static HttpResponse post(const std::string& endpoint, const Json& body) {
        return http_post_json(port(), "/api/files/" + endpoint, body.dump(), auth());
    }
    // method, "/api/files/<endpoint>?path=<encoded path><extra query>"
    static HttpResponse with_path(const std::string& method, const std::string& endpoint, std::string_view path,
                                  const std::string& extra_query = "", Headers headers = {}) {
        HttpRequest request(method, "/api/files/" + endpoint + "?path=" + percent_encode(path) + extra_query);
        request.headers = auth();
        for (auto& header : headers) request.headers.push_back(std::move(header));
        return http(port(), request);
    }
    static HttpResponse list(Json body) { return post("list", body); }
    static HttpResponse download(std::string_view path, const std::string& extra_query = "", Headers headers = {}) {
        return with_path("GET", "download", path, extra_query, std::move(headers));
    }
    static HttpResponse remove(std::string_view path) { return with_path("DELETE", "delete", path); }
    static HttpResponse mkdir(std::string_view path) { return with_path("POST", "mkdir", path); }
    static HttpRequest upload_request(std::string_view directory, const std::vector<FormPart>& parts) {
        HttpRequest request("POST", "/api/files/upload?path=" + percent_encode(directory));
        request.headers = auth();
        request.header("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary)
            .with_body(multipart_body(parts));
        return request;
    }
    static HttpResponse upload(std::string_view directory, const std::string& filename, const std::string& content) {
        return http(port(), upload_request(directory, {{"file", filename, content}}));
    }

    // The body of a FileOperationResponse.
    static Json operation(const std::string& message, const std::string& source, const Json& destination = nullptr,
                          const Json& errors = nullptr) {
        return Json{{"message", message},
                    {"success", true},
                    {"source", source},
                    {"destination", destination},
                    {"errors", errors}};
    }
};

// The status and the whole error body {"detail": ...}.
inline void expect_error(const HttpResponse& r, int status, const std::string& detail) {
    EXPECT_EQ(r.status, status) << r.body;
    if (r.status != status) return;
    try {
        EXPECT_EQ(r.json(), (Json{{"detail", detail}}));
    } catch (const std::exception&) {
        ADD_FAILURE() << "not JSON: " << r.body;
    }
}

// A 500 whose detail begins with the endpoint's prefix and says something more.
inline void expect_failure(const HttpResponse& r, const std::string& prefix) {
    EXPECT_EQ(r.status, 500) << r.body;
    if (r.status != 500) return;
    std::string detail;
    try {
        detail = r.json().at("detail").get<std::string>();
    } catch (const std::exception&) {
        ADD_FAILURE() << "no detail text: " << r.body;
        return;
    }
    EXPECT_EQ(detail.rfind(prefix, 0), 0u) << detail;
    EXPECT_GT(detail.size(), prefix.size()) << detail;
}

}  // namespace tc::api_test
