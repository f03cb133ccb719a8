#pragma once
// A directory sent as a deflate ZIP archive (level 1), produced piece by piece so that
// memory stays bounded whatever the tree holds. Entries keep their mode and modification
// time; names are UTF-8, relative to the directory, "/" between components; empty
// directories are not recorded; ZIP64 is used where sizes need it.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/files/home_paths.hpp"

namespace tc::files {

class ZipStream {
public:
    // Walks the directory from the top down without entering links to directories and
    // lists every non-directory entry in walk order. A link to a file is archived as its
    // target's content; links that resolve outside the home root are left out (a warning in
    // the log); pipes, sockets and devices are skipped, never opened. An entry that cannot be
    // read (a broken link, a file without read permission) throws std::system_error or
    // std::runtime_error here, before any byte of the archive exists. Blocks.
    static std::unique_ptr<ZipStream> prepare(const HomeRoot& home, const std::filesystem::path& directory);

    ~ZipStream();
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    // The next piece of the archive (about `piece_bytes`, never empty), or nothing once
    // the archive is complete. Blocks (reads and compresses): call it off the event loop,
    // one call at a time. Handing back the previous piece (`spent`) lets its memory carry
    // the next one: a fresh megabyte per piece costs more in mapping and unmapping pages
    // than the compression itself.
    std::optional<std::string> next_piece(std::size_t piece_bytes = 1 << 20, std::string spent = {});

    std::size_t entry_count() const;

    struct Impl;

private:
    explicit ZipStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tc::files
