#pragma once
// The file manager's one tree: the home root. Turns the path texts of requests into
// absolute paths inside it (refusing everything outside with 403), decides which paths
// are protected from changes, and opens what those checks approved without a window in
// which a link swapped in could lead elsewhere.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/unique_fd.hpp"

namespace tc::files {

inline constexpr std::array<std::string_view, 4> PROTECTED_DIRS{".nvm", ".npm", ".npm-global", ".node-gyp"};
inline constexpr std::array<std::string_view, 5> PROTECTED_FILES{".npmrc", ".nvmrc", ".zshrc", ".bashrc", ".profile"};
inline constexpr std::array<std::string_view, 1> PROTECTED_SYMLINKS{"workspace"};
// The largest directory sent as an archive.
inline constexpr std::uint64_t MAX_DOWNLOAD_SIZE = 52428800;

inline constexpr std::string_view OUTSIDE_HOME_DETAIL = "Access denied: path outside allowed directory";

class HomeRoot {
public:
    // `home` with every link in it resolved (BASE_DIR); its descriptor stays open for the
    // life of the object. Throws std::system_error when it cannot be opened.
    explicit HomeRoot(const std::filesystem::path& home);

    // The process's home root, fixed on first use (at program start): $HOME, or the user
    // database's home directory.
    static const HomeRoot& instance();

    const std::filesystem::path& base() const { return base_; }

    // Equal to the base, or below it by whole components.
    bool contains(const std::filesystem::path& absolute) const;
    // The path relative to the base, components joined by "/"; "." for the base itself.
    // Only for paths that contains() accepts.
    std::string relative(const std::filesystem::path& absolute) const;

    // Every link followed and "."/".." removed in order; missing components kept as
    // written. Throws http::HttpError 403 OUTSIDE_HOME_DETAIL when the result is outside.
    std::filesystem::path resolve_path(std::string_view text) const;
    // The same, except that the last component is kept as it is (not followed).
    std::filesystem::path resolve_path_preserve_symlink(std::string_view text) const;

    bool is_protected_path(const std::filesystem::path& absolute) const;
    bool is_symlink_protected(const std::filesystem::path& absolute) const;

    // Opens a path that one of the resolutions returned, walking from the home root's
    // descriptor one component at a time without following any link: a link swapped in
    // after the check makes the open fail (ELOOP or ENOTDIR) instead of leading elsewhere.
    // The resolutions give paths without links, except the last component of the form
    // that keeps it: with O_PATH | O_NOFOLLOW that opens as the link itself; any other
    // open of a link fails with ELOOP. O_NOFOLLOW and O_CLOEXEC are always added. The base
    // itself opens as the base. Throws std::system_error with the system's error.
    UniqueFd open(const std::filesystem::path& absolute, int flags, mode_t mode = 0) const;
    // The directory that holds `absolute` (O_PATH), opened the same way; the caller acts on
    // absolute.filename() relative to it with the *at calls. Not for the base itself.
    UniqueFd open_parent(const std::filesystem::path& absolute) const;

private:
    std::filesystem::path resolve_whole(const std::filesystem::path& candidate) const;
    std::filesystem::path candidate_of(std::string_view text) const;

    std::filesystem::path base_;
    UniqueFd base_fd_;
};

// The text of a request path with the "~" forms taken off: "~" gives "", "~/rest" gives
// "rest"; anything else is returned unchanged.
std::string_view strip_home_prefix(std::string_view text);

}  // namespace tc::files
