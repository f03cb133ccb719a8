#pragma once
// A streaming ZIP writer: entries deflated (level 1) one after the other into a growing
// text, each followed by a data descriptor, then the central directory. Nothing is ever
// sought back to. One compressor serves every entry (reset, not rebuilt, between them),
// so a tree of many small files costs no allocation per file. Names are UTF-8 (flagged as
// such), entries keep their permission bits and modification time, and ZIP64 records are
// written where a size, an offset or the number of entries needs them.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tc::files {

class ZipWriter {
public:
    explicit ZipWriter(std::string& out);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // `size` is the size the entry is expected to have: it decides whether the entry needs
    // ZIP64 sizes. Throws std::runtime_error when the compressor fails.
    void begin_entry(std::string_view name, mode_t mode, std::time_t modified, std::uint64_t size);
    void write(std::string_view data);
    void end_entry();
    // Appends the central directory and the end records.
    void finish();

private:
    struct Record {
        std::string name;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        std::uint64_t offset = 0;
        std::uint32_t mode = 0;
        std::uint32_t modified = 0;
        std::uint16_t dos_time = 0;
        std::uint16_t dos_date = 0;
        bool zip64 = false;
    };
    void deflate_into_output(int flush);

    struct Compressor;
    std::string& out_;
    std::unique_ptr<Compressor> compressor_;
    std::vector<Record> records_;
    std::uint64_t written_ = 0;  // bytes of the archive appended so far
    bool in_entry_ = false;
};

}  // namespace tc::files
