// The log's layout when stderr is the systemd journal: no time stamp (the journal adds its
// own) and the level as a "<N>" priority on every line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/logging.hpp"

namespace tc::log {
namespace {

// Each test gets the log output routed into captured_ with the journal layout turned on. TearDown
// undoes both so that later tests log normally.
class JournalFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        redirect_output_for_testing(&captured_);
        use_journal_format_for_testing(true);
    }
    void TearDown() override {
        use_journal_format_for_testing(false);
        redirect_output_for_testing(nullptr);
    }

    std::ostringstream captured_;
};

TEST_F(JournalFormatTest, LevelsBecomePrioritiesWithoutTimeStamps) {
    auto logger = get("journal_format");
    logger->debug("bytes in");
    logger->info("Serving");
    logger->warn("Falling back");
    logger->error("Backup failed");
    logger->critical("Gone");
    // Levels map to syslog priorities: debug 7, info 6, warning 4, error 3, critical 2. The logger
    // name follows in brackets.
    EXPECT_EQ(captured_.str(),
              "<7>[journal_format] bytes in\n"
              "<6>[journal_format] Serving\n"
              "<4>[journal_format] Falling back\n"
              "<3>[journal_format] Backup failed\n"
              "<2>[journal_format] Gone\n");
}

TEST_F(JournalFormatTest, EveryLineOfAMessageKeepsItsPriorityAndSecretsStayMasked) {
    register_secret("journal-secret-value");
    get("journal_format")->error("first line\nsecond journal-secret-value line");
    // Continuation lines repeat the priority but not the logger name, and the registered secret is
    // replaced by *** on any line.
    EXPECT_EQ(captured_.str(), "<3>[journal_format] first line\n<3>second *** line\n");
}

// Builds the device:inode text that JOURNAL_STREAM carries, taken from the file actually open on
// fd.
std::string stream_id(int fd) {
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

TEST(JournalStream, RecognisedOnlyForTheVeryFileOpenOnTheDescriptor) {
    char path[] = "/tmp/journal-stream-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    char other_path[] = "/tmp/journal-stream-XXXXXX";
    const int other = ::mkstemp(other_path);
    ASSERT_GE(other, 0);
    const std::string id = stream_id(fd);
    const std::string device = id.substr(0, id.find(':'));

    EXPECT_TRUE(is_journal_stream(id, fd));
    // Near misses must all fail: another file, empty or separator-only text, a missing half, extra
    // leading or trailing characters, a third field and non-numeric parts.
    for (const std::string& value : {stream_id(other), std::string(), std::string(":"), device, device + ":",
                                     ":" + id.substr(id.find(':') + 1), id + "x", id + ":1", " " + id,
                                     std::string("a:b")}) {
        SCOPED_TRACE("JOURNAL_STREAM='" + value + "'");
        EXPECT_FALSE(is_journal_stream(value, fd));
    }
    // A matching value is rejected when there is no valid descriptor.
    EXPECT_FALSE(is_journal_stream(id, -1));
    ::close(fd);
    ::close(other);
    std::remove(path);
    std::remove(other_path);
}

}  // namespace
}  // namespace tc::log
