// The streamed ZIP archive of a directory, checked with Info-ZIP's unzip: what goes in
// under which name, with which mode and time, and what fails before the first byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../utils/temp_dir.hpp"
#include "file_helpers.hpp"
#include "services/files/home_paths.hpp"
#include "services/files/zip_stream.hpp"
#include "utils/logging.hpp"

namespace tc::files {
namespace {

namespace fs = std::filesystem;
using testing::content_of;
using testing::write_file;
using ::testing::HasSubstr;

// Bytes that deflate cannot shrink, so the archive spans several pieces.
std::string noise(std::size_t size) {
    // Fixed seed and a linear congruential step, keeping the top eight bits of each state, give
    // the same bytes on every run for a given size.
    std::string bytes(size, '\0');
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

struct CommandResult {
    int status;
    std::string output;
};

// The output is read through popen; LC_ALL=C.UTF-8 keeps unzip's handling of non-ASCII names
// stable, and stderr is merged into the output so failures show the reason.
CommandResult run_command(const std::string& command) {
    CommandResult result{-1, {}};
    FILE* pipe = ::popen(("LC_ALL=C.UTF-8 " + command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    // Reads until fread returns 0, at end of stream or on error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // status is the exit code, or -1 when popen failed or the child did not exit normally.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, and a trailing newline adds no empty last line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// <tmp>/home is the home root, <tmp>/outside lies beside it, archives go to <tmp>/out.
class ZipStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_ / "home");
        fs::create_directories(tmp_ / "out");
        write_file(tmp_ / "outside/keep.txt", "outside");
        home_ = std::make_unique<HomeRoot>(tmp_ / "home");
        log::redirect_output_for_testing(&log_);
        // Every test needs unzip, so an ASSERT in SetUp stops the test before its body runs.
        ASSERT_EQ(run_command("unzip -v").status, 0) << "unzip is needed (scripts/install-deps.sh --test)";
    }
    void TearDown() override { log::redirect_output_for_testing(nullptr); }

    fs::path h(const std::string& rel) const { return home_->base() / rel; }

    // Writes every piece to <tmp>/out/archive.zip; the pieces are never empty and stay
    // near the size asked for.
    fs::path write_archive(ZipStream& archive, std::size_t piece_bytes, std::size_t* pieces = nullptr) {
        const fs::path file = tmp_ / "out/archive.zip";
        std::ofstream out(file, std::ios::binary);
        std::size_t count = 0;
        // Pieces are collected until next_piece returns no value, marking the end of the archive.
        while (std::optional<std::string> piece = archive.next_piece(piece_bytes)) {
            EXPECT_FALSE(piece->empty());
            // A piece may exceed the requested size, but by no more than 300 KiB.
            EXPECT_LE(piece->size(), piece_bytes + 300 * 1024);
            out << *piece;
            ++count;
        }
        // After the end, further calls keep returning no value rather than restarting.
        EXPECT_FALSE(archive.next_piece(piece_bytes).has_value());
        if (pieces != nullptr) *pieces = count;
        return file;
    }

    testing::TempDir tmp_;
    std::unique_ptr<HomeRoot> home_;
    std::ostringstream log_;
};

TEST_F(ZipStreamTest, ArchiveHoldsFilesAndLinkedFilesWithNamesModesAndTimes) {
    // With 700 KiB of noise that deflate cannot shrink and 64 KiB pieces, the archive must span
    // more than five pieces.
    const std::string big = noise(700 * 1024);
    write_file(h("dl/top.txt"), "top");
    write_file(h("dl/naïve café.txt"), "accents");
    write_file(h("dl/sub/deeper/nested.bin"), big);
    write_file(h("dl/sub/run.sh"), "#!/bin/sh\n");
    fs::permissions(h("dl/sub/run.sh"), fs::perms(0750));
    // Only whole seconds are set, and only seconds are compared after extraction.
    const struct timespec when[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, h("dl/sub/run.sh").c_str(), when, 0), 0);
    write_file(h("elsewhere.txt"), "inside the home, outside the tree");
    fs::create_symlink("sub/deeper/nested.bin", h("dl/link_to_file"));
    fs::create_symlink("../elsewhere.txt", h("dl/link_up"));
    fs::create_symlink("sub", h("dl/link_to_dir"));                        // not entered, not recorded
    fs::create_directories(h("dl/empty_dir/inner"));                       // not recorded
    ASSERT_EQ(::mkfifo(h("dl/pipe").c_str(), 0600), 0);                    // skipped, never opened
    fs::create_symlink("../pipe", h("dl/sub/pipe_link"));                  // skipped too
    fs::create_symlink(tmp_.path() / "outside/keep.txt", h("dl/out_link"));  // left out, with a warning

    auto archive = ZipStream::prepare(*home_, h("dl"));
    // Six entries: top.txt, naïve café.txt, nested.bin, run.sh and the two file links;
    // directories, the directory link, pipes and the outside link are not counted.
    EXPECT_EQ(archive->entry_count(), 6u);
    std::size_t pieces = 0;
    const fs::path file = write_archive(*archive, 64 * 1024, &pieces);
    EXPECT_GT(pieces, 5u);

    // unzip -t checks every entry's data against its stored checksum.
    const CommandResult test = run_command("unzip -t '" + file.string() + "'");
    EXPECT_EQ(test.status, 0) << test.output;
    const CommandResult listing = run_command("unzip -Z1 '" + file.string() + "'");
    ASSERT_EQ(listing.status, 0) << listing.output;
    const std::vector<std::string> names = lines_of(listing.output);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("top.txt", "naïve café.txt", "link_to_file", "link_up",
                                                       "sub/run.sh", "sub/deeper/nested.bin"));
    // The walk goes from the top down: a directory's files before its subdirectories.
    const auto first_nested = std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.find('/') != std::string::npos; });
    // Once a name containing a slash appears, all later names contain one, so every top-level file
    // comes first.
    EXPECT_TRUE(std::all_of(first_nested, names.end(), [](const std::string& n) { return n.find('/') != std::string::npos; }));
    EXPECT_THAT(log_.str(), HasSubstr("out_link"));

    const fs::path unpacked = tmp_ / "out/unpacked";
    const CommandResult extract = run_command("unzip -q '" + file.string() + "' -d '" + unpacked.string() + "'");
    ASSERT_EQ(extract.status, 0) << extract.output;
    EXPECT_EQ(content_of(unpacked / "naïve café.txt"), "accents");
    // EXPECT_TRUE on == keeps a failure from printing 700 KiB of bytes.
    EXPECT_TRUE(content_of(unpacked / "sub/deeper/nested.bin") == big);
    // A link to a file is stored as a regular file holding its target's content.
    EXPECT_TRUE(content_of(unpacked / "link_to_file") == big);
    EXPECT_EQ(content_of(unpacked / "link_up"), "inside the home, outside the tree");
    struct stat st {};
    ASSERT_EQ(::stat((unpacked / "sub/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST_F(ZipStreamTest, UnreadableEntriesFailBeforeTheFirstByte) {
    struct Case {
        const char* link;
        const char* target;
    };
    // A dangling link at the top, one in a subdirectory through a missing directory, and a link to
    // itself; each must make prepare throw naming the link.
    for (const Case& c : {Case{"broken", "missing"}, Case{"sub/broken", "../nope/x"}, Case{"loop", "loop"}}) {
        SCOPED_TRACE(c.link);
        fs::remove_all(h("dl"));
        write_file(h("dl/fine.txt"), "fine");
        fs::create_directories(h("dl/sub"));
        fs::create_symlink(c.target, h("dl") / c.link);
        try {
            ZipStream::prepare(*home_, h("dl"));
            ADD_FAILURE() << "prepare accepted the tree";
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.link));
        }
    }
}

TEST_F(ZipStreamTest, ArchiveDroppedPartWayLeavesNothingOpen) {
    write_file(h("dl/a.bin"), noise(512 * 1024));
    write_file(h("dl/b.bin"), noise(512 * 1024));
    const auto open_descriptors = [] {
        // Counts entries in /proc/self/fd; the iterator's own descriptor is included in every
        // count alike, so comparisons stay fair.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = open_descriptors();
    auto archive = ZipStream::prepare(*home_, h("dl"));
    // A 4 KiB request produces the first piece while a file is still open.
    ASSERT_TRUE(archive->next_piece(4096).has_value());
    EXPECT_GT(open_descriptors(), before);  // the file being read
    // Destroying the stream part-way through must close the file it was reading.
    archive.reset();
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ZipStreamTest, TreeWithoutFilesGivesAnEmptyArchive) {
    fs::create_directories(h("dl/a/b"));
    auto archive = ZipStream::prepare(*home_, h("dl"));
    // Directories are not recorded, so a tree with no files holds no entries.
    EXPECT_EQ(archive->entry_count(), 0u);
    const std::string bytes = content_of(write_archive(*archive, 1 << 20));
    ASSERT_EQ(bytes.size(), 22u);  // the end-of-central-directory record alone
    EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06", 4));
}

}  // namespace
}  // namespace tc::files
