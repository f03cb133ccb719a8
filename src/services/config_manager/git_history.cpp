// The backup repository through libgit2: init with git's own defaults, the committer identity
// kept in the repository's configuration, staging and committing the copy, the hard reset of the
// rollback and the side refs. Every change is framed by a GitChangeMarker.
#include "services/config_manager/git_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "services/config_manager/constants.hpp"
#include "services/config_manager/directories.hpp"
#include "services/config_manager/git_change_marker.hpp"
#include "services/config_manager/libgit2_support.hpp"
#include "utils/hashing.hpp"
#include "utils/timestamp.hpp"

namespace tc {

namespace fs = std::filesystem;

struct GitHistory::Staged {
    std::string sha256;  // of the bytes
    git_oid id;
};

struct GitHistory::Open {
    git2::Repository repo;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

struct FileWithStatus {
    std::string bytes;
    struct stat status {};
};

// The file's bytes and status from one open (through a symbolic link when `follow_links`), or
// null when it is missing, or is a link not followed. Something else than a regular file is
// refused without waiting on it (a pipe would hold the store until somebody wrote to it).
std::optional<FileWithStatus> read_with_status(const std::string& path, bool follow_links) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT || errno == ELOOP) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    FileWithStatus file;
    try {
        if (::fstat(fd, &file.status) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path);
        if (!S_ISREG(file.status.st_mode)) throw std::runtime_error(path + " is not a regular file");
        // One byte more than the stat said, so that the read that finds the end needs no growth.
        file.bytes.resize(static_cast<std::size_t>(file.status.st_size) + 1);
        std::size_t got = 0;
        while (true) {
            if (got == file.bytes.size()) file.bytes.resize(got * 2);  // grown since the stat
            const ssize_t n = ::read(fd, file.bytes.data() + got, file.bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path);
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        file.bytes.resize(got);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return file;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The copy already holds the live file's bytes, permission bits and modification time.
bool copy_is_current(const FileWithStatus& live, const std::optional<FileWithStatus>& copy) {
    return copy && (copy->status.st_mode & 07777) == (live.status.st_mode & 07777) &&
           same_time(copy->status.st_mtim, live.status.st_mtim) && copy->bytes == live.bytes;
}

// Writes the live file's content, permission bits and modification time over the copy, in place
// when it can (a new file costs more than the write on some file systems). A read-only mode taken
// over from the live file cannot block it: such a copy is replaced.
void write_copy(const FileWithStatus& live, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        std::error_code ignored;
        fs::remove(path, ignored);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path);
    }
    const auto fail = [&](const char* what) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), std::string(what) + " " + path);
    };
    for (std::size_t done = 0; done < live.bytes.size();) {
        const ssize_t n = ::write(fd, live.bytes.data() + done, live.bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write");
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, live.status.st_mode & 07777) != 0) fail("chmod");
    const timespec times[2] = {{0, UTIME_OMIT}, live.status.st_mtim};
    if (::futimens(fd, times) != 0) fail("set the time of");
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "write " + path);
}

// The mode libgit2 stages for a regular file when the repository trusts executable bits.
std::uint32_t staged_mode_of(const struct stat& status) {
    return (status.st_mode & S_IXUSR) != 0 ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

std::optional<git_oid> head_id(git_repository* repo) {
    git_oid id;
    if (git_reference_name_to_id(&id, repo, "HEAD") != 0) return std::nullopt;
    return id;
}

git2::Commit lookup_commit(git_repository* repo, const git_oid& id) {
    git_commit* commit = nullptr;
    git2::check(git_commit_lookup(&commit, repo, &id), "read commit " + git2::to_hex(id));
    return git2::Commit(commit);
}

git2::Signature backup_signature() {
    git_signature* signature = nullptr;
    const std::string name(BACKUP_GIT_USER);
    const std::string email(BACKUP_GIT_EMAIL);
    git2::check(git_signature_now(&signature, name.c_str(), email.c_str()), "committer identity");
    return git2::Signature(signature);
}

// The file's entry in the index differs from HEAD's (id or mode), as "diff --cached" sees it.
bool staged_differs(git_repository* repo, git_index* index, const std::optional<git_oid>& head) {
    const std::string name(BACKUP_FILE_NAME);
    const git_index_entry* staged = git_index_get_bypath(index, name.c_str(), 0);
    const git_tree_entry* committed = nullptr;
    git2::Tree tree;
    if (head) {
        const git2::Commit commit = lookup_commit(repo, *head);
        git_tree* raw = nullptr;
        git2::check(git_commit_tree(&raw, commit.get()), "read HEAD's tree");
        tree.reset(raw);
        committed = git_tree_entry_byname(tree.get(), name.c_str());
    }
    if (staged == nullptr || committed == nullptr) return (staged == nullptr) != (committed == nullptr);
    return !git_oid_equal(&staged->id, git_tree_entry_id(committed)) ||
           staged->mode != static_cast<std::uint32_t>(git_tree_entry_filemode(committed));
}

// The configuration value, or empty when it is not set.
std::string config_text(git_config* config, const char* name) {
    git2::Buffer value;
    if (git_config_get_string_buf(&value.buf, config, name) != 0) return {};
    return value.text();
}

}  // namespace

GitHistory::GitHistory(std::string repo_dir, std::shared_ptr<spdlog::logger> log)
    : repo_dir_(std::move(repo_dir)),
      backup_file_path_((fs::path(repo_dir_) / BACKUP_FILE_NAME).string()),
      log_(std::move(log)) {
    git2::ensure_initialised();
}

GitHistory::~GitHistory() = default;

void GitHistory::forget_repository() const { open_.reset(); }

git_repository* GitHistory::repository() const {
    const std::string git_dir = (fs::path(repo_dir_) / ".git").string();
    struct stat st {};
    if (::stat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        forget_repository();
        throw std::runtime_error("no backup repository in " + repo_dir_);
    }
    // A .git directory replaced behind the server's back is a new repository.
    if (open_ && open_->device == st.st_dev && open_->inode == st.st_ino) return open_->repo.get();
    forget_repository();
    git_repository* repo = nullptr;
    git2::check(git_repository_open_ext(&repo, repo_dir_.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
                "open the backup repository " + repo_dir_);
    open_ = std::make_unique<Open>(Open{git2::Repository(repo), st.st_dev, st.st_ino});
    return repo;
}

bool GitHistory::ensure_repository() {
    try {
        if (store_fs::create_directories(repo_dir_, BACKUP_DIR_MODE)) {
            log_->info("Created backup directory {}", repo_dir_);
        }
        const fs::path git_dir = fs::path(repo_dir_) / ".git";
        if (!fs::is_directory(git_dir)) {
            forget_repository();
            // git's own defaults: its template directory, the branch name it gives a new repository.
            git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
            options.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
            git_repository* created = nullptr;
            git2::check(git_repository_init_ext(&created, repo_dir_.c_str(), &options),
                        "create the backup repository in " + repo_dir_);
            git_repository_free(created);
            log_->info("Created backup repository in {}", repo_dir_);
        }
        git_repository* repo = repository();
        // Every time, so that an identity changed by someone else is put back.
        git_config* raw = nullptr;
        git2::check(git_repository_config(&raw, repo), "read the repository's configuration");
        const git2::Config config(raw);
        const std::string name(BACKUP_GIT_USER);
        const std::string email(BACKUP_GIT_EMAIL);
        if (config_text(config.get(), "user.name") != name || config_text(config.get(), "user.email") != email) {
            GitChangeMarker marker(git_dir, *log_);
            git2::check(git_config_set_string(config.get(), "user.name", name.c_str()), "set user.name");
            git2::check(git_config_set_string(config.get(), "user.email", email.c_str()), "set user.email");
        }
        return true;
    } catch (const std::exception& error) {
        log_->error("Failed to initialize config backup git repo: {}", error.what());
        return false;
    }
}

std::optional<std::string> GitHistory::head_commit() const {
    try {
        const auto id = head_id(repository());
        if (!id) return std::nullopt;
        return git2::to_hex(*id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> GitHistory::backup_reference(const std::optional<std::string>& commit) const {
    std::error_code ec;
    if (!fs::exists(backup_file_path_, ec)) return std::nullopt;
    if (commit) return backup_file_path_ + "@" + *commit;
    return backup_file_path_;
}

GitHistory::CommitOutcome GitHistory::commit_copy(const std::string& live_file, BackupReason reason) {
    const std::optional<FileWithStatus> live = read_with_status(live_file, true);
    if (!live) throw std::runtime_error("cannot open " + live_file);
    std::optional<FileWithStatus> copy;
    try {
        copy = read_with_status(backup_file_path_, false);
    } catch (const std::exception&) {
        // Unreadable, or not a regular file: replaced below.
    }
    const bool copy_was_current = copy_is_current(*live, copy);
    if (!copy_was_current) write_copy(*live, backup_file_path_);
    git_repository* repo = repository();
    const std::string file_name(BACKUP_FILE_NAME);

    git_index* raw_index = nullptr;
    git2::check(git_repository_index(&raw_index, repo), "open the index");
    const git2::Index index(raw_index);
    // Always from the disk: a change the last call could not write must not linger in memory.
    git2::check(git_index_read(index.get(), 1), "read the index");
    const git_index_entry* staged = git_index_get_bypath(index.get(), file_name.c_str(), 0);

    const std::string copied_sha256 = sha256_hex(live->bytes);

    // Most synchronisations before a write find the copy as it was: when its content (as staging
    // would store it) and mode are what the index holds, staging would write nothing new, so
    // neither the object nor the index is written again. Bytes this process staged itself need
    // no hashing to know their id.
    if (staged != nullptr && staged->mode == staged_mode_of(live->status)) {
        const bool known = copy_was_current && last_staged_ && git_oid_equal(&last_staged_->id, &staged->id) &&
                           last_staged_->sha256 == copied_sha256;
        git_oid current;
        if (known ||
            (git_repository_hashfile(&current, repo, backup_file_path_.c_str(), GIT_OBJECT_BLOB, nullptr) == 0 &&
             git_oid_equal(&current, &staged->id))) {
            const std::optional<git_oid> head = head_id(repo);
            if (!staged_differs(repo, index.get(), head)) {
                return {false, head ? std::optional(git2::to_hex(*head)) : std::nullopt, copied_sha256};
            }
        }
    }
    last_staged_.reset();

    GitChangeMarker marker(fs::path(repo_dir_) / ".git", *log_);
    const std::optional<std::pair<git_oid, std::uint32_t>> before =
        staged != nullptr ? std::optional(std::pair(staged->id, staged->mode)) : std::nullopt;
    git2::check(git_index_add_bypath(index.get(), file_name.c_str()), "add " + file_name);
    staged = git_index_get_bypath(index.get(), file_name.c_str(), 0);
    if (staged == nullptr) throw std::runtime_error("add " + file_name + ": not in the index afterwards");
    const git_oid blob_id = staged->id;
    last_staged_ = std::make_unique<Staged>(Staged{copied_sha256, blob_id});
    // The same content and mode staged again changes nothing git reads from the index (only
    // the file's times there): the index write is left out.
    const bool same_entry = before && git_oid_equal(&before->first, &staged->id) && before->second == staged->mode;
    if (const int rc = same_entry ? 0 : git_index_write(index.get()); rc == GIT_ELOCKED) {
        // Said as git says it, so that an operator knows which file to look at.
        throw std::runtime_error("Unable to create '" + (fs::path(repo_dir_) / ".git" / "index.lock").string() +
                                 "': File exists. Another git process seems to be running in this repository, "
                                 "or one was stopped in the middle; if none is running, remove the file");
    } else {
        git2::check(rc, "write the index");
    }

    const std::optional<git_oid> head = head_id(repo);
    CommitOutcome outcome{false, head ? std::optional(git2::to_hex(*head)) : std::nullopt, copied_sha256};
    if (!staged_differs(repo, index.get(), head)) return outcome;

    git_oid tree_id;
    git2::check(git_index_write_tree(&tree_id, index.get()), "write the tree");
    git_tree* raw_tree = nullptr;
    git2::check(git_tree_lookup(&raw_tree, repo, &tree_id), "read the tree");
    const git2::Tree tree(raw_tree);

    const std::string message = "Backup tarnwick.json (" + std::string(backup_reason_text(reason)) + ") " +
                                iso_local_timestamp(std::chrono::system_clock::now());
    git2::Buffer cleaned;  // as "commit -m" stores it: white space tidied, one final line feed
    git2::check(git_message_prettify(&cleaned.buf, message.c_str(), 0, '#'), "commit message");
    const git2::Signature signature = backup_signature();
    git2::Commit parent;
    if (head) parent = lookup_commit(repo, *head);
    const git_commit* parents[] = {parent.get()};
    git_oid created;
    git2::check(git_commit_create(&created, repo, nullptr, signature.get(), signature.get(), nullptr,
                                  cleaned.text().c_str(), tree.get(), head ? 1 : 0, parents),
                "commit");
    git2::flush_loose_objects(repo, {&blob_id, &tree_id, &created});
    git2::advance_head(repo, created, head ? &*head : nullptr);
    return {true, git2::to_hex(created), copied_sha256};
}

void GitHistory::reset_hard(const std::string& revision) {
    git_repository* repo = repository();
    GitChangeMarker marker(fs::path(repo_dir_) / ".git", *log_);
    git_annotated_commit* raw = nullptr;
    git2::check(git_annotated_commit_from_revspec(&raw, repo, revision.c_str()), "resolve " + revision);
    const git2::AnnotatedCommit target(raw);
    const std::optional<git_oid> before = head_id(repo);
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    git2::check(git_reset_from_annotated(repo, target.get(), GIT_RESET_HARD, &checkout), "reset --hard " + revision);
    // The git program notes where HEAD was, for an operator's "reset ORIG_HEAD".
    if (before) {
        git_reference* noted = nullptr;
        if (git_reference_create(&noted, repo, "ORIG_HEAD", &*before, 1, nullptr) == 0) git_reference_free(noted);
    }
}

std::string GitHistory::commit_to_side_ref(const std::string& file, const std::string& ref_base,
                                           const std::string& message) {
    git_repository* repo = repository();
    GitChangeMarker marker(fs::path(repo_dir_) / ".git", *log_);
    // The bytes as they are (through a symbolic link too): no filter may change them.
    const std::optional<FileWithStatus> read = read_with_status(file, true);
    if (!read) throw std::runtime_error("cannot open " + file);
    const std::string& bytes = read->bytes;
    git_oid blob;
    git2::check(git_blob_create_from_buffer(&blob, repo, bytes.data(), bytes.size()), "store " + file);

    git_treebuilder* raw_builder = nullptr;
    git2::check(git_treebuilder_new(&raw_builder, repo, nullptr), "build a tree");
    const git2::TreeBuilder builder(raw_builder);
    const std::string file_name(BACKUP_FILE_NAME);
    git2::check(git_treebuilder_insert(nullptr, builder.get(), file_name.c_str(), &blob, GIT_FILEMODE_BLOB),
                "build a tree");
    git_oid tree_id;
    git2::check(git_treebuilder_write(&tree_id, builder.get()), "write a tree");
    git_tree* raw_tree = nullptr;
    git2::check(git_tree_lookup(&raw_tree, repo, &tree_id), "read a tree");
    const git2::Tree tree(raw_tree);

    const std::optional<git_oid> head = head_id(repo);
    git2::Commit parent;
    if (head) parent = lookup_commit(repo, *head);
    const git_commit* parents[] = {parent.get()};
    const git2::Signature signature = backup_signature();
    const std::string text = message.empty() || message.back() != '\n' ? message + "\n" : message;
    git_oid commit;
    git2::check(git_commit_create(&commit, repo, nullptr, signature.get(), signature.get(), nullptr, text.c_str(),
                                  tree.get(), head ? 1 : 0, parents),
                "commit the unrecorded content");
    git2::flush_loose_objects(repo, {&blob, &tree_id, &commit});

    // A ref name not taken yet: "-2", "-3"... for several in one second.
    std::string name = ref_base;
    for (int n = 2;; ++n) {
        git_reference* existing = nullptr;
        if (git_reference_lookup(&existing, repo, name.c_str()) != 0) break;
        git_reference_free(existing);
        name = ref_base + "-" + std::to_string(n);
    }
    git_reference* created = nullptr;
    git2::check(git_reference_create(&created, repo, name.c_str(), &commit, 0, nullptr), "create " + name);
    git_reference_free(created);
    return name;
}

}  // namespace tc
