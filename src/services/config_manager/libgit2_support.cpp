#include "services/config_manager/libgit2_support.hpp"

#include <mutex>
#include <stdexcept>

namespace tc::git2 {

void ensure_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        git_libgit2_init();
        // Objects and references reach the disk before a reference names them.
        git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
        for (const int level : {GIT_CONFIG_LEVEL_PROGRAMDATA, GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                                GIT_CONFIG_LEVEL_GLOBAL}) {
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        }
    });
}

std::string last_error_text(std::string_view fallback) {
    const git_error* error = git_error_last();
    if (error == nullptr || error->message == nullptr || *error->message == '\0') return std::string(fallback);
    return error->message;
}

void check(int rc, std::string_view what) {
    if (rc >= 0) return;
    throw std::runtime_error(std::string(what) + ": " + last_error_text());
}

std::string to_hex(const git_oid& id) {
    char text[GIT_OID_HEXSZ + 1];
    git_oid_tostr(text, sizeof text, &id);
    return text;
}

}  // namespace tc::git2
