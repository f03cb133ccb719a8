/*
 * Supplies the file manager's logger, created once on first call, and turns paths into text safe
 * for one log line; LeftOutLines reports at destruction how many entries beyond its limit went
 * unlogged.
 */
#include "services/files/files_log.hpp"

#include "utils/logging.hpp"

namespace tc::files {

namespace {
constexpr std::size_t LOG_PATH_BYTES = 200;
}  // namespace

const std::shared_ptr<spdlog::logger>& files_log() {
    static const std::shared_ptr<spdlog::logger> logger = log::get("files");
    return logger;
}

std::string for_log(std::string_view path) {
    std::string shown;
    for (char c : path.substr(0, LOG_PATH_BYTES)) {
        const auto byte = static_cast<unsigned char>(c);
        // Only the first 200 bytes are scanned, so a cut may split a multi-byte character.
        shown.push_back(byte < 0x20 || byte == 0x7f ? '?' : c);
    }
    if (path.size() > LOG_PATH_BYTES) shown += "...";
    return shown;
}

LeftOutLines::~LeftOutLines() {
    if (count_ > MAX_LINES) {
        files_log()->warn("{} left out {} more entries, not logged one by one", operation_, count_ - MAX_LINES);
    }
}

}  // namespace tc::files
