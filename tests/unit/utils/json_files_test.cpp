/*
 * Tests write_file_atomic, read_file and read_text_file on real files in a fresh TempDir. Writes
 * are checked for the mode they leave (given, kept, or from the umask), the owner kept when run as
 * root, passing through chains of symbolic links, and failures that throw std::system_error naming
 * the path and leave no temporary behind. The fixture pins the umask to 022 for each test and
 * restores the caller's afterwards, and lists the folder sorted so leftover temporaries break
 * equality checks. The read tests cover parsing, a refused byte-order mark, missing paths and an
 * exact byte round trip.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/json_io.hpp"
#include "temp_dir.hpp"

namespace tc::json_io {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// chmod sets the exact mode after the stream created the file, so the starting mode does not
// depend on the current umask.
void write_plain(const fs::path& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Masking with 07777 drops the file-type bits of st_mode and keeps the permission, setuid, setgid
// and sticky bits, so results compare directly with octal modes such as 0600.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

class WriteFileAtomic : public ::testing::Test {
protected:
    // ::umask returns the previous mask, which TearDown puts back so later tests see the process's
    // own umask again.
    void SetUp() override { saved_umask_ = ::umask(022); }
    void TearDown() override { ::umask(saved_umask_); }

    // Names are sorted because directory_iterator gives no order; an exact match against the
    // expected list proves no temporary was left.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir dir_;
    mode_t saved_umask_ = 0;
};

TEST_F(WriteFileAtomic, GivenModeWinsOverExistingModeAndUmask) {
    ::umask(0);
    const fs::path file = dir_ / "server-config.json";
    write_plain(file, "old", 0644);
    write_file_atomic(file, "{\"key\": \"x\"}", 0600);
    EXPECT_EQ(read_text_file(file), "{\"key\": \"x\"}");
    EXPECT_EQ(mode_of(file), 0600u);

    const fs::path fresh = dir_ / "fresh.json";
    write_file_atomic(fresh, "{}", 0640);
    EXPECT_EQ(mode_of(fresh), 0640u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"fresh.json", "server-config.json"}));
}

TEST_F(WriteFileAtomic, KeepsTheExistingModeElseFollowsTheUmask) {
    const fs::path file = dir_ / "tarnwick.json";
    write_plain(file, "old", 0640);
    // No mode argument: the existing 0640 must be kept rather than replaced by one derived from
    // the umask.
    write_file_atomic(file, "new");
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(read_text_file(file), "new");

    ::umask(027);
    const fs::path fresh = dir_ / "fresh.json";
    write_file_atomic(fresh, "");
    EXPECT_EQ(mode_of(fresh), 0640u);
    EXPECT_EQ(read_text_file(fresh), "");
}

TEST_F(WriteFileAtomic, KeepsTheExistingOwnerWhereAllowed) {
    // chown to another user needs root, so the test skips for other users; 12345 and 12346 only
    // need to differ from the test user's own ids.
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    const fs::path file = dir_ / "owned.json";
    write_plain(file, "old", 0600);
    // The later stat checks show the rewritten file still has these owner and group ids rather
    // than those of the writing process.
    ASSERT_EQ(::chown(file.c_str(), 12345, 12346), 0);
    write_file_atomic(file, "new");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 12345u);
    EXPECT_EQ(info.st_gid, 12346u);
}

TEST_F(WriteFileAtomic, WritesThroughSymbolicLinks) {
    fs::create_directories(dir_ / "real");
    write_plain(dir_ / "real" / "target.json", "old", 0600);
    fs::create_symlink("real/target.json", dir_ / "hop.json");  // relative, resolved from the link's folder
    fs::create_directories(dir_ / "links");
    fs::create_symlink("../hop.json", dir_ / "links" / "config.json");

    write_file_atomic(dir_ / "links" / "config.json", "new");

    EXPECT_TRUE(fs::is_symlink(dir_ / "links" / "config.json"));
    EXPECT_TRUE(fs::is_symlink(dir_ / "hop.json"));
    EXPECT_EQ(read_text_file(dir_ / "real" / "target.json"), "new");
    EXPECT_EQ(mode_of(dir_ / "real" / "target.json"), 0600u);

    // A dangling link's target is created at the path the link names, resolved from the link's
    // folder, and the link itself stays.
    fs::create_symlink("missing.json", dir_ / "dangling.json");
    write_file_atomic(dir_ / "dangling.json", "created");
    EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
    EXPECT_EQ(read_text_file(dir_ / "missing.json"), "created");
}

TEST_F(WriteFileAtomic, FailureNamesThePathAndLeavesNothingBehind) {
    const fs::path blocker = dir_ / "plain-file";
    write_plain(blocker, "keep me", 0644);
    const fs::path impossible = blocker / "child.json";  // its parent is not a directory
    try {
        write_file_atomic(impossible, "data");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        // The parent of the path is a regular file, so the failure is ENOTDIR, and the message
        // must include the full path the caller gave.
        EXPECT_EQ(error.code(), std::errc::not_a_directory);
        EXPECT_THAT(error.what(), HasSubstr(impossible.string()));
    }
    EXPECT_EQ(read_text_file(blocker), "keep me");

    // The rename fails after the temporary file was written: it must be removed again.
    fs::create_directories(dir_ / "occupied" / "inner");
    // occupied is a directory with content, so only the final rename can fail; by then the
    // temporary already exists beside it.
    EXPECT_THROW(write_file_atomic(dir_ / "occupied", "data"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir_ / "occupied" / "inner"));
    // Only the two entries made by the test remain, so no temporary is left in the folder.
    EXPECT_EQ(entries(), (std::vector<std::string>{"occupied", "plain-file"}));
}

TEST(ReadFile, ParsesAndRefusesAByteOrderMark) {
    testing::TempDir dir;
    std::ofstream(dir / "ok.json") << R"({"a": [1, 2.5]})";
    // The value at index 1 of "a" is the floating 2.5, so number kinds survive the file path as
    // well as the string parser.
    EXPECT_EQ(read_file(dir / "ok.json")["a"][1], 2.5);
    std::ofstream(dir / "bom.json") << "\xEF\xBB\xBF{}";
    EXPECT_THROW(read_file(dir / "bom.json"), JsonParseError);
    std::ofstream(dir / "broken.json") << "{\"a\": ";
    EXPECT_THROW(read_file(dir / "broken.json"), JsonParseError);
}

TEST(ReadFile, MissingFileIsASystemErrorNamingThePath) {
    testing::TempDir dir;
    const fs::path missing = dir / "missing.json";
    try {
        read_file(missing);
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_THAT(error.what(), HasSubstr(missing.string()));
    }
    // A directory opens but cannot be read as a file, which also must surface as
    // std::system_error.
    EXPECT_THROW(read_text_file(dir.path()), std::system_error);  // a directory
}

TEST(ReadTextFile, ReturnsTheExactBytes) {
    testing::TempDir dir;
    std::string content(300000, '\0');
    // Since 7 is odd, i * 7 taken modulo 256 passes through all 256 byte values, including zero,
    // so the round trip covers every byte.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_file_atomic(dir / "blob", content);
    EXPECT_EQ(read_text_file(dir / "blob"), content);
}

}  // namespace
}  // namespace tc::json_io
