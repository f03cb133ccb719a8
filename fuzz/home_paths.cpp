// Both path resolutions of the file manager against a fixture tree with links, made once in
// a temporary directory: links inside and outside the home, absolute and relative, "..",
// loops, a dangling link, the protected "workspace" link, and a home reached through a link.
// The input is the request's path text. Checks, besides "no crash":
//   - a resolution that does not refuse lies inside the home, without "." or "..";
//   - resolving its result again is accepted as well;
//   - what the system itself reaches through it (realpath, or an O_PATH open of the form
//     that keeps the last link) is inside the home too.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "http/message.hpp"
#include "services/files/home_paths.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path real_home;
    std::unique_ptr<tc::files::HomeRoot> root;

    Fixture() {
        char pattern[] = "/tmp/tc-fuzz-home-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        const fs::path top = pattern;
        static fs::path made;
        made = top;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        real_home = top / "real-home";
        fs::create_directories(real_home / "a" / "b" / "c");
        fs::create_directories(real_home / ".npm" / "cache");
        fs::create_directories(top / "outside" / "secret");
        std::FILE* f = std::fopen((real_home / "a" / "file.txt").c_str(), "w");
        if (f) std::fclose(f);
        const auto link = [&](const std::string& target, const fs::path& at) { fs::create_symlink(target, at); };
        link("a", real_home / "in");
        link((real_home / "a" / "b").string(), real_home / "abs-in");
        link("../outside", real_home / "out");
        link((top / "outside" / "secret").string(), real_home / "abs-out");
        link("..", real_home / "up");
        link("a/../../outside", real_home / "sneak");
        link("loop2", real_home / "loop1");
        link("loop1", real_home / "loop2");
        link("nowhere/x", real_home / "dangling");
        link("a", real_home / "workspace");
        link(".", real_home / "self");
        link("b/../../in/b", real_home / "a" / "hop");
        link("../../../up", real_home / "a" / "b" / "c" / "far");
        link("/", real_home / "root");
        link("real-home", top / "home-link");
        root = std::make_unique<tc::files::HomeRoot>(top / "home-link");
        if (root->base() != real_home) std::abort();
    }
};

const Fixture& fixture() {
    static const Fixture* instance = new Fixture();
    return *instance;
}

bool lexically_clean(const fs::path& path) {
    for (const auto& part : path) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

void check_system_view(const tc::files::HomeRoot& root, const fs::path& path, bool keep_last_link) {
    if (keep_last_link) {
        try {
            tc::UniqueFd fd = root.open(path, O_PATH);
            char buffer[PATH_MAX + 1];
            const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
            const ssize_t n = ::readlink(proc.c_str(), buffer, PATH_MAX);
            if (n <= 0) return;
            if (!root.contains(fs::path(std::string(buffer, static_cast<std::size_t>(n))))) std::abort();
        } catch (const std::system_error&) {
        }
        return;
    }
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) return;  // missing, or a loop
    if (!root.contains(fs::path(real))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& f = fixture();
    const tc::files::HomeRoot& root = *f.root;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const bool keep_last_link : {false, true}) {
        fs::path resolved;
        try {
            resolved = keep_last_link ? root.resolve_path_preserve_symlink(text) : root.resolve_path(text);
        } catch (const tc::http::HttpError& error) {
            if (error.status != 403) std::abort();
            continue;
        } catch (const std::invalid_argument&) {
            if (text.find('\0') == std::string_view::npos) std::abort();
            continue;
        }
        if (!root.contains(resolved) || !resolved.is_absolute() || !lexically_clean(resolved)) std::abort();
        // Again: accepted too (a refusal escapes as an exception and aborts). It may differ when
        // a loop left links unfollowed the first time; otherwise it is the same path.
        const fs::path again =
            keep_last_link ? root.resolve_path_preserve_symlink(resolved.native()) : root.resolve_path(resolved.native());
        if (!root.contains(again)) std::abort();
        check_system_view(root, resolved, keep_last_link);
        root.is_protected_path(resolved);
        root.relative(resolved);
    }
    return 0;
}
