#pragma once
// A temporary home per test, environment save/restore, and small readers for the
// files and the backup history that the store tests look at.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/config_manager/config_manager.hpp"
#include "services/config_manager/store_frame.hpp"
#include "services/config_manager/store_refusal.hpp"
#include "utils/child_process.hpp"
#include "utils/json_io.hpp"
#include "utils/logging.hpp"

namespace tc::testing {

namespace fs = std::filesystem;

// The refusal `work` throws; a failure of the test when it throws none.
template <class Work>
std::optional<StoreRefusal> refusal_of(Work&& work) {
    try {
        work();
    } catch (const StoreRefusal& refusal) {
        return refusal;
    }
    ADD_FAILURE() << "no refusal";
    return std::nullopt;
}

// The store with its protected seams opened for tests.
class TestStore : public ConfigManager {
public:
    TestStore(StoreConstants constants, std::optional<std::string> tarnwick_path = std::nullopt,
              std::optional<std::string> server_path = std::nullopt)
        : ConfigManager(std::move(constants), std::move(tarnwick_path), std::move(server_path)) {}

    // The lane side, called on the test's own thread while no lane is started.
    using ConfigManager::create_backup;
    using ConfigManager::delete_channel_config;
    using ConfigManager::force_rollback;
    using ConfigManager::get_commit_file;
    using ConfigManager::get_commit_list;
    using ConfigManager::jsonpath_rollback;
    using ConfigManager::jsonpath_set;
    using ConfigManager::on_lane;
    using ConfigManager::_rollback_to_previous_git_commit;
    using ConfigManager::restore_to_commit;
    using ConfigManager::restore_to_previous;
    using ConfigManager::rollback_from_server_config;
    using ConfigManager::set_channel_config;
    using ConfigManager::set_default_model;
    using ConfigManager::set_fallback_models;
    using ConfigManager::set_memory_search_model;
    using ConfigManager::smart_restore_to_previous;
    using ConfigManager::sync_backup_with_git;
    using ConfigManager::update_api_key;
    using ConfigManager::update_provider_models;

    template <class Edit>
    auto run_write_frame(const WriteOptions& options, Edit&& edit) {
        return StoreFrame(*this).write(options, std::forward<Edit>(edit));
    }
};

// Sets and unsets variables for one test and puts the old values back afterwards.
class EnvironmentGuard {
public:
    ~EnvironmentGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* value = std::getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() { log::redirect_output_for_testing(&lines_); }
    ~LogCapture() { log::redirect_output_for_testing(nullptr); }
    std::string text() const { return lines_.str(); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
    std::ostringstream lines_;
};

inline std::string read_bytes(const fs::path& path) { return json_io::read_text_file(path); }

inline void write_bytes(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline unsigned file_mode(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

inline std::string trim(const std::string& text) {
    const auto last = text.find_last_not_of(" \r\n");
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// Subjects of the backup history, newest first.
inline std::vector<std::string> commit_subjects(const std::string& repo) {
    const ProcessResult result = run_process({"git", "-C", repo, "log", "--format=%s"});
    std::vector<std::string> subjects;
    std::istringstream lines(result.stdout_text);
    for (std::string line; std::getline(lines, line);) subjects.push_back(line);
    return subjects;
}

inline std::string git_output(const std::string& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    return trim(run_process(argv).stdout_text);
}

// Every test gets its own home directory and a clean set of the store's variables.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tc-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = fs::path(pattern);
        env_.set("HOME", home_.string());
        for (const char* name : {"TARNWICK_CONFIG_PATH", "TARNWICK_CONF_BACKUP_DIR",
                                 "TARNWICK_CONSOLE_API_TOKEN", "VORQA_CODE_BASE_URL"}) {
            env_.unset(name);
        }
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // The environment's constants, with the default backup directory kept inside the test home.
    StoreConstants constants() const {
        StoreConstants values = StoreConstants::from_environment();
        values.default_backup_repo_dir = (home_ / "opt" / "tarnwick-conf-backup").string();
        return values;
    }

    std::unique_ptr<TestStore> make_store(std::optional<std::string> tarnwick_path = std::nullopt,
                                          std::optional<std::string> server_path = std::nullopt) {
        return std::make_unique<TestStore>(constants(), std::move(tarnwick_path), std::move(server_path));
    }

    fs::path tarnwick_file() const { return home_ / ".tarnwick" / "tarnwick.json"; }
    fs::path server_file() const { return home_ / ".tarnwick" / "server-config.json"; }

    // A backup repository that cannot be made ready: its ".git" is a file naming no repository.
    void break_backup_repository(const std::string& repo_dir) {
        std::error_code ec;
        fs::remove_all(fs::path(repo_dir) / ".git", ec);
        write_bytes(fs::path(repo_dir) / ".git", "gitdir: " + (home_ / "no-such-repository").string() + "\n");
    }

    // A PATH with no git or bash on it.
    void hide_git() {
        const fs::path empty_bin = home_ / "empty-bin";
        fs::create_directories(empty_bin);
        env_.set("PATH", empty_bin.string());
    }

    fs::path home_;
    EnvironmentGuard env_;
};

}  // namespace tc::testing
