// Running git for the backup repository: an argument vector, no shell, an environment
// that ignores the user's and the system's git configuration, and a time limit.
#include <stdexcept>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/text.hpp"

namespace tc {

namespace {

ProcessOptions isolated_git_options(std::chrono::milliseconds timeout) {
    ProcessOptions options;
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

void throw_if_failed(const std::vector<std::string>& argv, const ProcessResult& result, bool check,
                     std::chrono::milliseconds timeout) {
    if (result.timed_out) {
        const auto ms = timeout.count();
        throw std::runtime_error("Command '" + describe_command(argv) + "' timed out after " +
                                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                                                 : std::to_string(ms) + " milliseconds"));
    }
    if (!check || result.exit_code == 0) return;
    std::string text = "Command '" + describe_command(argv) + "' ";
    text += result.signal != 0 ? "died with signal " + std::to_string(result.signal)
                               : "returned non-zero exit status " + std::to_string(result.exit_code);
    if (const std::string detail = trim_whitespace(result.stderr_text); !detail.empty()) text += ": " + detail;
    throw std::runtime_error(text);
}

}  // namespace

ProcessResult ConfigManager::run_git_program(const std::vector<std::string>& argv) const {
    const ProcessResult result = run_process(argv, isolated_git_options(constants_.git_timeout));
    throw_if_failed(argv, result, true, constants_.git_timeout);
    return result;
}

ProcessResult ConfigManager::run_git_unlocked(const std::vector<std::string>& args, bool check) const {
    std::vector<std::string> argv{"git", "-C", backup_repo_dir_};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = run_process(argv, isolated_git_options(constants_.git_timeout));
    // A command that ran out of time failed, whether or not the caller checks the status.
    throw_if_failed(argv, result, check, constants_.git_timeout);
    return result;
}

}  // namespace tc
