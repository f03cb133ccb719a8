// /api/files move, copy, delete, batch, permissions and mkdir: what each changes on disk,
// and every refusal with its status and text, the fixture left as it was.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <map>

#include "files_fixture.hpp"

namespace tc::api_test {
namespace {

// The detail expected whenever a path, or the target of a link in the home, lies outside the home;
// the move, copy, delete, permissions and mkdir tables all share it.
const char* const kOutsideDetail = "Access denied: path outside allowed directory";

// One request that must be refused: first is the path or source, second the destination or
// permission text (empty for endpoints that take one path), and status and detail are the exact
// answer expect_error checks.
struct Refusal {
    std::string first;
    std::string second;
    int status;
    std::string detail;
};

// The modification time of an entry (links followed), in nanoseconds.
std::int64_t mtime_ns(const fs::path& path) {
    // Zero-initialised; ::stat follows links, so for a link this reports its target's time.
    struct stat info {};
    // -1 for a missing entry or a failed stat, so two missing paths would compare equal.
    if (::stat(path.c_str(), &info) != 0) return -1;
    // Seconds times 10^9 plus the nanosecond part: 1600000000 s and 123456789 ns give
    // 1600000000123456789, well below the int64 limit of about 9.22e18.
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Sets access and modification time to the same instant; flag 0 follows a link, so the target's
// times change. A failed ASSERT here returns only from this helper, not from the calling test.
void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Adds request builders for the JSON endpoints and a snapshot comparison that shows a refused
// request left the disk as it was; the fixture's SetUp empties home and outside before each test,
// so each test builds its own tree.
class FilesChangesTest : public FilesApiTest {
protected:
    // The strings go into the body as given, so relative, "~/" and absolute forms reach the server
    // unchanged and come back in the answer.
    static HttpResponse move(const std::string& source, const std::string& destination) {
        return post("move", Json{{"source", source}, {"destination", destination}});
    }
    static HttpResponse copy(const std::string& source, const std::string& destination) {
        return post("copy", Json{{"source", source}, {"destination", destination}});
    }
    // Sends only the permission text; the server parses it, so unparsable text comes back as a 500
    // rather than a refusal.
    static HttpResponse chmod(const std::string& path, const std::string& permissions) {
        return post("permissions", Json{{"path", path}, {"permissions", permissions}});
    }

    // A home with protected entries, a link out of it and a few plain entries.
    static void make_guarded_home() {
        // Each path rule gets met both by name and through a link: .bashrc and .nvm are names the
        // refusal tables expect to be refused, lnk and lnkdir are relative links inside the home,
        // broken points at nothing and out-link is an absolute link to a file outside.
        write_file(home() / ".bashrc", "rc");
        write_file(home() / ".nvm" / "tool", "tool");
        write_file(home() / "file.txt", "file");
        write_file(home() / "d" / "inner.txt", "inner");
        write_file(outside() / "secret.txt", "secret");
        // A relative target resolves against the link's own directory, so "file.txt" means
        // home/file.txt wherever the home lies.
        fs::create_symlink("file.txt", home() / "lnk");
        fs::create_directory_symlink("d", home() / "lnkdir");
        fs::create_symlink("nowhere", home() / "broken");
        fs::create_symlink(outside() / "secret.txt", home() / "out-link");
    }
    // Everything below the home and the outside directory: names, and the contents of files.
    static std::map<std::string, std::string> snapshot() {
        // Keyed by full path, so two snapshots compare entry by entry with == regardless of the
        // order the walk yields them.
        std::map<std::string, std::string> out;
        // Both roots are walked because a refused request must change neither the home nor the
        // outside directory that out-link points into.
        for (const fs::path& root : {home(), outside()}) {
            // By default the iterator does not descend through directory links, so lnkdir is
            // recorded as a link rather than walked as d a second time.
            for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
                // The server's own .tarnwick is left out with all its contents; reset_home keeps
                // it, so it is not part of what the tests build.
                if (it->path().filename() == ".tarnwick") {
                    // Without this the iterator would still descend into the skipped directory on
                    // the next increment; continue alone only skips recording it.
                    it.disable_recursion_pending();
                    continue;
                }
                // symlink_status looks at the entry itself, so a link is recorded by its target
                // text and a broken link does not throw.
                const auto status = it->symlink_status();
                // Links as "-> target", directories as "dir", anything else by its content, so a
                // rewritten file, a retargeted link or a replaced entry all change the value.
                std::string value = fs::is_symlink(status)     ? "-> " + fs::read_symlink(it->path()).string()
                                    : fs::is_directory(status) ? "dir"
                                                               : read_file(it->path());
                // mode_of follows links: a broken link always gives 0xFFFFFFFF, and a chmod
                // through a link shows on its target's entry. For a file holding "file" with mode
                // 0644 the value is "file mode 420", the mode in decimal.
                out[it->path().string()] = value + " mode " + std::to_string(mode_of(it->path()));
            }
        }
        return out;
    }
    // Every case must answer with exactly its status and detail; the tree is snapshotted once
    // before and once after all cases, so any refusal that still changed the disk fails the test.
    static void expect_refusals(const std::vector<Refusal>& cases,
                                const std::function<HttpResponse(const Refusal&)>& send) {
        const auto before = snapshot();
        for (const auto& c : cases) {
            // Both strings are attached to each failure in this iteration, so a failing row is
            // found by its arguments.
            SCOPED_TRACE("'" + c.first + "', '" + c.second + "'");
            expect_error(send(c), c.status, c.detail);
        }
        EXPECT_EQ(snapshot(), before);
    }
};

TEST_F(FilesChangesTest, MoveRenamesReplacesAndGoesIntoDirectories) {
    write_file(home() / "a.txt", "a");
    write_file(home() / "b.txt", "b");
    write_file(home() / "old.txt", "old");
    write_file(home() / "tree" / "x" / "y.txt", "y");
    fs::create_directories(home() / "into");
    // gone is checked with symlink_status, so not even a dangling link may remain at the old name.
    struct Case {
        std::string source;
        std::string destination;
        const char* gone;
        const char* arrived;
        const char* content;
    };
    // Rows run in order on one tree and build on each other: a.txt becomes renamed.txt and then
    // new/deep/r.txt, b.txt replaces old.txt which then moves into "into", and "into" itself later
    // becomes moved-into still holding old.txt with "b".
    const std::vector<Case> cases{
        {"a.txt", "renamed.txt", "a.txt", "renamed.txt", "a"},
        {"renamed.txt", "new/deep/r.txt", "renamed.txt", "new/deep/r.txt", "a"},  // parents created
        {"b.txt", "old.txt", "b.txt", "old.txt", "b"},                            // replaces the file
        {"old.txt", "into", "old.txt", "into/old.txt", "b"},                      // into the directory
        {"tree", "~/into/tree2", "tree", "into/tree2/x/y.txt", "y"},
        {"into/", "moved-into/", "into", "moved-into/old.txt", "b"},  // trailing slashes ignored
        {(home() / "new").string(), "new2", "new", "new2/deep/r.txt", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.destination);
        HttpResponse r = move(c.source, c.destination);
        ASSERT_EQ(r.status, 200) << r.body;
        // The answer echoes source and destination exactly as sent, not as resolved.
        EXPECT_EQ(r.json(), operation("File moved successfully", c.source, c.destination));
        EXPECT_FALSE(fs::exists(fs::symlink_status(home() / c.gone)));
        EXPECT_EQ(read_file(home() / c.arrived), c.content);
    }
    // Every other top-level name has been moved away or into these two, so only the last
    // destinations remain beside .tarnwick.
    EXPECT_EQ(names_in(home()), (std::set<std::string>{".tarnwick", "moved-into", "new2"}));
}

TEST_F(FilesChangesTest, MoveRefusals) {
    make_guarded_home();
    // workspace is only a link to the ordinary d, yet moving it gets the protected detail, not the
    // link detail, so that name is checked before the link rule.
    fs::create_directory_symlink("d", home() / "workspace");
    const std::string from_protected = "Cannot move files from protected directory";
    const std::string to_protected = "Cannot move files to protected directory";
    const std::string link = "Cannot move symbolic links. Use copy instead.";
    // "d/../.bashrc" is refused like ".bashrc", so the path is resolved before the check; a
    // dangling link counts as no source; out-link gets the outside detail, not the link detail.
    expect_refusals(
        {
            {".bashrc", "moved", 403, from_protected},
            {"d/../.bashrc", "moved", 403, from_protected},
            {".nvm/tool", "tool", 403, from_protected},
            {".nvm", "nvm2", 403, from_protected},
            {"workspace", "ws2", 403, from_protected},
            {"file.txt", ".nvm/file.txt", 403, to_protected},
            {"file.txt", ".nvm/new/deeper.txt", 403, to_protected},
            {"file.txt", ".nvm", 403, to_protected},
            {"file.txt", ".bashrc", 403, to_protected},
            {"file.txt", "d/.profile", 403, to_protected},
            {"missing.txt", "x.txt", 404, "Source not found"},
            {"broken", "x.txt", 404, "Source not found"},
            {"lnk", "lnk2", 403, link},
            {"lnkdir", "elsewhere", 403, link},
            {"lnkdir/", "elsewhere", 403, link},
            {"../outside/secret.txt", "s.txt", 403, kOutsideDetail},
            {"out-link", "s.txt", 403, kOutsideDetail},
            {"file.txt", "../outside/f.txt", 403, kOutsideDetail},
            {"file.txt", "/etc/f.txt", 403, kOutsideDetail},
        },
        [](const Refusal& c) { return move(c.first, c.second); });
    // A body missing either field is rejected as invalid with 422, a case expect_refusals cannot
    // send since it always fills both.
    EXPECT_EQ(post("move", Json{{"source", "file.txt"}}).status, 422);
    EXPECT_EQ(post("move", Json{{"destination", "x"}}).status, 422);
}

// Failures the server does not refuse itself end as 500 with the prefix and some system text; a
// file moved into a directory that already holds that name fails here, while a file moved onto a
// file is replaced.
TEST_F(FilesChangesTest, MoveFailures) {
    write_file(home() / "file.txt", "file");
    write_file(home() / "d" / "file.txt", "already there");
    write_file(home() / "tree" / "sub" / "x.txt", "x");
    struct Case {
        const char* source;
        const char* destination;
    };
    const Case cases[] = {
        {"file.txt", "d"},         // an entry of that name is already in the directory
        {"tree", "tree/sub/in"},   // a directory below itself
        {"tree", "tree/sub"},      // into its own subdirectory
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        expect_failure(move(c.source, c.destination), "Failed to move file: ");
    }
    // After the failed moves all three files keep their contents: nothing was partly moved or
    // overwritten.
    EXPECT_EQ(read_file(home() / "file.txt"), "file");
    EXPECT_EQ(read_file(home() / "d" / "file.txt"), "already there");
    EXPECT_EQ(read_file(home() / "tree" / "sub" / "x.txt"), "x");
}

TEST_F(FilesChangesTest, CopyKeepsMetadataAndFollowsLinks) {
    write_file(home() / "file.txt", "file");
    // Mode 0640 and a time with a nonzero nanosecond part, so the copies below show both were
    // carried over, not defaults.
    fs::permissions(home() / "file.txt", fs::perms(0640), fs::perm_options::replace);
    // 1600000000 s plus 123456789 ns; copies are compared with the source at full nanosecond
    // precision.
    set_mtime(home() / "file.txt", 1600000000, 123456789);
    write_file(home() / "other.txt", "other");
    write_file(home() / "existing.txt", "to be replaced");
    fs::create_directories(home() / "d");
    write_file(home() / ".bashrc", "rc");
    fs::create_symlink("file.txt", home() / "lnk");
    write_file(home() / "shared" / "s.txt", "shared");
    write_file(home() / "tree" / "deep" / "secret.txt", "tree secret");
    fs::permissions(home() / "tree" / "deep" / "secret.txt", fs::perms(0600), fs::perm_options::replace);
    set_mtime(home() / "tree" / "deep" / "secret.txt", 1500000000, 0);
    // A directory mode too, so that keeping metadata is checked for directories as well as files.
    fs::permissions(home() / "tree" / "deep", fs::perms(0710), fs::perm_options::replace);
    // Relative links inside tree; since copy follows links, the copy must hold a regular file and
    // a real directory in their place.
    fs::create_symlink("../file.txt", home() / "tree" / "file-link");
    fs::create_directory_symlink("../shared", home() / "tree" / "dir-link");

    struct Case {
        std::string source;
        std::string destination;
        const char* arrived;
        const char* content;
    };
    // A copy through lnk must give a regular file carrying its target's mode and time; ".bashrc"
    // may be copied although it may not be moved; existing.txt is replaced.
    const std::vector<Case> cases{
        {"file.txt", "copy.txt", "copy.txt", "file"},
        {"file.txt", "d", "d/file.txt", "file"},
        {"other.txt", "existing.txt", "existing.txt", "other"},
        {"lnk", "from-link.txt", "from-link.txt", "file"},
        {".bashrc", "bashrc.bak", "bashrc.bak", "rc"},  // the source is not tested for protection
        {"tree", "new/tree-copy", "new/tree-copy/deep/secret.txt", "tree secret"},
        {"tree/", "~/tree-copy2/", "tree-copy2/file-link", "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.destination);
        HttpResponse r = copy(c.source, c.destination);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), operation("File copied successfully", c.source, c.destination));
        EXPECT_EQ(read_file(home() / c.arrived), c.content);
    }
    // The copy made directly, the one made into d and the one made through lnk all come from
    // file.txt, so each must match its mode and nanosecond time.
    for (const char* name : {"copy.txt", "d/file.txt", "from-link.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_link(home() / name));
        EXPECT_EQ(mode_of(home() / name), 0640u);
        EXPECT_EQ(mtime_ns(home() / name), mtime_ns(home() / "file.txt"));
    }
    const fs::path tree_copy = home() / "new" / "tree-copy";
    EXPECT_EQ(mode_of(tree_copy / "deep"), 0710u);
    EXPECT_EQ(mode_of(tree_copy / "deep" / "secret.txt"), 0600u);
    EXPECT_EQ(mtime_ns(tree_copy / "deep" / "secret.txt"), mtime_ns(home() / "tree" / "deep" / "secret.txt"));
    // Links inside the tree become what they point to.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tree_copy / "file-link")));
    EXPECT_EQ(read_file(tree_copy / "file-link"), "file");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(tree_copy / "dir-link")));
    EXPECT_EQ(read_file(tree_copy / "dir-link" / "s.txt"), "shared");
    // The sources stay.
    EXPECT_EQ(read_file(home() / "file.txt"), "file");
    // Following links while copying left the source's links in place as links.
    EXPECT_TRUE(is_link(home() / "tree" / "file-link"));
    EXPECT_EQ(read_file(home() / ".bashrc"), "rc");
}

TEST_F(FilesChangesTest, CopyRefusals) {
    make_guarded_home();
    // One detail for every protected destination, whatever the name or depth; ".profile" and
    // ".npm-global/lib/x" are refused without existing.
    const std::string refused = "Copy not allowed to this directory";
    expect_refusals(
        {
            {"file.txt", ".nvm/file.txt", 403, refused},
            {"file.txt", ".nvm/new/file.txt", 403, refused},
            {"file.txt", ".nvm", 403, refused},
            {"file.txt", ".profile", 403, refused},
            {"file.txt", "d/.zshrc", 403, refused},
            {"file.txt", ".npm-global/lib/x", 403, refused},
            {"missing.txt", "x.txt", 404, "Source not found"},
            {"broken", "x.txt", 404, "Source not found"},
            {"../outside/secret.txt", "s.txt", 403, kOutsideDetail},
            {"out-link", "s.txt", 403, kOutsideDetail},
            {"file.txt", "/etc/x", 403, kOutsideDetail},
        },
        [](const Refusal& c) { return copy(c.first, c.second); });
    // Copy without a destination is rejected as invalid input.
    EXPECT_EQ(post("copy", Json{{"source", "file.txt"}}).status, 422);
}

TEST_F(FilesChangesTest, CopyFailures) {
    write_file(home() / "tree" / "sub" / "x.txt", "x");
    fs::create_directories(home() / "existing");
    write_file(home() / "self-loop" / "a.txt", "a");
    // "." resolves against the link's own directory, so self-loop/self is self-loop again and a
    // copy that follows it never reaches an end.
    fs::create_directory_symlink(".", home() / "self-loop" / "self");
    write_file(home() / "pair-loop" / "a" / "f.txt", "f");
    fs::create_directories(home() / "pair-loop" / "b");
    // a/to-b leads to b and b/to-a back to a: a cycle of two links, each expected to end in a 500.
    fs::create_directory_symlink("../b", home() / "pair-loop" / "a" / "to-b");
    fs::create_directory_symlink("../a", home() / "pair-loop" / "b" / "to-a");
    struct Case {
        const char* source;
        const char* destination;
    };
    const Case cases[] = {
        {"tree", "existing"},           // a directory onto an existing directory
        {"tree", "tree/sub/copy"},      // into its own subtree
        {"self-loop", "self-copy"},     // a link to the directory that holds it
        {"pair-loop", "pair-copy"},     // two links leading to each other
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        expect_failure(copy(c.source, c.destination), "Failed to copy file: ");
    }
    // The directory copy onto an existing directory left it empty, and no copy of a copy appeared
    // below tree/sub/copy.
    EXPECT_TRUE(fs::is_empty(home() / "existing"));
    EXPECT_FALSE(fs::exists(home() / "tree" / "sub" / "copy" / "sub" / "copy"));
    EXPECT_EQ(read_file(home() / "tree" / "sub" / "x.txt"), "x");
}

TEST_F(FilesChangesTest, DeleteRemovesEntriesAndOnlyLinksThemselves) {
    write_file(home() / "f.txt", "f");
    write_file(home() / "abs.txt", "abs");
    write_file(home() / "target" / "t.txt", "t");
    write_file(home() / "target-file.txt", "tf");
    fs::create_symlink("target-file.txt", home() / "lnk");
    fs::create_directory_symlink("target", home() / "lnkdir");
    write_file(outside() / "secret.txt", "secret");
    write_file(outside() / "dir" / "inside.txt", "inside");
    write_file(home() / "tree" / "sub" / "x.txt", "x");
    // Links inside tree point outside, at a sibling directory in the home and at nothing; deleting
    // tree must remove the links, not what they lead to.
    fs::create_symlink(outside() / "secret.txt", home() / "tree" / "out-file");
    fs::create_directory_symlink(outside() / "dir", home() / "tree" / "sub" / "out-dir");
    fs::create_directory_symlink("../target", home() / "tree" / "in-dir");
    fs::create_symlink("nowhere", home() / "tree" / "broken");
    // "lnkdir/" removes the link, not the directory it points at, and "~/tree" is expanded to the
    // home.
    const std::vector<std::pair<std::string, const char*>> cases{
        {"f.txt", "f.txt"},
        {"~/tree", "tree"},
        {"lnk", "lnk"},
        {"lnkdir/", "lnkdir"},  // the trailing slash does not lead through the link
        {(home() / "abs.txt").string(), "abs.txt"},
    };
    for (const auto& [path, removed] : cases) {
        SCOPED_TRACE(path);
        HttpResponse r = remove(path);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), operation("File deleted successfully", path));
        EXPECT_FALSE(fs::exists(fs::symlink_status(home() / removed)));
    }
    // target and target-file.txt survive, though links to them were deleted.
    EXPECT_EQ(names_in(home()), (std::set<std::string>{".tarnwick", "target", "target-file.txt"}));
    EXPECT_EQ(read_file(home() / "target" / "t.txt"), "t");
    EXPECT_EQ(read_file(home() / "target-file.txt"), "tf");
    EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");
    EXPECT_EQ(read_file(outside() / "dir" / "inside.txt"), "inside");
}

TEST_F(FilesChangesTest, DeleteRefusals) {
    const std::string not_allowed = "Delete not allowed in this directory";
    for (bool workspace_is_link : {true, false}) {
        SCOPED_TRACE(workspace_is_link ? "workspace is a link" : "workspace is a plain directory");
        // SetUp emptied the home only once per test; the second pass needs it empty again because
        // fs::create_symlink throws if the name already exists.
        reset_home();
        make_guarded_home();
        if (workspace_is_link) {
            write_file(home() / "real-ws" / "w.txt", "w");
            fs::create_directory_symlink("real-ws", home() / "workspace");
        } else {
            write_file(home() / "workspace" / "w.txt", "w");
        }
        // "~", "", "~/" and the absolute home all name the home itself; the link detail echoes the
        // path as sent, "~/" included.
        std::vector<Refusal> cases{
            {"workspace", "", 403, "Cannot delete protected symbolic link: workspace"},
            {"~/workspace", "", 403, "Cannot delete protected symbolic link: ~/workspace"},
            {"~", "", 403, not_allowed},
            {"", "", 403, not_allowed},
            {"~/", "", 403, not_allowed},
            {home().string(), "", 403, not_allowed},
            {".bashrc", "", 403, not_allowed},
            {"d/../.bashrc", "", 403, not_allowed},
            {".nvm", "", 403, not_allowed},
            {".nvm/tool", "", 403, not_allowed},
            {"broken", "", 404, "File not found"},
            {"missing", "", 404, "File not found"},
            {"../outside", "", 403, kOutsideDetail},
            {"out-link", "", 403, kOutsideDetail},
        };
        // A trailing slash names the same entry: refused like the bare name, link or not.
        cases.push_back({"workspace/", "", 403, "Cannot delete protected symbolic link: workspace/"});
        expect_refusals(cases, [](const Refusal& c) { return remove(c.first); });
    }
    // A DELETE with no path query is rejected with 422; auth()[0].second is the bearer header
    // value.
    EXPECT_EQ(http(port(), HttpRequest("DELETE", "/api/files/delete").header("Authorization", auth()[0].second)).status,
              422);
}

TEST_F(FilesChangesTest, BatchDeleteGoesOnPastFailures) {
    write_file(home() / "keep" / "a.txt", "a");
    write_file(home() / ".bashrc", "rc");
    // A batch answers 200 even when some of its paths fail.
    HttpResponse r = post("batch", Json{{"paths", {"keep/a.txt", ".bashrc", "missing.txt"}}, {"operation", "delete"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    // The field names and their order are checked as well as their values.
    EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"message", "success", "source", "destination", "errors"}));
    EXPECT_EQ(answer["message"], "Batch delete completed");
    EXPECT_EQ(answer["success"], false);
    // source lists only the paths that succeeded; here just the first.
    EXPECT_EQ(answer["source"], "keep/a.txt");
    EXPECT_EQ(answer["destination"], nullptr);
    ASSERT_EQ(answer["errors"].size(), 2u) << r.body;
    // Refusals go into errors as "path: status: detail", in the order of the paths.
    EXPECT_EQ(answer["errors"][0], ".bashrc: 403: Operation not allowed on protected path: .bashrc");
    const std::string missing = answer["errors"][1];
    EXPECT_EQ(missing.rfind("missing.txt: ", 0), 0u) << missing;
    EXPECT_GT(missing.size(), std::string("missing.txt: ").size()) << missing;
    // The missing file's error carries the name and some text, but no 403: a failure, not a
    // refusal.
    EXPECT_NE(missing.rfind("missing.txt: 403", 0), 0u) << missing;
    EXPECT_FALSE(fs::exists(home() / "keep" / "a.txt"));
    EXPECT_EQ(read_file(home() / ".bashrc"), "rc");
}

TEST_F(FilesChangesTest, BatchOutcomes) {
    // Each error: the exact text, or (ending in "*") its beginning. Refusals carry their
    // status ("403: "); a missing destination and the system's failures do not.
    struct Case {
        const char* name;
        Json body;
        std::string source;
        std::vector<std::string> errors;
        std::vector<std::string> gone;
        std::vector<std::string> present;
    };
    // "~" in a batch gets the protected-path detail, not the single delete's; moving lnk with no
    // destination is refused for the link first; an empty destination counts as none; a move into
    // a missing directory fails without creating it.
    const std::vector<Case> cases{
        {"delete files, a tree and a link",
         {{"paths", {"a.txt", "d", "lnk"}}, {"operation", "delete"}},
         "a.txt, d, lnk",
         {},
         {"a.txt", "d", "lnk"},
         {"b.txt", "target/t.txt"}},
        {"delete refusals",
         {{"paths", {"workspace", "~", "../outside/secret.txt", ".nvm/tool", "out-link"}}, {"operation", "delete"}},
         "",
         {"workspace: 403: Cannot delete protected symbolic link: workspace",
          "~: 403: Operation not allowed on protected path: ~",
          "../outside/secret.txt: 403: Access denied: path outside allowed directory",
          ".nvm/tool: 403: Operation not allowed on protected path: .nvm/tool",
          "out-link: 403: Access denied: path outside allowed directory"},
         {},
         {"workspace", ".nvm/tool", "out-link"}},
        {"move into a directory",
         {{"paths", {"a.txt", "d", "~/b.txt"}}, {"operation", "move"}, {"destination", "target"}},
         "a.txt, d, ~/b.txt",
         {},
         {"a.txt", "d", "b.txt"},
         {"target/a.txt", "target/d/x.txt", "target/b.txt"}},
        {"move without destination",
         {{"paths", {"a.txt", "lnk", "d"}}, {"operation", "move"}},
         "",
         {"a.txt: Destination required for move operation",
          "lnk: 403: Cannot move symbolic link: lnk. Use copy instead.",
          "d: Destination required for move operation"},
         {},
         {"a.txt", "lnk", "d/x.txt"}},
        {"move with an empty destination",
         {{"paths", {"a.txt"}}, {"operation", "move"}, {"destination", ""}},
         "",
         {"a.txt: Destination required for move operation"},
         {},
         {"a.txt"}},
        {"move into .nvm",
         {{"paths", {"a.txt", "d"}}, {"operation", "move"}, {"destination", ".nvm"}},
         "",
         {"a.txt: 403: Move not allowed to protected directory", "d: 403: Move not allowed to protected directory"},
         {},
         {"a.txt", "d/x.txt"}},
        {"move of protected entries",
         {{"paths", {".bashrc", "workspace"}}, {"operation", "move"}, {"destination", "target"}},
         "",
         {".bashrc: 403: Operation not allowed on protected path: .bashrc",
          "workspace: 403: Cannot delete protected symbolic link: workspace"},
         {},
         {".bashrc", "workspace"}},
        {"move into a missing directory",
         {{"paths", {"a.txt", "b.txt"}}, {"operation", "move"}, {"destination", "nowhere"}},
         "",
         {"a.txt: *", "b.txt: *"},
         {"nowhere"},
         {"a.txt", "b.txt"}},
    };
    // Each case starts from a fresh tree, since earlier moves and deletes change it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_home();
        write_file(home() / "a.txt", "a");
        write_file(home() / "b.txt", "b");
        write_file(home() / "d" / "x.txt", "x");
        write_file(home() / "target" / "t.txt", "t");
        write_file(home() / ".bashrc", "rc");
        write_file(home() / ".nvm" / "tool", "tool");
        write_file(outside() / "secret.txt", "secret");
        fs::create_symlink("b.txt", home() / "lnk");
        fs::create_directory_symlink("target", home() / "workspace");
        fs::create_symlink(outside() / "secret.txt", home() / "out-link");

        HttpResponse r = post("batch", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const Json answer = r.json();
        // The message is built from the operation name, e.g. "Batch move completed".
        EXPECT_EQ(answer["message"], "Batch " + c.body["operation"].get<std::string>() + " completed");
        EXPECT_EQ(answer["success"], c.errors.empty());
        EXPECT_EQ(answer["source"], c.source);
        EXPECT_EQ(answer["destination"], nullptr);
        // With no errors the field is null, not an empty array.
        if (c.errors.empty()) {
            EXPECT_EQ(answer["errors"], nullptr);
        } else {
            ASSERT_TRUE(answer["errors"].is_array()) << r.body;
            ASSERT_EQ(answer["errors"].size(), c.errors.size()) << r.body;
            for (std::size_t i = 0; i < c.errors.size(); ++i) {
                const std::string got = answer["errors"][i];
                const std::string& want = c.errors[i];
                // A row ending in "*" is a prefix match that also needs more text and no "403"
                // anywhere: a system failure, not a refusal.
                if (want.back() == '*') {
                    const std::string prefix = want.substr(0, want.size() - 1);
                    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
                    EXPECT_GT(got.size(), prefix.size()) << got;
                    EXPECT_EQ(got.find("403"), std::string::npos) << got;
                } else {
                    EXPECT_EQ(got, want);
                }
            }
        }
        // symlink_status, so a link is checked itself and a dangling one still counts as present.
        for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(home() / path))) << path;
        for (const auto& path : c.present) EXPECT_TRUE(fs::exists(fs::symlink_status(home() / path))) << path;
        // The outside file survives every case, including deleting or moving out-link.
        EXPECT_EQ(read_file(outside() / "secret.txt"), "secret");
    }
    // A missing operation, or paths given as a string instead of a list, is rejected as invalid.
    EXPECT_EQ(post("batch", Json{{"paths", {"a.txt"}}}).status, 422);
    EXPECT_EQ(post("batch", Json{{"paths", "a.txt"}, {"operation", "delete"}}).status, 422);
}

TEST_F(FilesChangesTest, PermissionsAreSetFromOctalText) {
    write_file(home() / "p.txt", "p");
    fs::create_directories(home() / "d");
    fs::create_symlink("p.txt", home() / "plink");
    struct Case {
        const char* path;
        const char* permissions;
        const char* changed;
        unsigned mode;
    };
    // Accepted forms: plain octal, a "0o" prefix, a leading zero and a set-user-ID digit (04755,
    // which mode_of reports since it keeps 07777); chmod through plink changes p.txt, and "d/"
    // names d.
    const Case cases[] = {
        {"p.txt", "755", "p.txt", 0755},   {"p.txt", "0o644", "p.txt", 0644}, {"p.txt", "4755", "p.txt", 04755},
        {"p.txt", "0600", "p.txt", 0600},  {"plink", "700", "p.txt", 0700},   {"d/", "711", "d", 0711},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.permissions);
        HttpResponse r = chmod(c.path, c.permissions);
        ASSERT_EQ(r.status, 200) << r.body;
        // The answer echoes path and permission text exactly as sent.
        EXPECT_EQ(r.json(), (Json{{"message", "Permissions updated successfully"},
                                  {"success", true},
                                  {"path", c.path},
                                  {"permissions", c.permissions}}));
        EXPECT_EQ(mode_of(home() / c.changed), c.mode);
    }
    // The link itself stays a link after a chmod through it.
    EXPECT_TRUE(is_link(home() / "plink"));
}

TEST_F(FilesChangesTest, PermissionRefusals) {
    make_guarded_home();
    write_file(home() / "d" / ".zshrc", "z");
    const std::string refused = "Permission change not allowed in this directory";
    // Refused by dot-file name below an ordinary directory too (d/.zshrc), with a detail distinct
    // from the other endpoints'.
    expect_refusals(
        {
            {".bashrc", "644", 403, refused},
            {".nvm/tool", "755", 403, refused},
            {"d/.zshrc", "600", 403, refused},
            {"missing", "755", 404, "File not found"},
            {"broken", "755", 404, "File not found"},
            {"../outside/secret.txt", "777", 403, kOutsideDetail},
            {"out-link", "777", 403, kOutsideDetail},
        },
        [](const Refusal& c) { return chmod(c.first, c.second); });
    // Non-octal text, the digit 8, a "0x" prefix and empty text all end as 500 with the prefix,
    // and the mode stays as it was.
    for (const char* text : {"abc", "8", "0x1ff", ""}) {
        SCOPED_TRACE(text);
        const unsigned before = mode_of(home() / "file.txt");
        expect_failure(chmod("file.txt", text), "Failed to set permissions: ");
        EXPECT_EQ(mode_of(home() / "file.txt"), before);
    }
    EXPECT_EQ(post("permissions", Json{{"path", "file.txt"}}).status, 422);
}

TEST_F(FilesChangesTest, MakeDirectories) {
    // Missing parents are created (a/b as well); ".npmx" is allowed, so a name that only begins
    // like ".npm" is not refused.
    const std::vector<std::pair<std::string, const char*>> cases{
        {"a/b/c", "a/b/c"},
        {"~/t1/", "t1"},
        {(home() / "abs").string(), "abs"},
        {".npmx", ".npmx"},
    };
    for (const auto& [path, made] : cases) {
        SCOPED_TRACE(path);
        HttpResponse r = mkdir(path);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), operation("Directory created successfully", path));
        EXPECT_TRUE(fs::is_directory(home() / made));
    }
    EXPECT_TRUE(fs::is_directory(home() / "a" / "b"));

    // Runs after the loop, so the directories made above remain and a/b/c serves as one that
    // exists.
    make_guarded_home();
    const std::string refused = "Cannot create directory in protected location";
    // Any existing entry gives 400, a file and a link to a directory included; "out-link/new" is
    // refused as outside because the link is resolved.
    expect_refusals(
        {
            {"a/b/c", "", 400, "Directory already exists"},
            {"file.txt", "", 400, "Directory already exists"},
            {"lnkdir", "", 400, "Directory already exists"},
            {".nvm", "", 403, refused},
            {".nvm/x", "", 403, refused},
            {".npm/cache/x", "", 403, refused},
            {".bashrc", "", 403, refused},
            {"d/.profile", "", 403, refused},
            {"../outside/new", "", 403, kOutsideDetail},
            {"out-link/new", "", 403, kOutsideDetail},
        },
        [](const Refusal& c) { return mkdir(c.first); });
    // A mkdir with no path query is rejected as invalid input.
    EXPECT_EQ(http(port(), HttpRequest("POST", "/api/files/mkdir").header("Authorization", auth()[0].second)).status,
              422);
}

}  // namespace
}  // namespace tc::api_test
