#pragma once
// The file manager's logger, and paths made fit for its lines.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tc::files {

const std::shared_ptr<spdlog::logger>& files_log();

// A path for a log line: clipped, control characters shown as "?" so that a file name
// cannot forge a line of its own.
std::string for_log(std::string_view path);

// Bounds the lines one operation (a copy, an archive) writes about entries it leaves out:
// the first few are logged one by one, the rest are counted and told in one line at the end,
// so a tree of a million odd links cannot flood the log.
class LeftOutLines {
public:
    explicit LeftOutLines(const char* operation) : operation_(operation) {}
    ~LeftOutLines();
    LeftOutLines(const LeftOutLines&) = delete;
    LeftOutLines& operator=(const LeftOutLines&) = delete;

    // Whether this entry's line may be written.
    bool admit() { return ++count_ <= MAX_LINES; }

private:
    static constexpr std::size_t MAX_LINES = 20;
    const char* operation_;
    std::size_t count_ = 0;
};

}  // namespace tc::files
