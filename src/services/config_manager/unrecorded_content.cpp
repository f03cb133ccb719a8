#include "services/config_manager/unrecorded_content.hpp"

#include <chrono>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "services/config_manager/store_frame.hpp"
#include "utils/hashing.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"
#include "utils/timestamp.hpp"

namespace tc {

namespace fs = std::filesystem;

namespace {

// A ref name not taken yet: the second's stamp, with "-2", "-3"... for several in one second.
std::string free_ref_name(const GitHistory& git, const std::string& base) {
    std::string name = base;
    for (int n = 2; git.run_git({"rev-parse", "--verify", "--quiet", name}, false).exit_code == 0; ++n) {
        name = base + "-" + std::to_string(n);
    }
    return name;
}

}  // namespace

std::optional<std::string> keep_unrecorded_content_unlocked(StoreFrame& frame, const std::string& live_file) {
    std::error_code ec;
    if (!fs::is_regular_file(live_file, ec)) return std::nullopt;
    if (frame.last_observed_config_hash_unlocked() == sha256_file_hex(live_file)) return std::nullopt;

    const GitHistory& git = frame.history_unlocked();
    const std::string file_name(BACKUP_FILE_NAME);
    // git reads the file itself (through a symbolic link too); no filter may change its bytes.
    const std::string blob = trim_whitespace(git.run_git({"hash-object", "-w", "--no-filters", "--", live_file}).stdout_text);
    const std::string tree =
        trim_whitespace(git.run_git_with_input({"mktree"}, "100644 blob " + blob + "\t" + file_name + "\n").stdout_text);

    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> commit_tree{"commit-tree", "-m",
                                         "Unrecorded tarnwick.json kept before overwriting it " + iso_local_timestamp(now)};
    if (const auto head = git.head_commit()) {
        commit_tree.push_back("-p");
        commit_tree.push_back(*head);
    }
    commit_tree.push_back(tree);
    const std::string commit = trim_whitespace(git.run_git(commit_tree).stdout_text);

    const std::string ref = free_ref_name(git, UNRECORDED_REF_PREFIX + compact_local_timestamp(now));
    git.run_git({"update-ref", ref, commit});
    log::get("config_manager")
        ->warn("The live configuration was not in the backup history; kept it as {} before overwriting it", ref);
    return ref;
}

}  // namespace tc
