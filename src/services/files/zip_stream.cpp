// A directory as a streamed ZIP archive.
//
// prepare() walks the tree once, relative to directory descriptors, and records what goes
// in: a directory table (absolute path and the name prefix inside the archive) and one
// small record per file. Every file is opened once there, so an unreadable file or a
// broken link fails before any byte exists. next_piece() then reopens the files one after
// the other (O_NOFOLLOW, from the home root's descriptor) and feeds the ZIP writer, whose
// output lands in a buffer that is handed out once it holds a piece.
#include "services/files/zip_stream.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "http/message.hpp"
#include "utils/unique_fd.hpp"
#include "services/files/entry_ops.hpp"
#include "services/files/files_log.hpp"
#include "services/files/zip_writer.hpp"
#include "utils/utf8.hpp"

namespace tc::files {
namespace {

namespace fs = std::filesystem;

constexpr int MAX_TREE_DEPTH = 256;
// What one archive may hold: the records of prepare() and the writer's central directory
// stay in memory until the end.
constexpr std::size_t MAX_ENTRIES = 262144;
constexpr std::size_t READ_BYTES = 256 * 1024;
constexpr std::uint32_t NO_DIRECTORY = std::numeric_limits<std::uint32_t>::max();

std::string in_quotes(std::string_view path) { return "'" + std::string(path) + "'"; }

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

UniqueFd open_at(int dirfd, const std::string& name, int flags) {
    int fd;
    do {
        fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

struct stat stat_fd(int fd, std::string_view shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errno, "Cannot read the status of " + in_quotes(shown));
    return st;
}

// A regular file for reading: O_NONBLOCK so that a pipe swapped in cannot block the
// open, then the status of what was opened decides, and blocking reads are restored.
UniqueFd checked_regular(UniqueFd fd, struct stat& st, std::string_view shown) {
    st = stat_fd(fd.get(), shown);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("Not a regular file any more: " + in_quotes(shown));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}


}  // namespace

struct ZipStream::Impl {
    struct Directory {
        fs::path absolute;
        std::string prefix;  // "" for the top, else "a/b/"
    };
    struct Entry {
        std::uint32_t directory;
        std::string name;
        std::string link_target;  // the resolved target of a link to a file, else empty
    };

    explicit Impl(const HomeRoot& root) : home(root) {}

    const HomeRoot& home;
    std::vector<Directory> directories;
    std::vector<Entry> entries;
    LeftOutLines left_out{"Archive"};

    std::string output;
    std::unique_ptr<ZipWriter> writer;
    std::unique_ptr<char[]> buffer;
    std::size_t next_entry = 0;
    UniqueFd current;
    std::uint64_t remaining = 0;
    std::string current_name;
    std::uint32_t open_directory_index = NO_DIRECTORY;
    UniqueFd open_directory;
    bool closed = false;
    bool failed = false;

    // ---- the walk ----

    void add_entry(Entry record, std::string_view shown) {
        if (entries.size() >= MAX_ENTRIES) {
            throw std::runtime_error("More than " + std::to_string(MAX_ENTRIES) + " files to archive (at " +
                                     in_quotes(shown) + ")");
        }
        entries.push_back(std::move(record));
    }

    void walk(int dirfd, std::uint32_t index, int depth) {
        const std::string prefix = directories[index].prefix;
        const fs::path absolute = directories[index].absolute;
        if (depth > MAX_TREE_DEPTH) {
            throw std::runtime_error("Directory tree deeper than " + std::to_string(MAX_TREE_DEPTH) + " levels at " +
                                     in_quotes(prefix));
        }
        std::vector<std::string> subdirectories;
        for (DirectoryChild& child : list_directory(dirfd, prefix.empty() ? "." : prefix)) {
            std::string& name = child.name;
            const std::string shown = prefix + name;
            struct stat st {};
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // removed since the listing
                fail(errno, "Cannot read the status of " + in_quotes(shown));
            }
            if (S_ISDIR(st.st_mode)) {
                subdirectories.push_back(std::move(name));
            } else if (S_ISREG(st.st_mode)) {
                UniqueFd probe = open_at(dirfd, name, O_RDONLY | O_NONBLOCK);
                if (!probe) fail(errno, "Cannot read " + in_quotes(shown));
                add_entry(Entry{index, std::move(name), {}}, shown);
            } else if (S_ISLNK(st.st_mode)) {
                const fs::path link = absolute / name;
                add_link(link, index, std::move(name), shown);
            } else {
                if (left_out.admit()) files_log()->info("Archive skips {}: not a regular file", for_log(shown));
            }
        }
        for (std::string& name : subdirectories) {
            UniqueFd child = open_at(dirfd, name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
            if (!child) {
                if (errno == ENOENT) continue;
                fail(errno, "Cannot open " + in_quotes(prefix + name));
            }
            if (directories.size() >= MAX_ENTRIES) {
                throw std::runtime_error("More than " + std::to_string(MAX_ENTRIES) + " directories to archive");
            }
            directories.push_back(Directory{absolute / name, prefix + name + "/"});
            walk(child.get(), static_cast<std::uint32_t>(directories.size() - 1), depth + 1);
        }
    }

    // A link is followed only to a regular file inside the home root; a link to a directory
    // is neither entered nor recorded, like the directory walk's other links to directories.
    void add_link(const fs::path& link, std::uint32_t index, std::string name, const std::string& shown) {
        fs::path resolved;
        try {
            resolved = home.resolve_path(link.string());
        } catch (const http::HttpError&) {
            if (left_out.admit()) files_log()->warn("Archive leaves out {}: its link leads outside the home directory", for_log(shown));
            return;
        }
        UniqueFd target;
        try {
            // O_PATH: the type is read without opening the target, so a pipe is never opened.
            target = home.open(resolved, O_PATH | O_NOFOLLOW);
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory) {
                fail(ENOENT, "Broken link " + in_quotes(shown));
            }
            fail(error.code().value(), "Cannot follow the link " + in_quotes(shown));
        }
        const struct stat st = stat_fd(target.get(), shown);
        // The resolution gives up on a chain of links that never ends.
        if (S_ISLNK(st.st_mode)) fail(ELOOP, "Cannot follow the link " + in_quotes(shown));
        if (S_ISDIR(st.st_mode)) return;
        if (!S_ISREG(st.st_mode)) {
            if (left_out.admit()) files_log()->info("Archive skips {}: its link leads to a special file", for_log(shown));
            return;
        }
        try {
            home.open(resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        } catch (const std::system_error& error) {
            fail(error.code().value(), "Cannot read " + in_quotes(shown));
        }
        add_entry(Entry{index, std::move(name), resolved.string()}, shown);
    }

    // ---- the archive ----

    void start() {
        writer = std::make_unique<ZipWriter>(output);
        buffer = std::make_unique<char[]>(READ_BYTES);
    }

    int directory_fd(std::uint32_t index) {
        if (open_directory_index != index) {
            open_directory.reset();
            open_directory_index = NO_DIRECTORY;
            open_directory = home.open(directories[index].absolute, O_PATH | O_DIRECTORY | O_NOFOLLOW);
            open_directory_index = index;
        }
        return open_directory.get();
    }

    void begin(const Entry& record) {
        current_name = directories[record.directory].prefix + record.name;
        UniqueFd fd;
        if (record.link_target.empty()) {
            fd = open_at(directory_fd(record.directory), record.name, O_RDONLY | O_NONBLOCK);
            if (!fd) fail(errno, "Cannot read " + in_quotes(current_name));
        } else {
            fd = home.open(fs::path(record.link_target), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        }
        struct stat st {};
        fd = checked_regular(std::move(fd), st, current_name);
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        writer->begin_entry(utf8::to_valid(current_name), st.st_mode, st.st_mtim.tv_sec,
                            static_cast<std::uint64_t>(st.st_size));
        current = std::move(fd);
        remaining = static_cast<std::uint64_t>(st.st_size);
        if (remaining == 0) end();
    }

    void end() {
        current.reset();
        writer->end_entry();
    }

    // Feeds the current file: one read of at most READ_BYTES. The size recorded in the
    // header is what goes in: bytes added since are left out, a file that shrank fails.
    void feed() {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, READ_BYTES));
        ssize_t got;
        do {
            got = ::read(current.get(), buffer.get(), want);
        } while (got < 0 && errno == EINTR);
        if (got < 0) fail(errno, "Cannot read " + in_quotes(current_name));
        if (got == 0) throw std::runtime_error("File shrank while it was archived: " + in_quotes(current_name));
        writer->write(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
        remaining -= static_cast<std::uint64_t>(got);
        if (remaining == 0) end();
    }

    void produce(std::size_t piece_bytes) {
        if (!writer) start();
        // One piece plus what one read can add after the piece is nearly full.
        if (output.capacity() < piece_bytes) output.reserve(piece_bytes + READ_BYTES + 16 * 1024);
        while (output.size() < piece_bytes && !closed) {
            if (current) {
                feed();
            } else if (next_entry < entries.size()) {
                begin(entries[next_entry++]);
            } else {
                open_directory.reset();
                writer->finish();
                closed = true;
            }
        }
    }
};


std::unique_ptr<ZipStream> ZipStream::prepare(const HomeRoot& home, const fs::path& directory) {
    auto impl = std::make_unique<Impl>(home);
    UniqueFd top = home.open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    impl->directories.push_back(Impl::Directory{directory, {}});
    impl->walk(top.get(), 0, 0);
    return std::unique_ptr<ZipStream>(new ZipStream(std::move(impl)));
}

ZipStream::ZipStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZipStream::~ZipStream() = default;

std::optional<std::string> ZipStream::next_piece(std::size_t piece_bytes, std::string spent) {
    Impl& impl = *impl_;
    if (impl.failed) throw std::runtime_error("The archive failed earlier");
    if (impl.output.empty() && spent.capacity() > impl.output.capacity()) {
        spent.clear();
        impl.output.swap(spent);
    }
    try {
        impl.produce(std::max<std::size_t>(piece_bytes, 1));
    } catch (...) {
        impl.failed = true;
        impl.current.reset();
        throw;
    }
    if (impl.output.empty()) return std::nullopt;
    std::string piece;
    piece.swap(impl.output);
    return piece;
}

std::size_t ZipStream::entry_count() const { return impl_->entries.size(); }

}  // namespace tc::files
