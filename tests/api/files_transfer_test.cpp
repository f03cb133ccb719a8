// /api/files/upload and /api/files/download: names, replacement, refusals, uploads cut
// short, links at the target name, file headers, ranges, and directories as ZIP archives.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "files_fixture.hpp"

namespace tc::api_test {
namespace {

using namespace std::chrono_literals;

// The detail every refusal of a path outside the home carries, whether it comes from a download or
// an upload.
const char* const kTransferOutsideDetail = "Access denied: path outside allowed directory";

// Adds helpers that hand a downloaded archive to the unzip tool through a file in the server's
// temp directory.
class FilesTransferTest : public FilesApiTest {
protected:
    // Writes an archive to a file beside the home and checks it with `unzip -t`.
    static void expect_unzip_accepts(const std::string& archive) {
        // Each call overwrites the same file, so only the latest archive is checked.
        const fs::path file = server().temp_dir() / "download.zip";
        write_file(file, archive);
        // run_command is expected to throw when unzip exits with an error, so any problem unzip
        // -tq finds fails the check.
        EXPECT_NO_THROW(run_command({"unzip", "-tq", file.string()}));
    }
    static std::string unzip_member(const std::string& archive, const std::string& member) {
        const fs::path file = server().temp_dir() / "member.zip";
        write_file(file, archive);
        // unzip -p writes the member's bytes to standard output, and run_command returns that
        // output as the member's content.
        return run_command({"unzip", "-p", file.string(), member});
    }
};

// Only the last component of the client's filename is stored: ../../x.txt lands as docs/x.txt, and
// a/b/<name> as that last part. A second upload of notes.txt replaces the longer first content
// entirely. The directory may be written docs, ~/docs, docs/ or ~.
TEST_F(FilesTransferTest, UploadStoresTheLastNameComponentAndReplaces) {
    fs::create_directories(home() / "docs");
    struct Case {
        const char* directory;
        std::string filename;
        std::string content;
        const char* path;
    };
    const std::vector<Case> cases{
        {"docs", "notes.txt", "first version, longer", "docs/notes.txt"},
        {"docs", "notes.txt", "second", "docs/notes.txt"},  // replaced, not appended to
        {"docs", "../../x.txt", "from above", "docs/x.txt"},
        {"~/docs", "a/b/\xC3\xBC.txt", "u", "docs/\xC3\xBC.txt"},
        {"docs/", "empty.bin", "", "docs/empty.bin"},
        {"~", "top.txt", "top", "top.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filename);
        HttpResponse r = upload(c.directory, c.filename, c.content);
        ASSERT_EQ(r.status, 200) << r.body;
        // The name the response reports is the last component of the expected stored path.
        const std::string stored = fs::path(c.path).filename().string();
        EXPECT_EQ(r.json(), (Json{{"message", "File uploaded successfully"},
                                  {"filename", stored},
                                  {"path", c.path},
                                  {"size", c.content.size()}}));
        EXPECT_EQ(read_file(home() / c.path), c.content);
    }
    // Nothing else: no temporary files left, nothing written above the target.
    EXPECT_EQ(names_in(home() / "docs"), (std::set<std::string>{"notes.txt", "x.txt", "\xC3\xBC.txt", "empty.bin"}));
    // The home holds only .tarnwick, docs and top.txt, so neither ../../x.txt nor a/b/... wrote
    // anything above or beside docs.
    EXPECT_EQ(names_in(home()), (std::set<std::string>{".tarnwick", "docs", "top.txt"}));
    // The server's temp directory holds no x.txt either.
    EXPECT_FALSE(fs::exists(server().temp_dir() / "x.txt"));
}

// (3u << 20) + 17 = 3145745 bytes: a size just over three mebibytes whose odd tail also has to
// survive.
TEST_F(FilesTransferTest, UploadOfSeveralMegabytesArrivesByteForByte) {
    fs::create_directories(home() / "big");
    const std::string content = pattern((3u << 20) + 17, 5);
    HttpResponse r = upload("big", "blob.bin", content);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("size"), content.size());
    const std::string stored = read_file(home() / "big" / "blob.bin");
    EXPECT_EQ(stored.size(), content.size());
    // Compared with == so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(stored == content) << "stored bytes differ";
    // The directory holds only the stored file, with no temporary file left from streaming the
    // upload.
    EXPECT_EQ(names_in(home() / "big"), (std::set<std::string>{"blob.bin"}));
}

// Directories are refused when they are .nvm or below it, missing, a file, or outside the home.
// Filenames are refused when their last component starts with a dot, even after a directory part.
// They are also refused when they have no usable last component: empty, a trailing slash, . , ..
// or a/.. all get 400 No filename provided.
TEST_F(FilesTransferTest, UploadRefusals) {
    write_file(home() / "docs" / "file.txt", "untouched");
    fs::create_directories(home() / ".nvm");
    struct Case {
        const char* directory;
        std::string filename;
        int status;
        const char* detail;
    };
    const std::vector<Case> cases{
        {".nvm", "a.txt", 403, "Upload not allowed in this directory"},
        {".nvm/deeper", "a.txt", 403, "Upload not allowed in this directory"},
        {"missing", "a.txt", 404, "Target directory not found"},
        {"docs/file.txt", "a.txt", 400, "Target path is not a directory"},
        {"../outside", "a.txt", 403, kTransferOutsideDetail},
        {"docs", ".bashrc", 403, "Upload not allowed in this directory"},
        {"docs", "sub/.profile", 403, "Upload not allowed in this directory"},
        {"docs", "", 400, "No filename provided"},
        {"docs", "dir/", 400, "No filename provided"},
        {"docs", "..", 400, "No filename provided"},
        {"docs", ".", 400, "No filename provided"},
        {"docs", "a/..", 400, "No filename provided"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " <- '" + c.filename + "'");
        expect_error(upload(c.directory, c.filename, "content"), c.status, c.detail);
    }
    // Nothing was written by any refused case: docs, .nvm, the outside directory and the home are
    // exactly as seeded.
    EXPECT_EQ(names_in(home() / "docs"), (std::set<std::string>{"file.txt"}));
    EXPECT_EQ(read_file(home() / "docs" / "file.txt"), "untouched");
    EXPECT_TRUE(fs::is_empty(home() / ".nvm"));
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_EQ(names_in(home()), (std::set<std::string>{".tarnwick", ".nvm", "docs"}));

    // The form and the query against their records.
    HttpRequest no_path = upload_request("docs", {{"file", std::string("a.txt"), "x"}});
    // Dropping the query leaves the upload without its path parameter.
    no_path.path = "/api/files/upload";
    // Each of these must fail with 422: a part with no filename, a file under the wrong field
    // name, and a request with no path.
    const std::vector<HttpRequest> unfit{
        upload_request("docs", {{"note", std::nullopt, "no file part"}}),
        upload_request("docs", {{"upload", std::string("a.txt"), "wrong part name"}}),
        no_path,
    };
    // The request index labels a failure, since the requests carry no names.
    for (std::size_t i = 0; i < unfit.size(); ++i) EXPECT_EQ(http(port(), unfit[i]).status, 422) << "request " << i;
    EXPECT_EQ(names_in(home() / "docs"), (std::set<std::string>{"file.txt"}));
}

// The target name is already a link: to a file outside the home, to a file in the home through a
// relative path, and to a missing file outside. Each upload replaces the link with a regular file,
// leaving the target untouched and creating nothing outside.
TEST_F(FilesTransferTest, UploadNeverWritesThroughALinkAtTheTargetName) {
    write_file(outside() / "target.txt", "outside content");
    write_file(home() / "kept.txt", "kept content");
    fs::create_directories(home() / "docs");
    fs::create_symlink(outside() / "target.txt", home() / "docs" / "x.txt");
    fs::create_symlink("../kept.txt", home() / "docs" / "y.txt");
    fs::create_symlink(outside() / "created-through-link.txt", home() / "docs" / "z.txt");
    for (const char* name : {"x.txt", "y.txt", "z.txt"}) {
        SCOPED_TRACE(name);
        const std::string content = std::string("uploaded ") + name;
        HttpResponse r = upload("docs", name, content);
        ASSERT_EQ(r.status, 200) << r.body;
        const fs::path stored = home() / "docs" / name;
        EXPECT_FALSE(is_link(stored));
        // symlink_status checks the entry itself, so a link to a regular file would not pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(stored)));
        EXPECT_EQ(read_file(stored), content);
    }
    EXPECT_EQ(read_file(outside() / "target.txt"), "outside content");
    EXPECT_EQ(read_file(home() / "kept.txt"), "kept content");
    // created-through-link.txt never appears outside, so the upload created nothing through the
    // z.txt link.
    EXPECT_EQ(names_in(outside()), (std::set<std::string>{"target.txt"}));
}

// Half of a 4 MiB upload is sent and the connection then closed. A temporary file must appear in
// the target directory and then vanish, leaving keep.txt unchanged. The same request sent whole
// afterwards replaces keep.txt with nothing left over.
TEST_F(FilesTransferTest, HalfSentUploadLeavesTheOldFileAndNoTemporaryFile) {
    const fs::path dir = home() / "up";
    write_file(dir / "keep.txt", "original");
    const std::set<std::string> before = names_in(dir);
    // 4u << 20 = 4194304 bytes, large enough that the body is still streaming when only half has
    // been sent.
    const HttpRequest request = upload_request("up", {{"file", std::string("keep.txt"), pattern(4u << 20, 9)}});
    bool temporary_seen = false;
    {
        HttpConnection connection(port());
        const std::string bytes = connection.serialize(request);
        // Half of the serialized request, headers included, is sent, so the headers arrive
        // complete and the body is cut short.
        connection.send_raw(std::string_view(bytes).substr(0, bytes.size() / 2));
        // The part streams into a temporary file in the target directory while it arrives.
        temporary_seen = eventually([&] { return names_in(dir).size() > before.size(); }, 3s);
    }  // closed mid-body
    // A temporary file shows as one more name in the directory than before the upload began.
    EXPECT_TRUE(temporary_seen) << "no temporary file appeared in the target directory during the upload";
    // Waits for the server to notice the closed connection and remove the partial file.
    EXPECT_TRUE(eventually([&] { return names_in(dir) == before; })) << "left behind: " << names_in(dir).size();
    EXPECT_EQ(read_file(dir / "keep.txt"), "original");

    // The same upload sent whole replaces the file.
    HttpResponse complete = http(port(), request);
    ASSERT_EQ(complete.status, 200) << complete.body;
    EXPECT_TRUE(read_file(dir / "keep.txt") == pattern(4u << 20, 9));
    // The same names as before show the temporary file became keep.txt rather than being left
    // beside it.
    EXPECT_EQ(names_in(dir), before);
}

// Content-Type follows the extension without regard to case, so JPG and HEIC are matched. Unknown
// extensions, a name that is only .pdf, no extension, or a trailing dot give
// application/octet-stream. The name is sent as filename* in UTF-8, with spaces, parentheses, +
// and non-ASCII bytes percent-encoded, while ~ _ - and . stay literal.
TEST_F(FilesTransferTest, FileHeadersByNameAndInlineMode) {
    struct Case {
        std::string name;
        const char* type;
        const char* encoded;
    };
    const std::vector<Case> cases{
        {"my r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", "my%20r%C3%A9sum%C3%A9.pdf"},
        {"photo.JPG", "image/jpeg", "photo.JPG"},
        {"a.jpeg", "image/jpeg", "a.jpeg"},
        {"b.png", "image/png", "b.png"},
        {"c.HEIC", "image/heic", "c.HEIC"},
        {"archive.tar.gz", "application/octet-stream", "archive.tar.gz"},
        {".pdf", "application/octet-stream", ".pdf"},
        {"noext", "application/octet-stream", "noext"},
        {"trailing.", "application/octet-stream", "trailing."},
        {"x (1)+y~z_w-v.png", "image/png", "x%20%281%29%2By~z_w-v.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = "content of " + c.name;
        // Each case adds its own file to docs, so the b.png written here is reused by the inline
        // checks below.
        write_file(home() / "docs" / c.name, content);
        HttpResponse r = download("docs/" + c.name);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, content);
        EXPECT_EQ(r.header("Content-Type").value_or(""), c.type);
        EXPECT_EQ(r.header("Content-Disposition").value_or(""), std::string("attachment; filename*=UTF-8''") + c.encoded);
        EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(content.size()));
    }
    struct Mode {
        const char* query;
        bool attachment;
    };
    // Only inline=1 turns the response inline, while 0 and 2 still give an attachment. An inline
    // response has no Content-Disposition and may be cached privately for 3600 seconds, which is
    // one hour.
    const Mode modes[] = {{"&inline=0", true}, {"&inline=2", true}, {"&inline=1", false}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.query);
        HttpResponse r = download("docs/b.png", mode.query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "content of b.png");
        EXPECT_EQ(r.header("Content-Type").value_or(""), "image/png");
        EXPECT_EQ(r.has_header("Content-Disposition"), mode.attachment);
        if (!mode.attachment) {
            EXPECT_EQ(r.header("Cache-Control").value_or(""), "private, max-age=3600");
        }
    }
}

// Missing files and broken links get 404. Paths leaving the home get 403, whether relative,
// absolute, or through a link in the home. inline=abc or a missing path fails the query record
// with 422.
TEST_F(FilesTransferTest, DownloadRefusals) {
    write_file(outside() / "secret.txt", "secret");
    fs::create_symlink(outside() / "secret.txt", home() / "out-link");
    fs::create_symlink("nowhere", home() / "broken");
    write_file(home() / "a.txt", "a");
    struct Case {
        std::string query;
        int status;
        const char* detail;  // nullptr: a 422 record error
    };
    const std::vector<Case> cases{
        {"?path=missing.txt", 404, "File not found"},
        {"?path=broken", 404, "File not found"},
        {"?path=..%2Foutside%2Fsecret.txt", 403, kTransferOutsideDetail},
        {"?path=" + percent_encode((outside() / "secret.txt").string()), 403, kTransferOutsideDetail},
        {"?path=out-link", 403, kTransferOutsideDetail},
        {"?path=a.txt&inline=abc", 422, nullptr},
        {"?inline=1", 422, nullptr},
        {"", 422, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Built by hand rather than through download() so the query can be left out entirely.
        HttpResponse r = http_get(port(), "/api/files/download" + c.query, auth());
        if (c.detail) {
            expect_error(r, c.status, c.detail);
        } else {
            EXPECT_EQ(r.status, 422) << r.body;
        }
    }
}

// A Range starting at 40000 with no end returns 206 and the remaining 60000 bytes. Content-Range
// gives the inclusive last index, 99999, and the full length, 100000.
TEST_F(FilesTransferTest, RangeRequestResumesADownload) {
    const std::string content = pattern(100000, 3);
    write_file(home() / "resume.bin", content);
    HttpResponse r = download("resume.bin", "", {{"Range", "bytes=40000-"}});
    ASSERT_EQ(r.status, 206) << r.body;
    EXPECT_EQ(r.header("Content-Range").value_or(""), "bytes 40000-99999/100000");
    EXPECT_TRUE(r.body == content.substr(40000)) << "resumed bytes differ (" << r.body.size() << " bytes)";
}

// A directory comes back as an attachment named after it plus .zip, even with inline=1. Its
// entries hold files only, with paths relative to the directory, so the empty directory adds no
// entry. Non-ASCII names are flagged UTF-8, file modes are kept, and a link to a file inside the
// home is stored as its target's content.
TEST_F(FilesTransferTest, DirectoryIsSentAsAZipArchive) {
    const fs::path dir = home() / "Reise 2024";
    write_file(dir / "\xC3\xA9t\xC3\xA9.txt", "summer");
    write_file(dir / "sub" / "b.bin", pattern(100000, 1));
    // 0640 differs from the mode write_file leaves by default, so the mode check below shows the
    // archive copies it.
    fs::permissions(dir / "sub" / "b.bin", fs::perms(0640), fs::perm_options::replace);
    fs::create_directories(dir / "empty");
    write_file(home() / "shared.txt", "shared content");
    fs::create_symlink("../shared.txt", dir / "link-in-home");
    for (const char* inline_query : {"", "&inline=1"}) {
        SCOPED_TRACE(inline_query);
        HttpResponse r = download("Reise 2024", inline_query);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/zip");
        EXPECT_EQ(r.header("Content-Disposition").value_or(""), "attachment; filename*=UTF-8''Reise%202024.zip");
        expect_unzip_accepts(r.body);
        std::vector<ZipEntry> entries;
        ASSERT_NO_THROW(entries = zip_entries(r.body));
        std::map<std::string, ZipEntry> by_name;
        for (const auto& entry : entries) by_name[entry.name] = entry;
        // Equal sizes mean no entry name appears twice in the archive.
        EXPECT_EQ(by_name.size(), entries.size());
        std::set<std::string> names;
        for (const auto& [name, entry] : by_name) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"\xC3\xA9t\xC3\xA9.txt", "sub/b.bin", "link-in-home"}));
        EXPECT_TRUE(by_name["\xC3\xA9t\xC3\xA9.txt"].utf8_flag) << "the accented name is not marked as UTF-8";
        EXPECT_EQ(by_name["sub/b.bin"].size, 100000u);
        EXPECT_EQ(by_name["sub/b.bin"].mode, 0640u);
        // 14 is the length of "shared content", the size of the link's target rather than of the
        // link text.
        EXPECT_EQ(by_name["link-in-home"].size, 14u);
        EXPECT_TRUE(unzip_member(r.body, "sub/b.bin") == pattern(100000, 1));
        EXPECT_EQ(unzip_member(r.body, "link-in-home"), "shared content");
    }
}

// Each case adds one odd entry beside a.txt. A named pipe, links leading outside the home, and a
// link to a directory inside the home are all left out of the archive. A broken link makes the
// whole download fail with 500 instead.
TEST_F(FilesTransferTest, OddEntriesInADownloadedDirectory) {
    write_file(outside() / "secret.txt", "secret");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> add;
        bool fails;  // 500 "Failed to download: ..." instead of an archive of a.txt alone
    };
    const std::vector<Case> cases{
        {"named pipe", [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0); }, false},
        {"link to a file outside the home",
         [](const fs::path& dir) { fs::create_symlink(outside() / "secret.txt", dir / "out-file"); }, false},
        {"link to a directory outside the home",
         [](const fs::path& dir) { fs::create_directory_symlink(outside(), dir / "out-dir"); }, false},
        {"link to a directory inside the home",
         [](const fs::path& dir) {
             write_file(home() / "elsewhere" / "inner.txt", "inner");
             fs::create_directory_symlink(home() / "elsewhere", dir / "in-dir");
         },
         false},
        {"broken link", [](const fs::path& dir) { fs::create_symlink("nowhere", dir / "broken"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = home() / "odd";
        // Clears the previous case's entries so each case starts from a.txt alone.
        fs::remove_all(dir);
        write_file(dir / "a.txt", "a");
        c.add(dir);
        HttpResponse r = download("odd");
        if (c.fails) {
            // A failing case has no archive, so the archive checks are skipped.
            expect_failure(r, "Failed to download: ");
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/zip");
        expect_unzip_accepts(r.body);
        EXPECT_EQ(zip_names(r.body), (std::vector<std::string>{"a.txt"}));
    }
    // The outside file is unchanged after every case.
    EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");
}

// The limit is 52428800 bytes (50 × 1024 × 1024), so two files of 26214400 bytes reach it exactly
// and are sent, while one byte more gets 413. The message shows bytes / 1048576 to one decimal:
// 52428801 reads as 50.0MB and 60000000 as 57.2MB. A link to a big file elsewhere in the home
// counts its target's size: 1 + 52428801 bytes is over.
TEST_F(FilesTransferTest, DirectorySizeLimit) {
    write_file(home() / "big-elsewhere.bin", "");
    // 52428801 bytes is one byte over the limit on its own, so any directory that counts it
    // through a link is refused.
    fs::resize_file(home() / "big-elsewhere.bin", 52428801);
    struct Case {
        const char* name;
        std::vector<std::uintmax_t> sizes;
        bool link_to_big_file;
        const char* refusal;  // nullptr: sent
    };
    const std::vector<Case> cases{
        {"exactly the limit", {26214400, 26214400}, false, nullptr},
        {"one byte more", {26214400, 26214401}, false, "Directory size (50.0MB) exceeds maximum allowed (50MB)"},
        {"sixty million bytes", {60000000}, false, "Directory size (57.2MB) exceeds maximum allowed (50MB)"},
        {"a link to a big file elsewhere in the home", {1}, true,
         "Directory size (50.0MB) exceeds maximum allowed (50MB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = home() / "sized";
        fs::remove_all(dir);
        fs::create_directories(dir / "inner");
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const fs::path file = dir / "inner" / ("part" + std::to_string(i));
            write_file(file, "");
            // resize_file sets each size without writing tens of megabytes of data.
            fs::resize_file(file, c.sizes[i]);  // sparse
        }
        if (c.link_to_big_file) fs::create_symlink("../big-elsewhere.bin", dir / "big-link");
        if (c.refusal) {
            expect_error(download("sized"), 413, c.refusal);
            continue;
        }
        // Its own connection with a 60-second timeout leaves room to stream an archive of about 50
        // MB, and Connection: close lets the response end with the stream.
        HttpConnection connection(port(), 60s);
        connection.send(HttpRequest("GET", "/api/files/download?path=sized")
                            .header("Authorization", auth()[0].second)
                            .header("Connection", "close"));
        HttpResponse r = connection.read_response();  // the whole stream read through
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/zip");
        std::vector<ZipEntry> entries;
        ASSERT_NO_THROW(entries = zip_entries(r.body));
        // One entry per part file: the inner directory adds none of its own.
        ASSERT_EQ(entries.size(), c.sizes.size());
        std::uint64_t total = 0;
        for (const auto& entry : entries) total += entry.size;
        // The entry sizes add up to exactly the limit, so every byte was counted once.
        EXPECT_EQ(total, 52428800u);
    }
}

}  // namespace
}  // namespace tc::api_test
