// Running git for the backup repository: an argument vector, no shell, an environment
// that ignores the user's and the system's git configuration, and a time limit.
#include "services/config_manager/git_history.hpp"

#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <string_view>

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

namespace {

// One line of git's standard input per name: a line feed inside one would start another.
std::string batch_input(const std::vector<std::string>& names) {
    std::string input;
    for (const std::string& name : names) {
        if (name.find('\n') != std::string::npos) throw std::invalid_argument("object name with a line feed");
        input += name;
        input += '\n';
    }
    return input;
}

// "<id> <type> <size>"; anything else ("<name> missing", "<name> ambiguous") names nothing.
std::optional<GitHistory::ObjectInfo> parse_object_line(std::string_view line) {
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return std::nullopt;
    GitHistory::ObjectInfo info{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1))};
    const std::string_view size = line.substr(second + 1);
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), info.size);
    if (size.empty() || error != std::errc() || end != size.data() + size.size()) return std::nullopt;
    return info;
}

}  // namespace

std::vector<std::optional<GitHistory::ObjectInfo>> GitHistory::describe_objects(
    const std::vector<std::string>& names) const {
    std::vector<std::optional<ObjectInfo>> objects;
    if (names.empty()) return objects;
    const ProcessResult listed = run_git_with_input({"cat-file", "--batch-check"}, batch_input(names));
    std::string_view rest = listed.stdout_text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) throw std::runtime_error("git cat-file --batch-check answered too few lines");
        objects.push_back(parse_object_line(rest.substr(0, end)));
        rest.remove_prefix(end + 1);
    }
    return objects;
}

std::vector<std::string> GitHistory::read_blobs(const std::vector<std::string>& ids) const {
    std::vector<std::string> contents;
    if (ids.empty()) return contents;
    const ProcessResult read = run_git_with_input({"cat-file", "--batch"}, batch_input(ids));
    const std::string& out = read.stdout_text;
    std::size_t at = 0;
    for (const std::string& id : ids) {
        const auto end = out.find('\n', at);
        if (end == std::string::npos) throw std::runtime_error("git cat-file --batch answered too little");
        const auto info = parse_object_line(std::string_view(out).substr(at, end - at));
        if (!info || info->type != "blob") throw std::runtime_error("no blob " + id + " in the backup repository");
        at = end + 1;
        if (out.size() - at < info->size + 1) throw std::runtime_error("git cat-file --batch answered too little");
        contents.push_back(out.substr(at, info->size));
        at += info->size + 1;  // the content, then a line feed
    }
    return contents;
}

std::optional<std::string> GitHistory::blob_id_of_file(const std::string& path) const {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);  // git runs in the repository's directory
    if (ec) return std::nullopt;
    // The bytes as they are: the backup's copies are added without any filter either (no
    // attributes, no user or system settings).
    const ProcessResult hashed = run_git({"hash-object", "--no-filters", "--", absolute.string()}, false);
    if (hashed.exit_code != 0) return std::nullopt;
    return trim_whitespace(hashed.stdout_text);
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
