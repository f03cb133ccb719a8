#pragma once
// The file manager's logger, and paths made fit for its lines.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tc::files {

const std::shared_ptr<spdlog::logger>& files_log();

// A path for a log line: clipped, control characters shown as "?" so that a file name
// cannot forge a line of its own.
std::string for_log(std::string_view path);

}  // namespace tc::files
