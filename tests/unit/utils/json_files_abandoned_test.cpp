// A process killed between creating its temporary and renaming it leaves the temporary
// behind; the next write of the same file removes it, but never one another writer holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "temp_dir.hpp"
#include "utils/json_io.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;

// Collects every entry name in the folder, not only temporaries, so the expected sets below also
// list the target and the files that must survive.
std::set<std::string> abandoned_names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(WriteFileAtomicAbandoned, RemovesAbandonedTemporariesOfItsFileOnly) {
    testing::TempDir dir;
    // The first two names share the target's prefix with a twelve-digit hexadecimal suffix. The
    // third belongs to another file and the fourth has a suffix of another shape, so only the
    // first may go on the first write.
    const std::string abandoned = ".tarnwick.json.tmp-0123456789ab";
    const std::string in_use = ".tarnwick.json.tmp-ba9876543210";
    const std::string other_file = ".server-config.json.tmp-0123456789ab";
    const std::string not_ours = ".tarnwick.json.tmp-notes";
    for (const auto& name : {abandoned, in_use, other_file, not_ours}) std::ofstream(dir / name) << "{\"half\": ";
    // A writer in the middle of its work holds its temporary's lock.
    const int holder = ::open((dir / in_use).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // The exclusive flock on this descriptor lasts until holder is closed. That is why the same
    // temporary survives the first write and is removed by the second.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    // The target does not exist yet, so this write also creates it and it shows up in the listing.
    json_io::write_file_atomic(dir / "tarnwick.json", "{}");

    EXPECT_EQ(abandoned_names_in(dir.path()), (std::set<std::string>{"tarnwick.json", in_use, other_file, not_ours}));
    ::close(holder);
    json_io::write_file_atomic(dir / "tarnwick.json", "{\"a\": 1}");
    // other_file and not_ours survive both writes; only names tied to tarnwick.json with the
    // expected suffix form are ever removed.
    EXPECT_EQ(abandoned_names_in(dir.path()), (std::set<std::string>{"tarnwick.json", other_file, not_ours}));
    EXPECT_EQ(json_io::read_text_file(dir / "tarnwick.json"), "{\"a\": 1}");
}

TEST(WriteFileAtomicAbandoned, SweepWithoutAWriteReachesTheTargetOfALink) {
    testing::TempDir dir;
    fs::create_directory(dir / "real");
    std::ofstream(dir / "real" / "models.json") << "{}";
    fs::create_symlink(dir / "real" / "models.json", dir / "models.json");
    std::ofstream(dir / "real" / ".models.json.tmp-00aa11bb22cc") << "{\"hal";
    // The sweep is given the link, but the temporary lies beside the link's target in real, so the
    // listing of real shows it gone.
    json_io::remove_abandoned_temporaries(dir / "models.json");
    EXPECT_EQ(abandoned_names_in(dir / "real"), (std::set<std::string>{"models.json"}));
    // A folder that does not exist is expected to be passed over without an exception.
    EXPECT_NO_THROW(json_io::remove_abandoned_temporaries(dir / "missing" / "x.json"));
}

TEST(WriteFileAtomicAbandoned, LinkNamedLikeATemporaryIsLeftAlone) {
    testing::TempDir dir;
    std::ofstream(dir / "target") << "keep";
    // A symbolic link carries a name of the temporary's form; the write must neither remove it nor
    // write through it into target.
    fs::create_symlink(dir / "target", dir / ".a.json.tmp-0123456789ab");
    json_io::write_file_atomic(dir / "a.json", "{}");
    EXPECT_TRUE(fs::is_symlink(dir / ".a.json.tmp-0123456789ab"));
    EXPECT_EQ(json_io::read_text_file(dir / "target"), "keep");
}

}  // namespace
}  // namespace tc
