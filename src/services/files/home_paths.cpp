/*
 * Resolves the path texts of requests against one home directory and opens the results relative to
 * its descriptor. A text passes through candidate_of (the "~" forms, absolute or relative to the
 * base), then resolve_components walks it with lstat and readlink, and contains decides textually
 * whether the result lies under base_, throwing HttpError 403 if not. The protection checks
 * compare the path relative to base_ with the fixed name lists. open and open_parent split that
 * relative path again and walk it from base_fd_ with O_NOFOLLOW, so they expect a path a
 * resolution has already accepted.
 */
#include "services/files/home_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "http/message.hpp"
#include "utils/home.hpp"

namespace tc::files {

namespace fs = std::filesystem;

namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int MAX_LINKS_FOLLOWED = 40;

[[noreturn]] void throw_errno(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// Splits on "/" and drops empty pieces: "/a//b/" gives {"a","b"}, while "" and "/" give none; "."
// and ".." are kept for the caller. The loop runs up to start == size so a last piece without a
// trailing slash is taken.
std::vector<std::string> split_components(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The inverse for absolute paths: no parts gives "/", {"a","b"} gives "/a/b".
std::string join_absolute(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

// Starts at 256 bytes and doubles while readlink fills the whole buffer, since a full buffer may
// hold a cut target; gives none on error or once a buffer of four times PATH_MAX is still full.
std::optional<std::string> read_link(const std::string& path) {
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (buffer.size() >= PATH_MAX * 4) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// Follows every link and removes "." and ".." in the order the system would walk them;
// components that do not exist (or cannot be examined) stay as written. A chain of links
// longer than the kernel would follow stops being followed there, and the rest is still
// walked, so no ".." ever survives into the result; `unfollowed` is then set, since links
// after that point stay in the result as they are.
std::string resolve_components(std::string_view absolute, bool* unfollowed = nullptr) {
    std::vector<std::string> pending = split_components(absolute);
    // Reversed so that back() is the next component; a link's target is pushed in reverse too, so
    // it is walked before whatever followed the link.
    std::reverse(pending.begin(), pending.end());
    std::vector<std::string> done;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // ".." at the root stays at the root, as the system treats it.
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(std::move(part));
        const std::string here = join_absolute(done);
        struct stat st {};
        // Each prefix is checked as it is built, so a link in the middle is followed before later
        // components are looked at.
        if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (links >= MAX_LINKS_FOLLOWED) {
            if (unfollowed != nullptr) *unfollowed = true;
            continue;
        }
        std::optional<std::string> target = read_link(here);
        // An unreadable or empty link stays in the result as a plain component.
        if (!target || target->empty()) continue;
        ++links;
        // The link is replaced by its target: a relative one is walked from the link's directory,
        // an absolute one from the root. Example: /h/l pointing to ../x leaves {h}, ".." leaves
        // {}, then x gives /x.
        done.pop_back();
        if (target->front() == '/') done.clear();
        std::vector<std::string> target_parts = split_components(*target);
        for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) pending.push_back(std::move(*it));
    }
    return join_absolute(done);
}

[[noreturn]] void refuse_outside() { throw http::HttpError(403, std::string(OUTSIDE_HOME_DETAIL)); }

bool is_protected_file_name(std::string_view name) {
    for (std::string_view protected_name : PROTECTED_FILES) {
        if (name == protected_name) return true;
    }
    return false;
}

bool is_link(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::string_view strip_home_prefix(std::string_view text) {
    if (text == "~") return {};
    if (text.starts_with("~/")) return text.substr(2);
    return text;
}

HomeRoot::HomeRoot(const fs::path& home) {
    // A relative home is made absolute against the current directory first; base_ is then the
    // resolved form that contains() compares resolved paths with.
    const std::string lexical = home.is_absolute() ? home.string() : fs::absolute(home).string();
    base_ = resolve_components(lexical);
    base_fd_.reset(::open(base_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd_) throw_errno("cannot open the home directory " + base_.string(), errno);
}

const HomeRoot& HomeRoot::instance() {
    // Built on the first call; if construction throws, the next call tries again, as C++ does for
    // static locals.
    static const HomeRoot home(home_directory());
    return home;
}

bool HomeRoot::contains(const fs::path& absolute) const {
    const std::string& base = base_.native();
    const std::string& path = absolute.native();
    // Textual only, on resolved paths: with base "/home/u", "/home/u" and "/home/u/a" pass,
    // "/home/user" fails on the character after the prefix. A base of "/" takes any absolute path.
    if (base == "/") return !path.empty() && path.front() == '/';
    if (!path.starts_with(base)) return false;
    return path.size() == base.size() || path[base.size()] == '/';
}

std::string HomeRoot::relative(const fs::path& absolute) const {
    const std::string& base = base_.native();
    const std::string& path = absolute.native();
    // Anything no longer than the base gives "."; with base "/home/u", "/home/u/a/b" gives "a/b",
    // the separator after the base skipped.
    if (path.size() <= base.size()) return ".";
    return path.substr(base == "/" ? 1 : base.size() + 1);
}

fs::path HomeRoot::candidate_of(std::string_view text) const {
    // A null byte would end the path early at the system calls, so it is refused before any
    // lookup.
    if (text.find('\0') != std::string_view::npos) throw std::invalid_argument("embedded null byte");
    text = strip_home_prefix(text);
    // An absolute text is taken as written; whether it is inside is decided only after resolution.
    if (!text.empty() && text.front() == '/') return fs::path(std::string(text));
    if (text.empty()) return base_;
    return fs::path(base_.native() + "/" + std::string(text));
}

fs::path HomeRoot::resolve_whole(const fs::path& candidate) const {
    bool unfollowed = false;
    fs::path resolved = resolve_components(candidate.native(), &unfollowed);
    // Links left unfollowed (after a loop used up the budget) are followed afresh by anything
    // that walks the path later: where that walk leads must be inside too, or a link to "/"
    // after a loop would pass. The longest part that exists is what the system can walk.
    if (unfollowed && contains(resolved)) {
        // Climbs from the result until realpath succeeds: for /h/a/missing, /h/a is checked.
        // Reaching "/" without success ends the check without a refusal.
        for (fs::path part = resolved;; part = part.parent_path()) {
            char real[PATH_MAX];
            if (::realpath(part.c_str(), real) != nullptr) {
                if (!contains(fs::path(real))) refuse_outside();
                break;
            }
            if (part == part.parent_path()) break;
        }
    }
    return resolved;
}

fs::path HomeRoot::resolve_path(std::string_view text) const {
    fs::path resolved = resolve_whole(candidate_of(text));
    if (!contains(resolved)) refuse_outside();
    return resolved;
}

fs::path HomeRoot::resolve_path_preserve_symlink(std::string_view text) const {
    const fs::path candidate = candidate_of(text);
    // Redundant and trailing separators name nothing: "workspace/" is the link itself.
    std::vector<std::string> parts = split_components(candidate.native());
    const std::string normalized = join_absolute(parts);
    const fs::path whole = resolve_whole(normalized);
    fs::path kept;
    // When the last part is "." or "..", or the text names the base, there is no last entry to
    // keep, so the fully resolved path is used.
    if (parts.empty() || parts.back() == "." || parts.back() == ".." || normalized == base_.native()) {
        kept = whole;
    } else {
        const std::string last = parts.back();
        parts.pop_back();
        // Only the parent is resolved and the last name appended unfollowed: "~/workspace", a link
        // elsewhere, stays base/workspace.
        const std::string parent = resolve_whole(join_absolute(parts)).native();
        kept = parent == "/" ? "/" + last : parent + "/" + last;
    }
    // The followed form must be inside too, so a kept link whose target lies outside is refused.
    if (!contains(whole) || !contains(kept)) refuse_outside();
    return kept;
}

bool HomeRoot::is_protected_path(const fs::path& absolute) const {
    if (!contains(absolute)) return false;
    // Protected when the last name is in PROTECTED_FILES at any depth ("a/.bashrc" too), when
    // is_symlink_protected holds, or when the path is a PROTECTED_DIRS entry or below it; the '/'
    // test keeps ".npm-global/x" from matching ".npm". Paths outside are never protected.
    const std::string rel = relative(absolute);
    const std::size_t slash = rel.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
    if (is_protected_file_name(last)) return true;
    if (is_symlink_protected(absolute)) return true;
    for (std::string_view dir : PROTECTED_DIRS) {
        if (rel == dir || (rel.size() > dir.size() && rel.starts_with(dir) && rel[dir.size()] == '/')) return true;
    }
    return false;
}

bool HomeRoot::is_symlink_protected(const fs::path& absolute) const {
    if (!contains(absolute)) return false;
    const std::string rel = relative(absolute);
    for (std::string_view name : PROTECTED_SYMLINKS) {
        // The name protects only while it is a link; a real directory called so is not protected
        // here.
        if (rel == name) return is_link(absolute);
    }
    return false;
}

UniqueFd HomeRoot::open(const fs::path& absolute, int flags, mode_t mode) const {
    // EXDEV marks a path outside the base; the relative form is walked, so no absolute lookup
    // through links is made.
    if (!contains(absolute)) throw_errno("outside the home directory: " + absolute.string(), EXDEV);
    std::vector<std::string> parts = split_components(relative(absolute));
    // The base gives "." from relative(), which names no component to walk.
    if (parts.size() == 1 && parts.front() == ".") parts.clear();
    if (parts.empty()) {
        const int fd = ::openat(base_fd_.get(), ".", flags | O_CLOEXEC, mode);
        if (fd < 0) throw_errno(absolute.string(), errno);
        return UniqueFd(fd);
    }
    // A last "." or ".." names no entry of its parent, so it is refused with EINVAL.
    if (parts.back() == "." || parts.back() == "..") throw_errno(absolute.string(), EINVAL);
    UniqueFd parent = open_parent(absolute);
    // Only the last name is opened here, with the caller's flags; every directory above came from
    // open_parent.
    const int fd = ::openat(parent.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw_errno(absolute.string(), errno);
    return UniqueFd(fd);
}

UniqueFd HomeRoot::open_parent(const fs::path& absolute) const {
    if (!contains(absolute)) throw_errno("outside the home directory: " + absolute.string(), EXDEV);
    std::vector<std::string> parts = split_components(relative(absolute));
    if (parts.empty() || (parts.size() == 1 && parts.front() == ".")) {
        throw_errno("the home directory has no parent inside it", EXDEV);
    }
    parts.pop_back();
    // A fresh descriptor of the base, so base_fd_ is never moved or closed by the walk and the
    // result belongs to the caller.
    UniqueFd current(::openat(base_fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) throw_errno(base_.string(), errno);
    for (const std::string& part : parts) {
        // The resolutions never leave these; refusing them keeps every walk below the base.
        if (part == "." || part == "..") throw_errno(absolute.string(), EINVAL);
        // A component that is a link or not a directory fails the walk with the system's error
        // instead of being followed; reset closes the previous level.
        const int next = ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) throw_errno(absolute.string(), errno);
        current.reset(next);
    }
    return current;
}

}  // namespace tc::files
