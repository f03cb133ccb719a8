// Removing, copying and moving entries: what reaches the disk, what links do inside trees,
// and the trees that must fail instead of recursing.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../utils/temp_dir.hpp"
#include "file_helpers.hpp"
#include "services/files/home_paths.hpp"
#include "services/files/tree_ops.hpp"
#include "utils/logging.hpp"

namespace tc::files {
namespace {

namespace fs = std::filesystem;
using testing::content_of;
using testing::write_file;
using ::testing::HasSubstr;

struct stat lstat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

void set_tree_mtime(const fs::path& path, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void expect_same_metadata(const fs::path& copy, const fs::path& original) {
    const struct stat a = lstat_of(copy);
    const struct stat b = lstat_of(original);
    EXPECT_EQ(a.st_mode, b.st_mode) << copy;
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << copy;
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << copy;
}

// <tmp>/home is the home root; <tmp>/outside lies beside it.
class TreeOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_ / "home");
        fs::create_directories(tmp_ / "outside");
        write_file(tmp_ / "outside/keep.txt", "outside");
        home_ = std::make_unique<HomeRoot>(tmp_ / "home");
        log::redirect_output_for_testing(&log_);
    }
    void TearDown() override { log::redirect_output_for_testing(nullptr); }

public:
    fs::path h(const std::string& rel) const { return home_->base() / rel; }
    fs::path outside() const { return tmp_.path() / "outside"; }

protected:
    testing::TempDir tmp_;
    std::unique_ptr<HomeRoot> home_;
    std::ostringstream log_;
};

// Cases run in order against one shared tree, so each removal happens with the earlier ones
// already gone; the tree holds a pipe and links both into and out of the home, and none of them
// may be followed.
TEST_F(TreeOpsTest, RemoveTakesTheEntryAndNeverFollowsLinks) {
    struct Case {
        const char* target;
        std::vector<const char*> gone;
    };
    write_file(h("file.txt"), "x");
    write_file(h("kept/target.txt"), "t");
    // The relative target resolves from the link's own directory, the home, to kept/target.txt,
    // whose content must survive removing the link.
    fs::create_symlink("kept/target.txt", h("link"));
    write_file(h("tree/a/b/c.txt"), "c");
    fs::create_symlink(outside(), h("tree/a/out"));         // to a directory outside the home
    // From tree/a/b, "../../kept" resolves to the home's kept directory, so following this link
    // while removing tree would delete kept/target.txt.
    fs::create_symlink("../../kept", h("tree/a/b/in"));     // to a directory inside
    // A pipe inside the tree must be unlinked like any other entry, never opened.
    ASSERT_EQ(::mkfifo(h("tree/pipe").c_str(), 0600), 0);
    const std::vector<Case> cases = {
        {"file.txt", {"file.txt"}},
        {"link", {"link"}},
        {"tree", {"tree"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        remove_entry(*home_, h(c.target));
        // symlink_status is used so a link whose target is gone still counts as existing; a
        // dangling link left behind would fail here.
        for (const char* rel : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(h(rel))));
    }
    // Both link targets still hold their content after link and tree are removed, which shows
    // links were unlinked and never followed.
    EXPECT_EQ(content_of(h("kept/target.txt")), "t");
    EXPECT_EQ(content_of(outside() / "keep.txt"), "outside");
    // The first case already removed file.txt, so removing it again must throw a system_error
    // carrying ENOENT.
    try {
        remove_entry(*home_, h("file.txt"));
        FAIL() << "removing a missing entry succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST_F(TreeOpsTest, CopyFileKeepsModeAndTimesIntoDirectoriesAndOverFiles) {
    write_file(h("src.sh"), "#!/bin/sh\n");
    fs::permissions(h("src.sh"), fs::perms(0750));
    // A nonzero nanosecond part lets expect_same_metadata catch a copy that keeps only whole
    // seconds.
    set_tree_mtime(h("src.sh"), 1600000000, 123456789);
    fs::create_directories(h("dir"));
    // The old content is longer than the new, so a copy that overwrote without truncating would
    // leave trailing bytes and fail the content check.
    write_file(h("old.txt"), "previous content, longer than the new one");
    // Mode 0600 differs from the source's 0750, so copying over this file must apply the source
    // mode rather than keep the destination's.
    fs::permissions(h("old.txt"), fs::perms(0600));

    struct Case {
        const char* destination;
        const char* lands_at;
    };
    // A new name gets the file under that name, an existing directory gets it inside under its own
    // name, and an existing file is overwritten.
    for (const Case& c : {Case{"new.sh", "new.sh"}, Case{"dir", "dir/src.sh"}, Case{"old.txt", "old.txt"}}) {
        SCOPED_TRACE(c.destination);
        copy_entry(*home_, h("src.sh"), h(c.destination));
        EXPECT_EQ(content_of(h(c.lands_at)), "#!/bin/sh\n");
        expect_same_metadata(h(c.lands_at), h("src.sh"));
    }
    // Copying a file onto itself must throw; truncating the destination first would otherwise
    // empty the source, which the next line checks.
    EXPECT_THROW(copy_entry(*home_, h("src.sh"), h("src.sh")), std::runtime_error);
    EXPECT_EQ(content_of(h("src.sh")), "#!/bin/sh\n");
}

TEST_F(TreeOpsTest, CopyTreeFollowsInnerLinksInsideAndLeavesOutTheRest) {
    write_file(h("src/a/b.txt"), "b");
    write_file(h("elsewhere/e.txt"), "e");
    fs::permissions(h("src/a"), fs::perms(0750));
    fs::create_symlink("a/b.txt", h("src/file_link"));
    fs::create_symlink("a", h("src/dir_link"));
    // This link leaves the copied tree but stays in the home, so it is followed and its target
    // directory copied in its place.
    fs::create_symlink("../elsewhere", h("src/home_link"));  // inside the home, outside the tree
    fs::create_symlink(outside(), h("src/out_dir"));
    fs::create_symlink(outside() / "keep.txt", h("src/out_file"));
    ASSERT_EQ(::mkfifo(h("src/pipe").c_str(), 0600), 0);  // would block the copy if opened
    // Times are set after every entry exists, since creating an entry changes its parent
    // directory's mtime.
    set_tree_mtime(h("src/a"), 1500000000, 0);
    set_tree_mtime(h("src"), 1500000001, 5);

    copy_entry(*home_, h("src"), h("dst"));

    EXPECT_EQ(content_of(h("dst/a/b.txt")), "b");
    expect_same_metadata(h("dst/a"), h("src/a"));
    // Matching times on dst and dst/a mean the copy restores each directory's time after filling
    // it, because writing the contents would bump it.
    expect_same_metadata(h("dst"), h("src"));
    // symlink_status sees a regular file, so a link to a file inside the tree becomes a real file
    // in the copy, not a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h("dst/file_link"))));
    EXPECT_EQ(content_of(h("dst/file_link")), "b");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(h("dst/dir_link"))));
    EXPECT_EQ(content_of(h("dst/dir_link/b.txt")), "b");
    EXPECT_EQ(content_of(h("dst/home_link/e.txt")), "e");
    // Links leading out of the home and the pipe are absent from the copy; only the two links are
    // expected by path in the log.
    for (const char* left_out : {"dst/out_dir", "dst/out_file", "dst/pipe"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(h(left_out)))) << left_out;
    }
    EXPECT_THAT(log_.str(), HasSubstr("src/out_dir"));
    EXPECT_THAT(log_.str(), HasSubstr("src/out_file"));
}

TEST_F(TreeOpsTest, CopyLogsFewLinesHoweverManyEntriesItLeavesOut) {
    write_file(h("src/kept.txt"), "k");
    // Fifty links to the outside directory, each of which the copy must leave out.
    for (int i = 0; i < 50; ++i) fs::create_symlink(outside(), h("src/out_" + std::to_string(i)));

    copy_entry(*home_, h("src"), h("dst"));

    EXPECT_EQ(content_of(h("dst/kept.txt")), "k");
    const std::string lines = log_.str();
    std::size_t one_by_one = 0;
    // Counts occurrences of the per-entry message; searching again from at + 1 keeps one match
    // from being counted twice.
    for (std::size_t at = lines.find("Copy leaves out"); at != std::string::npos; at = lines.find("Copy leaves out", at + 1)) {
        ++one_by_one;
    }
    // The first 20 left-out entries are logged one by one and the remaining 50 - 20 = 30 are
    // reported in a single summary line.
    EXPECT_EQ(one_by_one, 20u);
    EXPECT_THAT(lines, HasSubstr("Copy left out 30 more entries"));
}

TEST_F(TreeOpsTest, CopyTreeFailsInsteadOfRecursing) {
    struct Case {
        const char* name;
        // Builders receive the fixture by const reference, which is why h is public and const.
        std::function<void(const TreeOpsTest&)> build;
        const char* destination;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"link_to_itself", [](const TreeOpsTest& t) { fs::create_symlink(".", t.h("src/sub/self")); }, "dst",
         "Link loop"},
        {"link_to_an_ancestor", [](const TreeOpsTest& t) { fs::create_symlink("..", t.h("src/sub/up")); }, "dst",
         "Link loop"},
        {"into_own_subtree", [](const TreeOpsTest&) {}, "src/sub/copy", "into itself"},
        // The link is broken when the copy starts and leads into the copy once it exists.
        {"link_to_the_copy", [](const TreeOpsTest& t) { fs::create_symlink("../../dst", t.h("src/sub/ahead")); },
         "dst", "into itself"},
        {"onto_an_existing_directory", [](const TreeOpsTest& t) { fs::create_directories(t.h("dst")); }, "dst",
         "File exists"},
        {"broken_link", [](const TreeOpsTest& t) { fs::create_symlink("missing", t.h("src/sub/broken")); }, "dst",
         "No such file"},
        {"deeper_than_the_limit",
         [](const TreeOpsTest& t) {
             // Appends 260 "/d" levels below src/sub, enough that the copy hits its depth limit.
             std::string deep = "src/sub";
             for (int level = 0; level < 260; ++level) deep += "/d";
             fs::create_directories(t.h(deep));
         },
         "dst", "deeper than"},
    };
    // Every case starts from a fresh src holding sub/f.txt, and any dst left by the previous case
    // is removed first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(h("src"));
        fs::remove_all(h("dst"));
        write_file(h("src/sub/f.txt"), "f");
        c.build(*this);
        try {
            copy_entry(*home_, h("src"), h(c.destination));
            ADD_FAILURE() << "the copy succeeded";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
        // Whatever the failure, the source file must keep its content, so a failed copy never
        // touches the source.
        EXPECT_EQ(content_of(h("src/sub/f.txt")), "f");
    }
}

TEST_F(TreeOpsTest, MoveRenamesOrGoesInsideAnExistingDirectory) {
    write_file(h("a.txt"), "a");
    write_file(h("dir/inner.txt"), "i");
    fs::create_directories(h("target"));
    write_file(h("old.txt"), "old");

    move_entry(*home_, h("a.txt"), h("b.txt"));
    EXPECT_EQ(content_of(h("b.txt")), "a");
    EXPECT_FALSE(fs::exists(h("a.txt")));

    // The destination is an existing file, so the move replaces it with b.txt's content.
    move_entry(*home_, h("b.txt"), h("old.txt"));  // replaces a file
    EXPECT_EQ(content_of(h("old.txt")), "a");

    // The destination is an existing directory, so dir is moved inside it as target/dir.
    move_entry(*home_, h("dir"), h("target"));
    EXPECT_EQ(content_of(h("target/dir/inner.txt")), "i");

    // A new dir is created so the next move would land on target/dir, which now exists; it must
    // fail with EEXIST and leave both trees as they were.
    write_file(h("dir/inner.txt"), "second");
    try {
        move_entry(*home_, h("dir"), h("target"));  // target/dir exists
        ADD_FAILURE() << "the move replaced target/dir";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
    }
    EXPECT_EQ(content_of(h("dir/inner.txt")), "second");
    EXPECT_EQ(content_of(h("target/dir/inner.txt")), "i");
}

TEST_F(TreeOpsTest, MoveRefusesADirectoryIntoItself) {
    write_file(h("dir/sub/f.txt"), "f");
    // Every destination is dir itself or lies beneath it, so each move must throw and the tree
    // must be unchanged afterwards.
    for (const char* destination : {"dir", "dir/sub", "dir/sub/new", "dir/new"}) {
        SCOPED_TRACE(destination);
        EXPECT_THROW(move_entry(*home_, h("dir"), h(destination)), std::exception);
        EXPECT_EQ(content_of(h("dir/sub/f.txt")), "f");
    }
    // A source that does not exist must be reported as a system_error.
    EXPECT_THROW(move_entry(*home_, h("missing"), h("x")), std::system_error);
}

// A second file system inside the home (a tmpfs, root only): the move copies with the
// metadata and removes the source; links and pipes inside are kept as themselves.
TEST_F(TreeOpsTest, MoveAcrossFileSystemsCopiesThenRemoves) {
    fs::create_directories(h("mnt"));
    // Mounting needs privileges, so without them the test is skipped rather than failed.
    if (::mount("tc-test", h("mnt").c_str(), "tmpfs", 0, "size=16m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Declared only after a successful mount, so it detaches the tmpfs on any exit, including a
    // failed ASSERT; MNT_DETACH succeeds even while the mount is still busy.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{h("mnt")};

    write_file(h("tree/sub/data.bin"), std::string(300000, 'd'));
    fs::permissions(h("tree/sub/data.bin"), fs::perms(0640));
    set_tree_mtime(h("tree/sub/data.bin"), 1400000000, 42);
    fs::create_symlink("sub/data.bin", h("tree/link"));
    fs::create_symlink(outside(), h("tree/out"));
    ASSERT_EQ(::mkfifo(h("tree/pipe").c_str(), 0600), 0);
    // The pipe is given mode 0620 explicitly, which the check after the move uses to show the
    // special file was recreated with its mode.
    fs::permissions(h("tree/pipe"), fs::perms(0620));
    set_tree_mtime(h("tree/sub"), 1400000001, 0);
    // The source's metadata is captured now because the move removes it.
    const struct stat sub_before = lstat_of(h("tree/sub"));
    const struct stat data_before = lstat_of(h("tree/sub/data.bin"));
    write_file(h("single.txt"), "one");

    move_entry(*home_, h("tree"), h("mnt/tree"));
    // The second move names the mount directory itself, so single.txt lands inside it under its
    // own name.
    move_entry(*home_, h("single.txt"), h("mnt"));

    EXPECT_FALSE(fs::exists(h("tree")));
    EXPECT_FALSE(fs::exists(h("single.txt")));
    EXPECT_EQ(content_of(h("mnt/single.txt")), "one");
    EXPECT_EQ(content_of(h("mnt/tree/sub/data.bin")), std::string(300000, 'd'));
    const struct stat data_after = lstat_of(h("mnt/tree/sub/data.bin"));
    EXPECT_EQ(data_after.st_mode, data_before.st_mode);
    EXPECT_EQ(data_after.st_mtim.tv_nsec, data_before.st_mtim.tv_nsec);
    EXPECT_EQ(lstat_of(h("mnt/tree/sub")).st_mtim.tv_sec, sub_before.st_mtim.tv_sec);
    // Links keep their exact target text after the move, including the one leading outside the
    // home, which a plain copy would leave out.
    EXPECT_EQ(fs::read_symlink(h("mnt/tree/link")), "sub/data.bin");
    EXPECT_EQ(fs::read_symlink(h("mnt/tree/out")), outside());
    EXPECT_TRUE(S_ISFIFO(lstat_of(h("mnt/tree/pipe")).st_mode));
    EXPECT_EQ(lstat_of(h("mnt/tree/pipe")).st_mode & 07777, 0620u);
    // The sentinel beside the home is intact, so removing the moved source did not follow
    // tree/out.
    EXPECT_EQ(content_of(outside() / "keep.txt"), "outside");
}

}  // namespace
}  // namespace tc::files
