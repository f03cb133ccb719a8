#pragma once
// Small owners and checks around libgit2's C interface, for the backup repository's code.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <git2.h>

namespace tc::git2 {

// Sets the library up once per process: durable writes, and no user or system configuration
// (a user's identity, default branch or templates must not change what the backup does).
void ensure_initialised();

// Throws with `what` and libgit2's own text when `rc` is an error.
void check(int rc, std::string_view what);
// libgit2's text for the last error on this thread, or `fallback`.
std::string last_error_text(std::string_view fallback = "unknown libgit2 error");

std::string to_hex(const git_oid& id);

// Flushes these loose objects and the directories that name them to the disk (objects kept in
// a pack are left alone), so that a reference moved afterwards never names an object that a
// power cut could lose. Throws std::system_error when a flush fails.
void flush_loose_objects(git_repository* repo, std::initializer_list<const git_oid*> ids);

// Moves the branch HEAD names (HEAD itself when detached) from `parent` (null: not born yet)
// to the new commit `id`, with the reflog entry a commit leaves ("commit: <summary>",
// "commit (initial): <summary>") in the branch's and HEAD's logs. Fails (GIT_EMODIFIED) when
// the branch no longer stands at `parent`.
void advance_head(git_repository* repo, const git_oid& id, const git_oid* parent);

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const { Free(object); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using Repository = Owned<git_repository, git_repository_free>;
using Object = Owned<git_object, git_object_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Index = Owned<git_index, git_index_free>;
using Config = Owned<git_config, git_config_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Odb = Owned<git_odb, git_odb_free>;
using RevWalk = Owned<git_revwalk, git_revwalk_free>;
using TreeBuilder = Owned<git_treebuilder, git_treebuilder_free>;
using AnnotatedCommit = Owned<git_annotated_commit, git_annotated_commit_free>;

// A git_buf freed on scope exit.
struct Buffer {
    git_buf buf = GIT_BUF_INIT;
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { git_buf_dispose(&buf); }
    std::string text() const { return buf.ptr != nullptr ? std::string(buf.ptr, buf.size) : std::string(); }
};

}  // namespace tc::git2
