// /api/files: the token on every endpoint, and the listing: pages, hidden entries, order,
// the entry records and the paths it refuses.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>

#include "files_fixture.hpp"

namespace tc::api_test {
namespace {

// Adds two helpers to the shared files fixture that turn a /api/files/list response into values
// the tests can compare directly.
class FilesListingTest : public FilesApiTest {
protected:
    // The names of a listing's items, in order.
    static std::vector<std::string> names(const Json& listing) {
        std::vector<std::string> out;
        for (const auto& item : listing.at("items")) out.push_back(item.at("name").get<std::string>());
        return out;
    }
    // Posts the body to the listing endpoint and records a failure unless the status is 200. On
    // failure it returns an object holding an empty items array, so the caller's name and size
    // checks still run and report a mismatch instead of stopping on a missing field.
    static Json list_ok(Json body) {
        HttpResponse r = list(std::move(body));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? r.json() : Json::object({{"items", Json::array()}});
    }
};

// Each of the nine endpoint requests is sent twice, once with no Authorization header and once
// with a wrong bearer token. Every response must be 401 with the matching detail and a
// WWW-Authenticate header of exactly Bearer.
TEST_F(FilesListingTest, EveryEndpointWantsTheToken) {
    struct Case {
        const char* method;
        const char* target;
        const char* content_type;
        std::string body;
    };
    // Each body is well formed for its endpoint, so a 401 can only come from the token. The upload
    // body is a minimal multipart form with boundary b that holds one file part.
    const std::vector<Case> cases{
        {"POST", "/api/files/list", "application/json", "{}"},
        {"POST", "/api/files/upload?path=~", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; "
                                                                               "name=\"file\"; filename=\"t.txt\"\r\n\r\n"
                                                                               "x\r\n--b--\r\n"},
        {"GET", "/api/files/download?path=t.txt", nullptr, ""},
        {"POST", "/api/files/move", "application/json", R"({"source": "t.txt", "destination": "u.txt"})"},
        {"POST", "/api/files/copy", "application/json", R"({"source": "t.txt", "destination": "u.txt"})"},
        {"DELETE", "/api/files/delete?path=t.txt", nullptr, ""},
        {"POST", "/api/files/batch", "application/json", R"({"paths": ["t.txt"], "operation": "delete"})"},
        {"POST", "/api/files/permissions", "application/json", R"({"path": "t.txt", "permissions": "777"})"},
        {"POST", "/api/files/mkdir?path=made", nullptr, ""},
    };
    // A real file lets move, copy, delete, permissions and download find something to act on. The
    // last two checks then show that no refused request changed the home.
    write_file(home() / "t.txt", "kept");
    struct Credential {
        std::optional<std::string> authorization;
        const char* detail;
    };
    // Each detail string serves twice: as the trace label and as the expected error detail for
    // that credential.
    const Credential credentials[] = {{std::nullopt, "Bearer token required"},
                                      {"Bearer not-the-token", "Invalid bearer token"}};
    for (const auto& c : cases) {
        for (const auto& credential : credentials) {
            SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + credential.detail);
            HttpRequest request(c.method, c.target);
            // Download, delete and mkdir carry no content type, so they go out with no body at
            // all.
            if (c.content_type) request.header("Content-Type", c.content_type).with_body(c.body);
            if (credential.authorization) request.header("Authorization", *credential.authorization);
            HttpResponse r = http(port(), request);
            expect_error(r, 401, credential.detail);
            EXPECT_EQ(r.header("WWW-Authenticate").value_or(""), "Bearer");
        }
    }
    // Only the server's .tarnwick directory and the seeded file may remain, so mkdir, upload, move
    // and copy created nothing.
    EXPECT_EQ(names_in(home()), (std::set<std::string>{".tarnwick", "t.txt"}));
    EXPECT_EQ(read_file(home() / "t.txt"), "kept");
}

// Forty-one files split into pages of 20 give pages of 20, 20 and 1 entries. Page 5 lies past the
// end and yields an empty items list, while total, total_pages and the echoed page stay as they
// are.
TEST_F(FilesListingTest, PagesOfAFortyOneEntryDirectory) {
    // Numbers below 10 get a leading zero so that name order matches numeric order: f09 sorts
    // before f10, and page 2 starts at f20.
    for (int i = 0; i < 41; ++i) write_file(home() / "many" / ((i < 10 ? "f0" : "f") + std::to_string(i)), "x");
    struct Case {
        int page;
        std::size_t count;
        const char* first;
    };
    const Case cases[] = {{1, 20, "f00"}, {2, 20, "f20"}, {3, 1, "f40"}, {5, 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        Json listing = list_ok({{"path", "many"}, {"page", c.page}, {"page_size", 20}});
        // keys_of keeps the keys in response order, so this also fixes the field order of the
        // listing record.
        EXPECT_EQ(keys_of(listing), (std::vector<std::string>{"message", "items", "total", "page", "page_size",
                                                               "total_pages", "current_path"}));
        EXPECT_EQ(listing["message"], "Files listed successfully");
        EXPECT_EQ(listing["total"], 41);
        // 41 / 20 rounded up gives 3 pages.
        EXPECT_EQ(listing["total_pages"], 3);
        EXPECT_EQ(listing["page"], c.page);
        EXPECT_EQ(listing["page_size"], 20);
        EXPECT_EQ(listing["current_path"], "many");
        std::vector<std::string> got = names(listing);
        ASSERT_EQ(got.size(), c.count);
        if (c.count > 0) {
            EXPECT_EQ(got.front(), c.first);
        }
        // Names strictly increase within each page, which also rules out duplicates.
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
    }
    // Defaults: page 1 of 20.
    Json first = list_ok({{"path", "~/many"}});
    // The request uses the ~/ form, which names the same directory as the plain many used above.
    EXPECT_EQ(first["page"], 1);
    EXPECT_EQ(first["page_size"], 20);
    EXPECT_EQ(first["items"].size(), 20u);
}

// An empty directory reports total_pages 0 rather than 1, while page still reads 1. The whole
// object is compared, so no extra field may appear. The test calls list rather than list_ok, so it
// reads the body without checking the status first.
TEST_F(FilesListingTest, EmptyDirectory) {
    fs::create_directories(home() / "empty");
    EXPECT_EQ(list(Json{{"path", "empty"}}).json(), (Json{{"message", "Files listed successfully"},
                                                         {"items", Json::array()},
                                                         {"total", 0},
                                                         {"page", 1},
                                                         {"page_size", 20},
                                                         {"total_pages", 0},
                                                         {"current_path", "empty"}}));
}

// By default dot entries are hidden except a directory named exactly .tarnwick. show_tarnwick_dir
// false hides that one too, and show_hidden true shows every dot entry whatever show_tarnwick_dir
// says. .tarnwick.bak is a file whose name merely starts with .tarnwick, so it is hidden with the
// rest.
TEST_F(FilesListingTest, HiddenEntriesAndTheTarnwickException) {
    fs::create_directories(home() / "h" / ".tarnwick");
    fs::create_directories(home() / "h" / ".config");
    write_file(home() / "h" / ".hidden", "");
    write_file(home() / "h" / ".tarnwick.bak", "");
    write_file(home() / "h" / "visible", "");
    struct Case {
        Json options;
        std::vector<std::string> names;
    };
    // Expected names follow the listing order: the directories .config and .tarnwick first, then
    // the files .hidden, .tarnwick.bak and visible.
    const std::vector<Case> cases{
        {Json::object(), {".tarnwick", "visible"}},
        {{{"show_tarnwick_dir", false}}, {"visible"}},
        {{{"show_hidden", true}}, {".config", ".tarnwick", ".hidden", ".tarnwick.bak", "visible"}},
        {{{"show_hidden", true}, {"show_tarnwick_dir", false}},
         {".config", ".tarnwick", ".hidden", ".tarnwick.bak", "visible"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.dump());
        Json body = c.options;
        body["path"] = "h";
        Json listing = list_ok(body);
        EXPECT_EQ(names(listing), c.names);
        // total counts only the entries left after the hidden filter, not everything on disk.
        EXPECT_EQ(listing["total"], c.names.size());
    }
    // In the home root too: the server's own .tarnwick shows by default.
    EXPECT_EQ(names(list_ok(Json::object())), (std::vector<std::string>{".tarnwick", "h"}));
}

// Directories come before files, and each group sorts by lower-cased name, so a precedes B. A link
// that resolves to a directory sorts with the directories, after B. A link to a file sorts among
// the files by its own name.
TEST_F(FilesListingTest, DirectoriesFirstThenByLowerCasedName) {
    fs::create_directories(home() / "s" / "B");
    fs::create_directories(home() / "s" / "a");
    write_file(home() / "s" / "D.txt", "");
    write_file(home() / "s" / "c.txt", "");
    // Link targets are relative to the directory that holds the link.
    fs::create_directory_symlink("a", home() / "s" / "z-link-to-dir");
    fs::create_symlink("c.txt", home() / "s" / "b-link-to-file");
    EXPECT_EQ(names(list_ok({{"path", "s"}})),
              (std::vector<std::string>{"a", "B", "z-link-to-dir", "b-link-to-file", "c.txt", "D.txt"}));
}

// Checks the full record for four kinds of entry: a regular file, a directory, a link to that file
// and a link to nothing.
TEST_F(FilesListingTest, EntryRecords) {
    const fs::path dir = home() / "info";
    write_file(dir / "file.txt", "12345");
    fs::create_directories(dir / "sub");
    fs::create_symlink("file.txt", dir / "link");
    fs::create_symlink("nowhere", dir / "broken");
    // Mode 04640 includes the setuid bit, yet the expected permissions string is 640, so only the
    // low nine bits are reported, as octal digits.
    fs::permissions(dir / "file.txt", fs::perms(04640), fs::perm_options::replace);
    fs::permissions(dir / "sub", fs::perms(0750), fs::perm_options::replace);
    // 2024-03-05T06:07:08 UTC (the server runs with TZ=UTC), a whole second and two fractions.
    const std::time_t when = 1709618828;
    // Sets both the access time and the modification time on the entry itself. AT_SYMLINK_NOFOLLOW
    // stamps the links rather than their targets, so link keeps its own 1000 ns time, separate
    // from file.txt.
    auto set_time = [&](const char* name, long nanoseconds) {
        const timespec times[2] = {{when, nanoseconds}, {when, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    };
    // Zero nanoseconds gives a modified string with no fraction, 250000000 ns gives .250000 and
    // 1000 ns gives .000001. The fraction is therefore shown in microseconds, and only when it is
    // nonzero.
    set_time("file.txt", 0);
    set_time("sub", 250000000);
    set_time("link", 1000);
    set_time("broken", 0);

    Json listing = list_ok({{"path", "info"}});
    // The order sub, broken, file.txt, link follows the directory-first rule. broken resolves to
    // nothing, so it sorts among the files, and b comes before f.
    ASSERT_EQ(listing["items"].size(), 4u) << listing.dump();
    const Json& sub = listing["items"][0];
    const Json& broken = listing["items"][1];
    const Json& file = listing["items"][2];
    const Json& link = listing["items"][3];
    // keys_of keeps the response order, so this fixes the field order of every entry record.
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"name", "path", "is_dir", "is_symlink", "symlink_target",
                                                        "size", "modified", "permissions"}));
    EXPECT_EQ(file, (Json{{"name", "file.txt"},
                          {"path", "info/file.txt"},
                          {"is_dir", false},
                          {"is_symlink", false},
                          {"symlink_target", nullptr},
                          {"size", 5},
                          {"modified", "2024-03-05T06:07:08"},
                          {"permissions", "640"}}));
    // Directories carry a null size, and their fraction of a second shows in modified.
    EXPECT_EQ(sub, (Json{{"name", "sub"},
                         {"path", "info/sub"},
                         {"is_dir", true},
                         {"is_symlink", false},
                         {"symlink_target", nullptr},
                         {"size", nullptr},
                         {"modified", "2024-03-05T06:07:08.250000"},
                         {"permissions", "750"}}));
    // The link reports its own data, not its target's: size 8 is the length of the target text
    // file.txt, the permissions read 777, and modified carries the link's own 1000 ns fraction.
    EXPECT_EQ(link, (Json{{"name", "link"},
                          {"path", "info/link"},
                          {"is_dir", false},
                          {"is_symlink", true},
                          {"symlink_target", "file.txt"},
                          {"size", 8},
                          {"modified", "2024-03-05T06:07:08.000001"},
                          {"permissions", "777"}}));
    // A link whose target is missing still gets a full record with its target text, but its size
    // is null.
    EXPECT_EQ(broken, (Json{{"name", "broken"},
                            {"path", "info/broken"},
                            {"is_dir", false},
                            {"is_symlink", true},
                            {"symlink_target", "nowhere"},
                            {"size", nullptr},
                            {"modified", "2024-03-05T06:07:08"},
                            {"permissions", "777"}}));
}

// Every spelling that reaches the home gives current_path ".", and every spelling that reaches
// docs gives docs: tilde forms, a trailing slash, dot segments, the absolute path, and a link
// inside the home, which reports its resolved target rather than its own name. A directory
// literally named ~user lists as itself.
TEST_F(FilesListingTest, PathForms) {
    fs::create_directories(home() / "docs");
    fs::create_directories(home() / "~user");
    write_file(home() / "docs" / "a.txt", "");
    // The link target is absolute but stays inside the home.
    fs::create_directory_symlink(home() / "docs", home() / "docs-link");
    struct Case {
        std::string path;
        const char* current;
    };
    const std::vector<Case> cases{
        {"", "."},
        {"~", "."},
        {"~/", "."},
        {home().string(), "."},
        {"docs", "docs"},
        {"~/docs", "docs"},
        {"docs/", "docs"},
        {"./docs/../docs", "docs"},
        {(home() / "docs").string(), "docs"},
        {"docs-link", "docs"},
        {"~user", "~user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(list_ok({{"path", c.path}})["current_path"], c.current);
    }
}

// Paths that are a file or missing get 400 or 404. Paths that escape the home get 403, including a
// link pointing outside and a sibling whose name only extends the home's name. Out-of-range page
// values and a non-string path fail the request record with 422.
TEST_F(FilesListingTest, RefusedPathsAndRequests) {
    write_file(home() / "plain.txt", "");
    write_file(outside() / "secret.txt", "");
    fs::create_directory_symlink(outside(), home() / "out-link");
    // The sibling's path string starts with the full home path, so only a check by path components
    // rather than string prefix refuses it.
    const fs::path sibling = home().string() + "-sibling";
    fs::create_directories(sibling);
    struct Case {
        Json body;
        int status;
        const char* detail;  // nullptr: a 422 record error
    };
    // A single detail is shared by every refusal for a path outside the home, whatever route leads
    // there.
    const char* outside_detail = "Access denied: path outside allowed directory";
    const std::vector<Case> cases{
        {{{"path", "plain.txt"}}, 400, "Path is not a directory"},
        {{{"path", "missing"}}, 404, "Directory not found"},
        {{{"path", "../etc"}}, 403, outside_detail},
        {{{"path", "/etc"}}, 403, outside_detail},
        {{{"path", "~/../.."}}, 403, outside_detail},
        {{{"path", "out-link"}}, 403, outside_detail},
        {{{"path", sibling.string()}}, 403, outside_detail},
        {{{"page_size", 101}}, 422, nullptr},
        {{{"page_size", 0}}, 422, nullptr},
        {{{"page", 0}}, 422, nullptr},
        {{{"path", 5}}, 422, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        HttpResponse r = list(c.body);
        // 422 record errors are checked by status alone, since their body is not the single-detail
        // shape that expect_error reads.
        if (c.detail) {
            expect_error(r, c.status, c.detail);
        } else {
            EXPECT_EQ(r.status, 422) << r.body;
        }
    }
    // The sibling lies beside the home rather than inside it, so the test removes it itself.
    fs::remove_all(sibling);
    // 100 is the largest page_size accepted, since 101 is refused above.
    EXPECT_EQ(list_ok({{"page_size", 100}})["page_size"], 100);
}

}  // namespace
}  // namespace tc::api_test
