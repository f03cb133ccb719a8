// Serving files below a root: nothing outside it is reachable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "http/static_files.hpp"

namespace tc::http {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary tree, created in SetUp and removed again in TearDown.
class StaticFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tc-static-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of the
        // std::string. A null return means no directory was made, and the ASSERT stops SetUp
        // there.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        // base/static is the root; base/static2 and base/secret.txt lie beside it.
        write("static/index.html");
        write("static/assets/app.js");
        write("static2/file.txt");
        write("secret.txt");
        // The links cover each way out: an absolute link to a file beside the root, a link to the
        // sibling directory, and a relative one climbing into it. Two more stay inside: a relative
        // link within the root, and a link to the root itself from beside it.
        fs::create_symlink(base_ / "secret.txt", root() / "escape-file");
        fs::create_symlink(base_ / "static2", root() / "escape-dir");
        fs::create_symlink("../static2/file.txt", root() / "sibling-file");
        fs::create_symlink("assets/app.js", root() / "inside-link");
        fs::create_symlink(root(), base_ / "root-link");
    }
    void TearDown() override { fs::remove_all(base_); }

    void write(const std::string& relative) {
        fs::create_directories((base_ / relative).parent_path());
        // One byte is enough: the tests only check where a path resolves, never the file's
        // contents.
        std::ofstream(base_ / relative) << "x";
    }
    fs::path root() const { return base_ / "static"; }

    fs::path base_;
};

TEST_F(StaticFilesTest, ResolvesOnlyRegularFilesInsideTheRoot) {
    // Results are compared against the canonical root, since resolved paths come back with links
    // followed; "inside-link" is expected as its target, assets/app.js.
    const fs::path real_root = fs::canonical(root());
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "index.html"},
        {"assets/app.js", "assets/app.js"},
        {"./assets/app.js", "assets/app.js"},
        {"inside-link", "assets/app.js"},  // a link that stays inside is followed
        {"../secret.txt", nullptr},
        {"assets/../index.html", nullptr},  // ".." is refused even when it stays inside
        {"..", nullptr},
        {"/etc/passwd", nullptr},
        {"escape-file", nullptr},
        {"escape-dir/file.txt", nullptr},
        {"sibling-file", nullptr},  // "static2" must not pass as being inside "static"
        {"assets", nullptr},
        {"", nullptr},
        {"missing.txt", nullptr},
        {"index.html/", nullptr},
    };
    for (const auto& [relative, expected] : cases) {
        auto found = resolve_static_file(root(), relative);
        if (expected == nullptr) {
            // value_or("") prints the path that was wrongly found, if any.
            EXPECT_FALSE(found) << relative << " -> " << found.value_or("");
        } else {
            ASSERT_TRUE(found) << relative;
            EXPECT_EQ(*found, real_root / expected) << relative;
        }
    }
    EXPECT_FALSE(resolve_static_file(base_ / "no-such-root", "index.html"));
    // The view's explicit length of 15 keeps the embedded NUL and ".png". Such a name must be
    // refused, not cut short to "index.html".
    EXPECT_FALSE(resolve_static_file(root(), std::string_view("index.html\0.png", 15)));
}

TEST_F(StaticFilesTest, RootMayItselfBeALink) {
    auto found = resolve_static_file(base_ / "root-link", "assets/app.js");
    ASSERT_TRUE(found);
    // The result is the real path under "static", not a path through "root-link".
    EXPECT_EQ(*found, fs::canonical(root() / "assets/app.js"));
}

TEST(ContentTypes, ByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"assets/app-3f2a.js", "text/javascript; charset=utf-8"},
        {"APP.JS", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"data.json", "application/json"},
        {"icon.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"font.woff2", "font/woff2"},
        {"module.wasm", "application/wasm"},
        {"archive.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".js", "application/octet-stream"},  // a hidden file, not an extension
    };
    // The extension is matched without regard to case (APP.JS). Only the last extension counts, so
    // ".tar.gz" falls back to octet-stream, as do names with no extension or with only a leading
    // dot. Text types carry charset=utf-8.
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

}  // namespace
}  // namespace tc::http
