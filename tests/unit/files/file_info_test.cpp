// Content types, entry descriptions and directory sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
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
#include "services/files/file_info.hpp"

namespace tc::files {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Sets access and modification times on the entry itself; AT_SYMLINK_NOFOLLOW gives a link its own
// times rather than its target's, which the "lnk" record relies on. ASSERT here returns only from
// this helper, not from the caller.
void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Local time in a fixed zone five and a half hours east of UTC (no zone files needed),
// restored afterwards.
class FixedZone {
public:
    // An unset TZ stays an empty optional, so the destructor unsets it again instead of setting it
    // to an empty string; tzset makes each change take effect for later local-time conversions.
    FixedZone() {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", "XST-5:30", 1);
        ::tzset();
    }
    ~FixedZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// 2023-11-14T22:13:20Z, 2023-11-15T03:43:20 in the fixed zone.
constexpr std::time_t T = 1700000000;

// Only the last path component counts, and only its text after the last '.', case-insensitively. A
// name whose only '.' is its first character has no suffix. Any suffix outside the listed ones
// gives application/octet-stream.
TEST(MimeType, BySuffixOfTheLastComponent) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"photo.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.heic", "image/heic"},
        {"SCAN.HEIC", "image/heic"},
        {"/home/u/docs/report.pdf", "application/pdf"},
        {"pic.Png", "image/png"},
        {"a.b.png", "image/png"},
        {"..pdf", "application/pdf"},          // the last "." is not the first character
        {"archive.tar.gz", "application/octet-stream"},
        {"x.pdf.bak", "application/octet-stream"},
        {".pdf", "application/octet-stream"},  // a leading "." starts no suffix
        {"docs/.png", "application/octet-stream"},
        {"x.", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"dir.png/file", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(get_mime_type(path), type) << path;
}

// format_modified prints local time, here UTC+5:30. Nanoseconds are cut to microseconds without
// rounding: 123456789 gives .123456 and 999999999 gives .999999. Below 1000 ns the fraction is
// zero and is left out. For -1 s plus 500000000 ns the instant is half a second before the epoch,
// 05:29:59.500000 local.
TEST(FormatModified, WholeSecondsWithoutFraction) {
    FixedZone zone;
    struct Case {
        std::time_t seconds;
        long nanoseconds;
        const char* text;
    };
    const std::vector<Case> cases{
        {0, 0, "1970-01-01T05:30:00"},
        {T, 0, "2023-11-15T03:43:20"},
        {T, 999, "2023-11-15T03:43:20"},  // below one microsecond: no fraction
        {T, 1000, "2023-11-15T03:43:20.000001"},
        {T, 123456789, "2023-11-15T03:43:20.123456"},
        {T, 999999999, "2023-11-15T03:43:20.999999"},
        {-1, 500000000, "1970-01-01T05:29:59.500000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_modified({c.seconds, c.nanoseconds}), c.text) << c.seconds << "s " << c.nanoseconds << "ns";
    }
}

// Only the rwx bits print, zero-padded to three digits. The set-user-id (04000), set-group-id
// (02000) and sticky (01000) bits and the type bits are dropped: 04755 gives "755" and 0007 gives
// "007".
TEST(FormatPermissions, LastThreeOctalDigits) {
    const std::vector<std::pair<mode_t, std::string>> cases{
        {S_IFREG | 0644, "644"}, {S_IFREG | 04755, "755"}, {S_IFDIR | 01777, "777"},
        {S_IFREG | 02700, "700"}, {S_IFREG | 0007, "007"}, {S_IFLNK | 0777, "777"},
    };
    for (const auto& [mode, text] : cases) EXPECT_EQ(format_permissions(mode), text) << std::oct << mode;
}

class FileInfoTest : public ::testing::Test {
protected:
    // Modes and times are set after each entry's content is written, since writing changes the
    // mtime. The directory's time is set after its file is created inside it, and the home's time
    // last of all, for the same reason.
    void SetUp() override {
        const fs::path h = tmp_.path();
        write_file(h / "f.txt", "hello world");
        fs::permissions(h / "f.txt", fs::perms(0644));
        set_mtime(h / "f.txt", T, 0);
        write_file(h / "frac.txt", "");
        fs::permissions(h / "frac.txt", fs::perms(0600));
        set_mtime(h / "frac.txt", T, 123456789);
        write_file(h / "suid", "#!");
        ASSERT_EQ(::chmod((h / "suid").c_str(), 04755), 0);
        set_mtime(h / "suid", T, 0);
        fs::create_directory(h / "dir");
        write_file(h / "dir/inner.txt", "abc");
        fs::permissions(h / "dir/inner.txt", fs::perms(0640));
        set_mtime(h / "dir/inner.txt", T, 0);
        fs::permissions(h / "dir", fs::perms(0750));
        set_mtime(h / "dir", T, 0);
        ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0640), 0);
        // mkfifo's mode is masked by the umask, so chmod sets 0640 exactly.
        ASSERT_EQ(::chmod((h / "fifo").c_str(), 0640), 0);
        set_mtime(h / "fifo", T, 0);
        fs::create_symlink("f.txt", h / "lnk");
        // The link gets a later time (T + 60 s) plus 500000 ns, so its record shows
        // 03:44:20.000500, its own time and not its target's.
        set_mtime(h / "lnk", T + 60, 500000);
        fs::create_symlink("dir", h / "dirlink");
        set_mtime(h / "dirlink", T, 0);
        fs::create_symlink("nowhere", h / "broken");
        set_mtime(h / "broken", T, 0);
        fs::permissions(h, fs::perms(0755));
        set_mtime(h, T, 0);
        // The HomeRoot is emplaced only here, after every entry exists, because its base is the
        // temporary directory created for this fixture.
        home_.emplace(h);
    }

    FixedZone zone_;
    tc::testing::TempDir tmp_;
    std::optional<HomeRoot> home_;
};

// The JSON is compared as dumped text, so key order matters as well as values; parsing the
// expected text strips its layout whitespace. Sizes are 11 for "hello world" and 5 for the link,
// the length of "f.txt". Directories, the broken link and the FIFO report null. The base's name is
// its directory name while its path is ".".
TEST_F(FileInfoTest, RecordsInFieldOrder) {
    const std::string root_name = home_->base().filename().string();
    struct Case {
        const char* path;
        std::string json;
    };
    const std::vector<Case> cases{
        {"f.txt", R"({"name":"f.txt","path":"f.txt","is_dir":false,"is_symlink":false,"symlink_target":null,
                    "size":11,"modified":"2023-11-15T03:43:20","permissions":"644"})"},
        {"frac.txt", R"({"name":"frac.txt","path":"frac.txt","is_dir":false,"is_symlink":false,"symlink_target":null,
                       "size":0,"modified":"2023-11-15T03:43:20.123456","permissions":"600"})"},
        {"suid", R"({"name":"suid","path":"suid","is_dir":false,"is_symlink":false,"symlink_target":null,
                   "size":2,"modified":"2023-11-15T03:43:20","permissions":"755"})"},
        // The link's own size (its text), time and mode; not its target's.
        {"lnk", R"({"name":"lnk","path":"lnk","is_dir":false,"is_symlink":true,"symlink_target":"f.txt",
                  "size":5,"modified":"2023-11-15T03:44:20.000500","permissions":"777"})"},
        {"dir", R"({"name":"dir","path":"dir","is_dir":true,"is_symlink":false,"symlink_target":null,
                  "size":null,"modified":"2023-11-15T03:43:20","permissions":"750"})"},
        {"dir/inner.txt", R"({"name":"inner.txt","path":"dir/inner.txt","is_dir":false,"is_symlink":false,
                            "symlink_target":null,"size":3,"modified":"2023-11-15T03:43:20","permissions":"640"})"},
        {"dirlink", R"({"name":"dirlink","path":"dirlink","is_dir":true,"is_symlink":true,"symlink_target":"dir",
                      "size":null,"modified":"2023-11-15T03:43:20","permissions":"777"})"},
        {"broken", R"({"name":"broken","path":"broken","is_dir":false,"is_symlink":true,"symlink_target":"nowhere",
                     "size":null,"modified":"2023-11-15T03:43:20","permissions":"777"})"},
        {"fifo", R"({"name":"fifo","path":"fifo","is_dir":false,"is_symlink":false,"symlink_target":null,
                   "size":null,"modified":"2023-11-15T03:43:20","permissions":"640"})"},
        {".", R"({"name":")" + root_name + R"(","path":".","is_dir":true,"is_symlink":false,"symlink_target":null,
                "size":null,"modified":"2023-11-15T03:43:20","permissions":"755"})"},
    };
    for (const Case& c : cases) {
        const fs::path absolute = std::string(c.path) == "." ? home_->base() : home_->base() / c.path;
        EXPECT_EQ(get_file_info(*home_, absolute).dump(), Json::parse(c.json).dump()) << c.path;
    }
}

TEST_F(FileInfoTest, MissingEntryThrows) {
    EXPECT_THROW(get_file_info(*home_, home_->base() / "none"), std::system_error);
    // A missing parent directory throws the same error type as a missing last component.
    EXPECT_THROW(get_file_info(*home_, home_->base() / "none/deeper"), std::system_error);
}

// Each case builds the tree below `dir`; `outside` is a directory beside the home.
struct SizeCase {
    const char* name;
    // build gets the directory to measure and a directory outside the home, used as a link target
    // that must not be walked into.
    std::function<void(const fs::path& dir, const fs::path& outside)> build;
    std::uint64_t expected;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class DirectorySizeTest : public ::testing::TestWithParam<SizeCase> {};

// The tree sits at home/tree with outside/ beside home, so links can point out of the HomeRoot;
// the HomeRoot is constructed only after build has run.
TEST_P(DirectorySizeTest, Total) {
    tc::testing::TempDir tmp;
    const fs::path dir = tmp / "home/tree";
    fs::create_directories(dir);
    fs::create_directories(tmp / "outside");
    GetParam().build(dir, tmp / "outside");
    const HomeRoot home(tmp / "home");
    EXPECT_EQ(get_directory_size(home, home.base() / "tree"), GetParam().expected);
}

// Creates the file empty and then extends it, so even 4 GiB + 3 needs no written data; the
// expected totals are apparent lengths, not allocated blocks.
void sized(const fs::path& path, std::uintmax_t bytes) {
    write_file(path, "");
    fs::resize_file(path, bytes);  // sparse
}

INSTANTIATE_TEST_SUITE_P(
    Table, DirectorySizeTest,
    ::testing::Values(
        SizeCase{"Empty", [](const fs::path&, const fs::path&) {}, 0},
        SizeCase{"FilesAtEveryDepth",
                 [](const fs::path& d, const fs::path&) {
                     // Expected 100 + 1000 + 10 = 1110; the directories themselves and the empty
                     // one add nothing.
                     fs::create_directories(d / "sub/deeper");
                     fs::create_directories(d / "empty");
                     sized(d / "a", 100);
                     sized(d / "sub/b", 1000);
                     sized(d / "sub/deeper/c", 10);
                 },
                 1110},
        SizeCase{"LinksToDirectoriesNeitherEnteredNorCounted",
                 [](const fs::path& d, const fs::path& outside) {
                     // Only a (7) and sub/b (10) count, 17 in all. Neither again, a link to sub,
                     // nor out, a link to the 5000 bytes outside, is entered or counted.
                     sized(d / "a", 7);
                     fs::create_directory(d / "sub");
                     sized(d / "sub/b", 10);
                     fs::create_symlink("sub", d / "again");
                     sized(outside / "big", 5000);
                     fs::create_symlink(outside, d / "out");
                 },
                 17},
        SizeCase{"LinkToLargeSparseFileOutsideCounted",
                 [](const fs::path& d, const fs::path& outside) {
                     // A link to a file outside the home counts its target's length, 2^32 + 3 =
                     // 4294967299, a total too large for 32 bits.
                     sized(outside / "sparse", (std::uintmax_t{1} << 32) + 3);
                     fs::create_symlink(outside / "sparse", d / "big");
                 },
                 (std::uint64_t{1} << 32) + 3},
        SizeCase{"LinkToFileInsideCountedAgain",
                 [](const fs::path& d, const fs::path&) {
                     // The link to a counts a's 100 bytes a second time: 200.
                     sized(d / "a", 100);
                     fs::create_symlink("a", d / "l");
                 },
                 200},
        SizeCase{"BrokenLinksAndLoopsAddNothing",
                 [](const fs::path& d, const fs::path&) {
                     // Only a's 3 bytes count. A missing target, a path through a regular file and
                     // a self-loop each add 0 instead of failing the walk.
                     sized(d / "a", 3);
                     fs::create_symlink("nowhere", d / "broken");
                     fs::create_symlink("a/below-a-file", d / "through_file");
                     fs::create_symlink("loop", d / "loop");
                 },
                 3},
        SizeCase{"FifoCountedByStatusWithoutOpening",
                 [](const fs::path& d, const fs::path&) {
                     // The total stays a's 4 bytes: the FIFO and the link to it add nothing.
                     // Opening a FIFO to read blocks until a writer appears, so the test would
                     // hang if the walk opened it that way.
                     sized(d / "a", 4);
                     ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
                     fs::create_symlink("fifo", d / "to_fifo");
                 },
                 4},
        // Deeper than the walk keeps descriptors for: every level holds a file of 1 byte
        // and a side directory with 2 bytes, so the walk climbs back through every level.
        SizeCase{"DeepChain",
                 [](const fs::path& d, const fs::path&) {
                     // Built through descriptors: path-based creation costs O(depth) per call.
                     int level = ::open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                     // 300 levels, each with f (1 byte) and s/g (2 bytes): 300 × 3 = 900. At most
                     // two level descriptors are open at once. A failed openat leaves -1, which
                     // ends the loop and fails the check after it.
                     for (int i = 0; i < 300 && level >= 0; ++i) {
                         ASSERT_EQ(::mkdirat(level, "s", 0755), 0);
                         ASSERT_EQ(::mkdirat(level, "d", 0755), 0);
                         for (const auto& [name, size] : {std::pair{"f", 1}, std::pair{"s/g", 2}}) {
                             const int fd = ::openat(level, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                             ASSERT_GE(fd, 0);
                             ASSERT_EQ(::ftruncate(fd, size), 0);
                             ::close(fd);
                         }
                         const int next = ::openat(level, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
                         ::close(level);
                         level = next;
                     }
                     ASSERT_GE(level, 0);
                     ::close(level);
                 },
                 900}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing path, a regular file and a link to a directory each give 0. The base totals file (5)
// plus real/x (2) = 7, because link does not add real's 2 bytes again.
TEST(DirectorySize, MissingOrNotADirectoryIsZero) {
    tc::testing::TempDir tmp;
    fs::create_directories(tmp / "home");
    write_file(tmp / "home/file", "12345");
    fs::create_directory(tmp / "home/real");
    write_file(tmp / "home/real/x", "12");
    fs::create_symlink("real", tmp / "home/link");
    const HomeRoot home(tmp / "home");
    EXPECT_EQ(get_directory_size(home, home.base() / "none"), 0u);
    EXPECT_EQ(get_directory_size(home, home.base() / "file"), 0u);
    EXPECT_EQ(get_directory_size(home, home.base() / "link"), 0u);  // resolved paths never end in a link
    EXPECT_EQ(get_directory_size(home, home.base()), 7u);           // the link to real is not counted
}

}  // namespace
}  // namespace tc::files
