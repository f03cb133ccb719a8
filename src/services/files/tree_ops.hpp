#pragma once
// Removing, copying and moving entries of the home root. Every step works relative to
// directory descriptors opened through HomeRoot, so a link swapped in during the work
// cannot lead outside the home. All of it blocks: run it off the event loop.
// Failures throw std::system_error (or std::runtime_error) with a text for the client.
#include <filesystem>

#include "services/files/home_paths.hpp"

namespace tc::files {

// A link or a file: removed itself. A directory: removed with everything below it; links
// inside are removed, never followed. A failure part-way leaves what is already removed.
void remove_entry(const HomeRoot& home, const std::filesystem::path& absolute);

// `source` (followed when it is a link) to `destination`, whose parent exists.
// A regular file keeps its permission bits and access/modification times; onto an
// existing directory it goes inside under its own name; an existing file is replaced.
// A directory is copied whole with the same metadata for every entry, to a destination
// that must not exist yet; links inside are copied as what they point to, except links
// that resolve outside the home root (left out, with a warning in the log). A link loop,
// or a destination inside the source tree, fails instead of recursing.
void copy_entry(const HomeRoot& home, const std::filesystem::path& source, const std::filesystem::path& destination);

// `source` (not a link) to `destination`, whose parent exists. Onto an existing directory
// the source goes inside it under its own name (an entry of that name there is a failure);
// otherwise it is renamed, replacing an existing file. Across file systems it is copied
// with its metadata and then removed. A directory cannot go into itself or below itself.
void move_entry(const HomeRoot& home, const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tc::files
