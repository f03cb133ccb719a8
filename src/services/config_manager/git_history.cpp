// Running git for the backup repository: an argument vector, no shell, an environment
// that ignores the user's and the system's git configuration, and a time limit.
#include "services/config_manager/git_history.hpp"

#include <filesystem>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "services/config_manager/constants.hpp"
#include "services/config_manager/directories.hpp"
#include "utils/text.hpp"
#include "utils/timestamp.hpp"

namespace tc {

namespace fs = std::filesystem;

namespace {

ProcessOptions isolated_git_options(std::chrono::milliseconds timeout, const std::string& input) {
    ProcessOptions options;
    options.stdin_data = input;
    // A user's hooks path, signing or aliases must not change what the backup does.
    options.set_env = {
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_TERMINAL_PROMPT", "0"},
    };
    // Variables that would point git at another repository or override the committer.
    options.unset_env = {
        "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
        "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE",
        "GIT_CONFIG", "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",
        "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",
        "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_COMMITTER_DATE",
    };
    options.timeout = timeout;
    return options;
}

// Runs a whole git command line; a time-out always fails, a non-zero status when checked.
ProcessResult run_git_command(const std::vector<std::string>& argv, bool check, std::chrono::milliseconds timeout,
                              const std::string& input = {}) {
    const ProcessResult result = run_process(argv, isolated_git_options(timeout, input));
    if (result.timed_out) {
        const auto ms = timeout.count();
        throw std::runtime_error("Command '" + describe_command(argv) + "' timed out after " +
                                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                                 : std::to_string(ms) + " milliseconds"));
    }
    if (!check || result.exit_code == 0) return result;
    std::string text = "Command '" + describe_command(argv) + "' ";
    text += result.signal != 0 ? "died with signal " + std::to_string(result.signal)
                               : "returned non-zero exit status " + std::to_string(result.exit_code);
    if (const std::string detail = trim_whitespace(result.stderr_text); !detail.empty()) text += ": " + detail;
    throw std::runtime_error(text);
}

// Copies the live file's content, permission bits and modification time. The old copy is
// removed first so that a read-only mode taken over from the live file cannot block the next copy.
void copy_file_with_mode_and_time(const fs::path& from, const fs::path& to) {
    fs::remove(to);
    fs::copy_file(from, to);
    fs::permissions(to, fs::status(from).permissions());
    fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

GitHistory::GitHistory(std::string repo_dir, std::chrono::milliseconds git_timeout,
                       std::shared_ptr<spdlog::logger> log)
    : repo_dir_(std::move(repo_dir)),
      backup_file_path_((fs::path(repo_dir_) / BACKUP_FILE_NAME).string()),
      git_timeout_(git_timeout),
      log_(std::move(log)) {}

ProcessResult GitHistory::run_git(const std::vector<std::string>& args, bool check) const {
    return run_git_with_input(args, {}, check);
}

ProcessResult GitHistory::run_git_with_input(const std::vector<std::string>& args, const std::string& input,
                                             bool check) const {
    std::vector<std::string> argv{"git", "-C", repo_dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_git_command(argv, check, git_timeout_, input);
}

std::optional<std::string> GitHistory::head_commit() const {
    const ProcessResult result = run_git({"rev-parse", "HEAD"}, false);
    if (result.exit_code != 0) return std::nullopt;
    return trim_whitespace(result.stdout_text);
}

bool GitHistory::ensure_repository() {
    try {
        if (store_fs::create_directories(repo_dir_, BACKUP_DIR_MODE)) {
            log_->info("Created backup directory {}", repo_dir_);
        }
        if (!fs::is_directory(fs::path(repo_dir_) / ".git")) {
            const std::vector<std::string> init{"git", "init", repo_dir_};
            run_git_command(init, true, git_timeout_);
            log_->info("Created backup repository in {}", repo_dir_);
        }
        // Every time, so that an identity changed by someone else is put back.
        run_git({"config", "user.name", std::string(BACKUP_GIT_USER)});
        run_git({"config", "user.email", std::string(BACKUP_GIT_EMAIL)});
        return true;
    } catch (const std::exception& error) {
        log_->error("Failed to initialize config backup git repo: {}", error.what());
        return false;
    }
}

std::optional<std::string> GitHistory::backup_reference(const std::optional<std::string>& commit) const {
    std::error_code ec;
    if (!fs::exists(backup_file_path_, ec)) return std::nullopt;
    if (commit) return backup_file_path_ + "@" + *commit;
    return backup_file_path_;
}

GitHistory::CommitOutcome GitHistory::commit_copy(const std::string& live_file, BackupReason reason) {
    copy_file_with_mode_and_time(live_file, backup_file_path_);
    const std::string file_name(BACKUP_FILE_NAME);
    run_git({"add", file_name});
    const bool changed = run_git({"diff", "--cached", "--quiet", "--", file_name}, false).exit_code != 0;
    CommitOutcome outcome{false, head_commit()};
    if (changed) {
        const std::string message = "Backup tarnwick.json (" + std::string(backup_reason_text(reason)) + ") " +
                                    iso_local_timestamp(std::chrono::system_clock::now());
        run_git({"commit", "-m", message});
        outcome = {true, head_commit()};
    }
    return outcome;
}

}  // namespace tc
