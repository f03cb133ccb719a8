// The home root: both resolutions, containment, protection and opening without links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../utils/temp_dir.hpp"
#include "file_helpers.hpp"
#include "http/message.hpp"
#include "services/files/home_paths.hpp"

namespace tc::files {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// <tmp>/home is the home root; beside it <tmp>/outside and <tmp>/homework (a sibling
// whose name begins with the home's name).
class HomeFixture : public ::testing::Test {
protected:
    // Builds dot directories such as .nvm, .npm and .npm-global beside look-alikes (.npmx, ~user),
    // and a file outside the home. Adds links of every kind: relative, absolute inside and
    // outside, through "..", chained, self-looping, broken inside and outside, and to the home's
    // parent. The HomeRoot is made last, after every entry exists.
    void SetUp() override {
        const fs::path home = tmp_ / "home";
        for (const char* dir : {"home/docs/sub", "home/.nvm/bin", "home/.npm/cache", "home/.npm-global/lib",
                                "home/.npmx", "home/a/b", "home/other/b", "home/deep", "home/~user", "outside",
                                "homework"}) {
            fs::create_directories(tmp_ / dir);
        }
        write_file(home / "docs/a.txt");
        write_file(tmp_ / "outside/secret");
        fs::create_symlink(".nvm", home / "lnk");                     // relative, to a protected directory
        fs::create_symlink(home / "docs", home / "abs_in");           // absolute, inside
        fs::create_symlink(tmp_ / "outside", home / "out");           // absolute, outside
        fs::create_symlink("../docs", home / "deep/up");              // relative with ".."
        fs::create_symlink("chain2", home / "chain1");                // chain1 -> chain2 -> docs
        fs::create_symlink("docs", home / "chain2");
        fs::create_symlink("loop", home / "loop");                    // a link to itself
        fs::create_symlink("missing-target", home / "broken");
        fs::create_symlink("/nonexistent-tc-target", home / "broken_out");
        fs::create_symlink("..", home / "up_link");                   // the home's parent
        fs::create_symlink("docs", home / "workspace");
        home_.emplace(home);
    }

    fs::path base() const { return home_->base(); }

    // The expected form of a result: "." for the base, else the path below it.
    fs::path expected(const std::string& relative) const { return relative == "." ? base() : base() / relative; }

    // A case text with the fixture's absolute places filled in.
    std::string fill(std::string text) const {
        // Replaces only the first occurrence of each marker, which is enough since no case holds a
        // marker twice. @TMP@ is the base's parent, the directory holding home, outside and
        // homework.
        for (const auto& [marker, value] : {std::pair<std::string, std::string>{"@BASE@", base().string()},
                                            {"@TMP@", base().parent_path().string()}}) {
            if (const auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), value);
        }
        return text;
    }

    tc::testing::TempDir tmp_;
    std::optional<HomeRoot> home_;
};

// Expected results are relative to the base ("." for the base); nullopt is a 403 refusal.
struct ResolveCase {
    const char* name;
    const char* text;
    std::optional<std::string> resolved;
    std::optional<std::string> preserved;
};

void PrintTo(const ResolveCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ResolveTest : public HomeFixture, public ::testing::WithParamInterface<ResolveCase> {};

// The result as text, or nullopt for the 403 refusal.
std::optional<std::string> outcome(const std::function<fs::path()>& resolve) {
    // Any HttpError must be the 403 carrying OUTSIDE_HOME_DETAIL; any other exception type escapes
    // and fails the test.
    try {
        return resolve().string();
    } catch (const http::HttpError& error) {
        EXPECT_EQ(error.status, 403);
        EXPECT_EQ(error.detail, std::string(OUTSIDE_HOME_DETAIL));
        return std::nullopt;
    }
}

// resolve_path follows every link, the last one included. resolve_path_preserve_symlink leaves a
// final link as written ("lnk" and "lnk/" both stay lnk). It still follows links earlier in the
// path ("lnk/x" gives .nvm/x) and when a last "." or ".." comes after the link. Both refuse the
// same rows in this table.
TEST_P(ResolveTest, BothResolutions) {
    const ResolveCase& c = GetParam();
    const std::string text = fill(c.text);
    const auto resolved = outcome([&] { return home_->resolve_path(text); });
    const auto preserved = outcome([&] { return home_->resolve_path_preserve_symlink(text); });

    if (c.resolved) {
        EXPECT_EQ(resolved, expected(*c.resolved).string()) << "resolve_path(" << text << ")";
    } else {
        EXPECT_EQ(resolved, std::nullopt) << "resolve_path(" << text << ") should be refused";
    }
    if (c.preserved) {
        EXPECT_EQ(preserved, expected(*c.preserved).string())
            << "resolve_path_preserve_symlink(" << text << ")";
    } else {
        EXPECT_EQ(preserved, std::nullopt) << "resolve_path_preserve_symlink(" << text << ") should be refused";
    }
}

const std::optional<std::string> REFUSED = std::nullopt;

// ".." is applied after following links: "out/../home/docs" goes from outside/ up to the temporary
// directory and back into home/docs. A self-loop, missing components and a broken link inside the
// home are returned, not refused; resolve_path turns "broken" into its missing target's name.
// homework shares the home's name as a text prefix but is still refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTest,
    ::testing::Values(
        ResolveCase{"Empty", "", ".", "."},
        ResolveCase{"Tilde", "~", ".", "."},
        ResolveCase{"TildeSlash", "~/", ".", "."},
        ResolveCase{"Dot", ".", ".", "."},
        ResolveCase{"TildeDocs", "~/docs", "docs", "docs"},
        ResolveCase{"PlainDocs", "docs", "docs", "docs"},
        ResolveCase{"ParentEtc", "../etc", REFUSED, REFUSED},
        ResolveCase{"TildeParent", "~/..", REFUSED, REFUSED},
        ResolveCase{"EtcPasswd", "/etc/passwd", REFUSED, REFUSED},
        ResolveCase{"TildeThenAbsolute", "~//etc/passwd", REFUSED, REFUSED},
        ResolveCase{"RootItself", "/", REFUSED, REFUSED},
        ResolveCase{"AbsoluteInside", "@BASE@/docs/a.txt", "docs/a.txt", "docs/a.txt"},
        ResolveCase{"AbsoluteBase", "@BASE@", ".", "."},
        ResolveCase{"SiblingWithHomePrefix", "@TMP@/homework", REFUSED, REFUSED},
        ResolveCase{"SiblingEntry", "@TMP@/homework/f", REFUSED, REFUSED},
        ResolveCase{"DotDotBackToNvm", "docs/../.nvm", ".nvm", ".nvm"},
        ResolveCase{"DocsDotDot", "docs/..", ".", "."},
        ResolveCase{"LinkToNvm", "lnk", ".nvm", "lnk"},
        ResolveCase{"LinkToNvmTrailingSlash", "lnk/", ".nvm", "lnk"},
        ResolveCase{"LinkToNvmThenDot", "lnk/.", ".nvm", ".nvm"},  // a last "." resolves whole
        ResolveCase{"LinkToNvmThenParent", "lnk/..", ".", "."},
        ResolveCase{"BelowLinkToNvm", "lnk/x", ".nvm/x", ".nvm/x"},
        ResolveCase{"LinkOutside", "out", REFUSED, REFUSED},
        ResolveCase{"BelowLinkOutside", "out/secret", REFUSED, REFUSED},
        ResolveCase{"OutAndBackIn", "out/../home/docs", "docs", "docs"},
        ResolveCase{"AbsoluteLinkInside", "abs_in", "docs", "abs_in"},
        ResolveCase{"RelativeLinkWithParent", "deep/up", "docs", "deep/up"},
        ResolveCase{"Chain", "chain1", "docs", "chain1"},
        ResolveCase{"BelowChain", "chain1/a.txt", "docs/a.txt", "docs/a.txt"},
        ResolveCase{"SelfLoop", "loop", "loop", "loop"},
        ResolveCase{"BelowSelfLoop", "loop/x", "loop/x", "loop/x"},
        ResolveCase{"BrokenLink", "broken", "missing-target", "broken"},
        ResolveCase{"BrokenLinkOutside", "broken_out", REFUSED, REFUSED},
        ResolveCase{"LinkToHomeParent", "up_link", REFUSED, REFUSED},
        ResolveCase{"MissingComponents", "nope/deeper", "nope/deeper", "nope/deeper"},
        ResolveCase{"MissingThenParent", "nope/../docs", "docs", "docs"},
        ResolveCase{"TildeUser", "~user/x", "~user/x", "~user/x"},
        ResolveCase{"WorkspaceTrailingSlash", "workspace/", "docs", "workspace"},
        ResolveCase{"DoubleSlash", "a//b", "a/b", "a/b"},
        ResolveCase{"DotComponent", "a/./b", "a/b", "a/b"},
        ResolveCase{"TrailingDot", "a/b/.", "a/b", "a/b"}),
    [](const auto& info) { return std::string(info.param.name); });

// contains compares whole components: the base plus "work" shares the text prefix yet is outside.
// relative gives "." for the base itself.
TEST_F(HomeFixture, ContainmentAndRelativeForm) {
    struct Case {
        std::string path;
        bool inside;
        const char* relative;
    };
    const std::string b = base().string();
    const std::vector<Case> cases{
        {b, true, "."},
        {b + "/docs", true, "docs"},
        {b + "/docs/sub/f", true, "docs/sub/f"},
        {b + "work", false, nullptr},
        {base().parent_path().string(), false, nullptr},
        {"/", false, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(home_->contains(c.path), c.inside) << c.path;
        if (c.relative) {
            EXPECT_EQ(home_->relative(c.path), c.relative) << c.path;
        }
    }
}

// Only "~" alone or followed by "/" is removed; "~user", "~~" and a "~" in the middle stay as they
// are.
TEST(StripHomePrefix, OnlyTheTildeForms) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"~", ""}, {"~/", ""}, {"~/docs", "docs"}, {"", ""}, {"~user/x", "~user/x"}, {"~~/x", "~~/x"}, {"a/~/b", "a/~/b"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(strip_home_prefix(text), expected) << text;
}

// Protection of absolute paths below the base ("@TMP@/..." for paths outside it).
struct ProtectionCase {
    const char* path;
    bool is_protected;
    bool symlink_protected;
};

// Shell and npm rc names (.npmrc, .bashrc, .profile, .zshrc, .nvmrc) are protected in any
// directory below the base, but .bashrc.bak is not. The tool directories and everything under them
// are protected only directly in the base, so docs/.nvm is not. Nothing outside the base is
// protected. The path is judged as given: lnk, a link to .nvm, is not protected. "workspace" is
// protected and symlink-protected only as the exact base entry while it is a link.
TEST_F(HomeFixture, Protection) {
    const std::vector<ProtectionCase> cases{
        {".npmrc", true, false},
        {"docs/.npmrc", true, false},
        {"docs/sub/.bashrc", true, false},
        {".bashrc", true, false},
        {".bashrc.bak", false, false},
        {".profile", true, false},
        {".zshrc", true, false},
        {".nvmrc", true, false},
        {".nvm", true, false},
        {".nvm/bin/node", true, false},
        {".npm/cache", true, false},
        {".npm-global", true, false},
        {".npm-global/lib", true, false},
        {".node-gyp/x", true, false},
        {".npmx", false, false},
        {"docs/.nvm", false, false},
        {"workspace", true, true},     // a link here
        {"workspace/x", false, false},
        {"docs/workspace", false, false},
        {"lnk", false, false},         // the link to .nvm itself
        {".", false, false},
        {"docs", false, false},
        {"@TMP@/outside/.npmrc", false, false},
        {"@TMP@/homework/.nvm", false, false},
        {"@TMP@/homework/workspace", false, false},
    };
    for (const ProtectionCase& c : cases) {
        const std::string text = fill(c.path);
        // Rows starting with "/" are already absolute after fill; the rest are joined to the base.
        const fs::path path = text.starts_with("/") ? fs::path(text) : expected(text);
        EXPECT_EQ(home_->is_protected_path(path), c.is_protected) << c.path;
        EXPECT_EQ(home_->is_symlink_protected(path), c.symlink_protected) << c.path;
    }
}

TEST_F(HomeFixture, WorkspaceAsPlainDirectoryIsNotProtected) {
    fs::remove(base() / "workspace");
    fs::create_directory(base() / "workspace");
    EXPECT_FALSE(home_->is_protected_path(base() / "workspace"));
    EXPECT_FALSE(home_->is_symlink_protected(base() / "workspace"));
}

// What the resolutions hand to the protection test, from request texts.
TEST_F(HomeFixture, ProtectionOfResolvedTexts) {
    struct Case {
        const char* text;
        bool keep_link;
        bool is_protected;
    };
    // Keeping the link leaves "lnk" unprotected, while resolving it gives the protected .nvm;
    // "lnk/x" is protected either way because the link is not last. Fully resolved, "workspace"
    // becomes docs and is no longer protected; "~/workspace" and "workspace/" keep the link and
    // stay protected. ".." is resolved first, so docs/sub/../.npmrc reaches the protected name.
    const std::vector<Case> cases{
        {"docs/../.nvm", true, true}, {"lnk", true, false},      {"lnk", false, true},
        {"lnk/x", true, true},        {"lnk/x", false, true},    {"~/workspace", true, true},
        {"workspace/", true, true},   {"workspace", false, false}, {"docs/sub/../.npmrc", false, true},
    };
    for (const Case& c : cases) {
        const fs::path path =
            c.keep_link ? home_->resolve_path_preserve_symlink(c.text) : home_->resolve_path(c.text);
        EXPECT_EQ(home_->is_protected_path(path), c.is_protected) << c.text << (c.keep_link ? " (link kept)" : "");
    }
}

// Returns the errno code of the system_error that open throws, or 0 when open succeeds; the result
// of a successful open is not kept.
int open_error(const HomeRoot& home, const fs::path& path, int flags) {
    try {
        home.open(path, flags);
        return 0;
    } catch (const std::system_error& error) {
        return error.code().value();
    }
}

// No link is followed at any component. A final link fails with ELOOP unless O_PATH | O_NOFOLLOW
// asks for the link itself, and a link in the middle (abs_in, lnk) gives ENOTDIR. A path outside
// the base fails with some error, and open_parent of the base throws.
TEST_F(HomeFixture, OpenFollowsNoLink) {
    fs::create_symlink("a.txt", base() / "docs/to_a");
    struct Case {
        const char* path;
        int flags;
        int error;  // 0: opens
    };
    const std::vector<Case> cases{
        {".", O_RDONLY | O_DIRECTORY, 0},
        {"docs/a.txt", O_RDONLY, 0},
        {"docs/to_a", O_RDONLY, ELOOP},              // not even the last component
        {"docs/to_a", O_PATH | O_NOFOLLOW, 0},       // but the link itself opens
        {"abs_in/a.txt", O_RDONLY, ENOTDIR},        // a link on the way is never followed
        {"lnk/bin", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"docs/none", O_RDONLY, ENOENT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open_error(*home_, expected(c.path), c.flags), c.error) << c.path;
    }
    EXPECT_NE(open_error(*home_, base().parent_path() / "outside/secret", O_RDONLY), 0);
    EXPECT_THROW(home_->open_parent(base()), std::system_error);
}

// Resolves a/b while a is a real directory, then swaps a for a link to other, which also holds
// b/planted. Opening the earlier result must fail with ELOOP or ENOTDIR instead of reaching
// other/b, and open_parent of a path below it throws too.
TEST_F(HomeFixture, OpenRefusesADirectorySwappedForALinkAfterResolution) {
    write_file(base() / "other/b/planted", "elsewhere");
    const fs::path resolved = home_->resolve_path("a/b");
    ASSERT_EQ(resolved.string(), (base() / "a/b").string());

    fs::rename(base() / "a", base() / "a_old");
    fs::create_symlink("other", base() / "a");

    const int error = open_error(*home_, resolved, O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << "open gave " << error;
    EXPECT_THROW(home_->open_parent(resolved / "planted"), std::system_error);
}

}  // namespace
}  // namespace tc::files
