/*
 * Appends a streamed ZIP archive to a string owned by the caller, one entry at a time: begin_entry
 * writes a local header whose CRC and sizes are left zero, write feeds the CRC and a raw deflate
 * stream, and end_entry closes the stream and writes a data descriptor with the real values. Each
 * entry leaves a Record behind, and finish turns these into the central directory, adding ZIP64
 * end records when counts, sizes or offsets overflow. Offsets come from written_, not from
 * out_.size(), so the caller may take away bytes between calls. Calls must follow begin_entry,
 * write…, end_entry for each entry, then finish once.
 */
#include "services/files/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace tc::files {

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t DATA_DESCRIPTOR = 0x08074b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t ZIP64_END = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR = 0x07064b50;
constexpr std::uint32_t END_OF_DIRECTORY = 0x06054b50;
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t VERSION_PLAIN = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
// In the high byte of "version made by", this marks the external attributes as a Unix mode.
constexpr std::uint16_t MADE_ON_UNIX = 3 << 8;
constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
constexpr std::uint16_t EXTRA_TIMESTAMP = 0x5455;
constexpr std::uint32_t LIMIT_32 = 0xFFFFFFFF;
constexpr std::uint16_t LIMIT_16 = 0xFFFF;
// Deflate may make incompressible data a little larger; entries this close to the 32-bit
// limit get ZIP64 sizes from the start.
constexpr std::uint64_t ZIP64_FROM = 0xF0000000;
// Output grows by this much for each deflate call, and the unused tail is trimmed afterwards.
constexpr std::size_t OUTPUT_STEP = 64 * 1024;

// Little-endian, low byte first: put16 of 0x0102 appends 0x02 and then 0x01.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & LIMIT_32));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Values at or above 0xFFFFFFFF become that marker, which readers take to mean the real value is
// in the ZIP64 record.
std::uint32_t clamp32(std::uint64_t v) { return v >= LIMIT_32 ? LIMIT_32 : static_cast<std::uint32_t>(v); }

// Extended timestamp field of 9 bytes: tag, length 5, a flags byte, then the 32-bit modification
// time. This is the 9 in every extra-length computation below.
void put_timestamp_extra(std::string& out, std::uint32_t modified) {
    put16(out, EXTRA_TIMESTAMP);
    put16(out, 5);
    out += static_cast<char>(1);  // the modification time follows
    put32(out, modified);
}

}  // namespace

// ready is set only after deflateInit2 succeeds, so the destructor calls deflateEnd only on a
// stream that was initialised, including when the constructor throws.
struct ZipWriter::Compressor {
    z_stream stream{};
    bool ready = false;
    ~Compressor() {
        if (ready) deflateEnd(&stream);
    }
};

ZipWriter::ZipWriter(std::string& out) : out_(out), compressor_(std::make_unique<Compressor>()) {
    // Raw deflate (no zlib wrapper), level 1: fast, as a download wants.
    if (deflateInit2(&compressor_->stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("Cannot start the compressor");
    }
    compressor_->ready = true;
}

ZipWriter::~ZipWriter() = default;

// Precondition: no entry is open. The size passed in only decides the header layout; the data
// actually written decides the recorded sizes.
void ZipWriter::begin_entry(std::string_view name, mode_t mode, std::time_t modified, std::uint64_t size) {
    if (in_entry_) throw std::logic_error("ZIP entry begun inside another");
    if (name.size() > LIMIT_16) throw std::runtime_error("Name too long for a ZIP archive");
    Record record;
    record.name = std::string(name);
    record.offset = written_;
    // Keeps the permission, setuid, setgid and sticky bits; finish adds the regular-file type
    // bits.
    record.mode = static_cast<std::uint32_t>(mode & 07777);
    // Negative times become 0 and times past 32 bits are capped, because the timestamp field holds
    // an unsigned 32-bit value.
    record.modified = static_cast<std::uint32_t>(std::clamp<std::time_t>(modified, 0, LIMIT_32));
    // Chosen once, up front, because the local header cannot change later: a size of 0xF0000000 or
    // more gets ZIP64 sizes.
    record.zip64 = size >= ZIP64_FROM;
    struct tm local {};
    const std::time_t when = modified;
    ::localtime_r(&when, &local);
    // tm_year counts from 1900, so anything below 80 falls before the first year DOS fields can
    // hold, and dos_time is left as the Record has it.
    if (local.tm_year < 80) {
        record.dos_date = (1 << 5) | 1;  // 1980-01-01, the earliest a ZIP can tell
    } else {
        // The year goes in 7 bits counted from 1980, so it is capped at 207 - 80 = 127. For
        // example, tm_year 100, tm_mon 0 and tm_mday 1 give (20<<9)|(1<<5)|1 = 10273. Seconds are
        // halved, so the time has 2-second steps in local time.
        record.dos_date = static_cast<std::uint16_t>(((std::min(local.tm_year, 207) - 80) << 9) |
                                                     ((local.tm_mon + 1) << 5) | local.tm_mday);
        record.dos_time =
            static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    }

    const std::size_t before = out_.size();
    put32(out_, LOCAL_HEADER);
    put16(out_, record.zip64 ? VERSION_ZIP64 : VERSION_PLAIN);
    put16(out_, FLAG_DATA_DESCRIPTOR | FLAG_UTF8);
    put16(out_, METHOD_DEFLATE);
    put16(out_, record.dos_time);
    put16(out_, record.dos_date);
    put32(out_, 0);  // the CRC and the sizes follow the data
    // Under ZIP64, 0xFFFFFFFF points readers to the extra field, which holds zeros here because
    // the data descriptor carries the sizes.
    put32(out_, record.zip64 ? LIMIT_32 : 0);
    put32(out_, record.zip64 ? LIMIT_32 : 0);
    put16(out_, static_cast<std::uint16_t>(record.name.size()));
    // 9 for the timestamp field, plus 20 for the ZIP64 field (4 bytes of tag and length, then two
    // 8-byte sizes).
    put16(out_, static_cast<std::uint16_t>(9 + (record.zip64 ? 20 : 0)));
    out_ += record.name;
    put_timestamp_extra(out_, record.modified);
    if (record.zip64) {
        put16(out_, EXTRA_ZIP64);
        put16(out_, 16);
        put64(out_, 0);
        put64(out_, 0);
    }
    written_ += out_.size() - before;
    records_.push_back(std::move(record));
    // Each entry is its own deflate stream; resetting reuses the allocated state instead of
    // creating it again.
    if (deflateReset(&compressor_->stream) != Z_OK) throw std::runtime_error("Cannot reset the compressor");
    in_entry_ = true;
}

// Adds what it produces to both the current record's compressed size and written_. Z_BUF_ERROR
// only means no progress was possible, so it is not treated as a failure.
void ZipWriter::deflate_into_output(int flush) {
    z_stream& z = compressor_->stream;
    while (true) {
        const std::size_t before = out_.size();
        out_.resize(before + OUTPUT_STEP);
        z.next_out = reinterpret_cast<Bytef*>(out_.data() + before);
        z.avail_out = static_cast<uInt>(OUTPUT_STEP);
        const int rc = deflate(&z, flush);
        const std::size_t produced = OUTPUT_STEP - z.avail_out;
        out_.resize(before + produced);
        records_.back().compressed += produced;
        written_ += produced;
        if (rc == Z_STREAM_END) return;
        if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::runtime_error("Compression failed");
        // Without Z_FINISH, deflate is done with the input once it leaves output room.
        if (flush != Z_FINISH && z.avail_in == 0 && z.avail_out != 0) return;
    }
}

void ZipWriter::write(std::string_view data) {
    if (!in_entry_) throw std::logic_error("ZIP data outside an entry");
    Record& record = records_.back();
    z_stream& z = compressor_->stream;
    while (!data.empty()) {
        // zlib counts in 32-bit units.
        const std::size_t take = std::min<std::size_t>(data.size(), 1u << 30);
        record.crc = static_cast<std::uint32_t>(
            crc32(record.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(take)));
        record.uncompressed += take;
        // zlib's input pointer is not const, but deflate only reads through it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(take);
        deflate_into_output(Z_NO_FLUSH);
        data.remove_prefix(take);
    }
}

void ZipWriter::end_entry() {
    if (!in_entry_) throw std::logic_error("ZIP entry ended twice");
    z_stream& z = compressor_->stream;
    z.next_in = nullptr;
    z.avail_in = 0;
    deflate_into_output(Z_FINISH);
    Record& record = records_.back();
    // An entry that started below ZIP64_FROM has a local header without ZIP64 fields, so sizes
    // that reach 32 bits could not be described.
    if (!record.zip64 && (record.compressed >= LIMIT_32 || record.uncompressed >= LIMIT_32)) {
        throw std::runtime_error("File grew past 4 GiB while it was archived: " + record.name);
    }
    const std::size_t before = out_.size();
    put32(out_, DATA_DESCRIPTOR);
    put32(out_, record.crc);
    // A ZIP64 entry gets 8-byte sizes, matching the ZIP64 field announced in its local header.
    if (record.zip64) {
        put64(out_, record.compressed);
        put64(out_, record.uncompressed);
    } else {
        put32(out_, static_cast<std::uint32_t>(record.compressed));
        put32(out_, static_cast<std::uint32_t>(record.uncompressed));
    }
    written_ += out_.size() - before;
    in_entry_ = false;
}

void ZipWriter::finish() {
    if (in_entry_) end_entry();
    const std::uint64_t directory_offset = written_;
    const std::size_t before = out_.size();
    for (const Record& record : records_) {
        // Computed again from the final sizes, since a non-ZIP64 entry is already rejected in
        // end_entry if it overflows. The offset is checked separately because later entries can
        // start past 4 GiB.
        const bool big_sizes = record.zip64 || record.uncompressed >= LIMIT_32 || record.compressed >= LIMIT_32;
        const bool big_offset = record.offset >= LIMIT_32;
        std::string zip64;
        // Order required by ZIP64: uncompressed, compressed, then offset, including only the
        // fields whose header value is 0xFFFFFFFF.
        if (big_sizes) {
            put64(zip64, record.uncompressed);
            put64(zip64, record.compressed);
        }
        if (big_offset) put64(zip64, record.offset);
        const bool needs_zip64 = !zip64.empty();
        put32(out_, CENTRAL_HEADER);
        put16(out_, MADE_ON_UNIX | VERSION_ZIP64);
        put16(out_, needs_zip64 || record.zip64 ? VERSION_ZIP64 : VERSION_PLAIN);
        put16(out_, FLAG_DATA_DESCRIPTOR | FLAG_UTF8);
        put16(out_, METHOD_DEFLATE);
        put16(out_, record.dos_time);
        put16(out_, record.dos_date);
        put32(out_, record.crc);
        put32(out_, big_sizes ? LIMIT_32 : static_cast<std::uint32_t>(record.compressed));
        put32(out_, big_sizes ? LIMIT_32 : static_cast<std::uint32_t>(record.uncompressed));
        put16(out_, static_cast<std::uint16_t>(record.name.size()));
        put16(out_, static_cast<std::uint16_t>(9 + (needs_zip64 ? 4 + zip64.size() : 0)));
        put16(out_, 0);  // comment
        put16(out_, 0);  // disk
        put16(out_, 0);  // internal attributes
        // 0100000 is the regular-file type in octal; Unix readers look for the mode in the high 16
        // bits.
        put32(out_, (0100000u | record.mode) << 16);  // a regular file with its permission bits
        put32(out_, big_offset ? LIMIT_32 : static_cast<std::uint32_t>(record.offset));
        out_ += record.name;
        put_timestamp_extra(out_, record.modified);
        if (needs_zip64) {
            put16(out_, EXTRA_ZIP64);
            put16(out_, static_cast<std::uint16_t>(zip64.size()));
            out_ += zip64;
        }
    }
    const std::uint64_t directory_size = out_.size() - before;
    written_ += directory_size;
    const std::uint64_t count = records_.size();
    // ZIP64 end record plus locator, needed once the 16-bit count or the 32-bit size or offset of
    // the directory cannot hold the value.
    if (count >= LIMIT_16 || directory_offset >= LIMIT_32 || directory_size >= LIMIT_32) {
        const std::uint64_t zip64_end_offset = written_;
        const std::size_t start = out_.size();
        put32(out_, ZIP64_END);
        // 44 is the size of the rest of this record, counted after this field.
        put64(out_, 44);
        put16(out_, MADE_ON_UNIX | VERSION_ZIP64);
        put16(out_, VERSION_ZIP64);
        put32(out_, 0);
        put32(out_, 0);
        put64(out_, count);
        put64(out_, count);
        put64(out_, directory_size);
        put64(out_, directory_offset);
        put32(out_, ZIP64_LOCATOR);
        put32(out_, 0);
        put64(out_, zip64_end_offset);
        // The total number of disks: the archive is a single part.
        put32(out_, 1);
        written_ += out_.size() - start;
    }
    const std::size_t start = out_.size();
    put32(out_, END_OF_DIRECTORY);
    put16(out_, 0);
    put16(out_, 0);
    // Capped at 0xFFFF; past that, readers take the count from the ZIP64 end record.
    put16(out_, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, LIMIT_16)));
    put16(out_, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, LIMIT_16)));
    put32(out_, clamp32(directory_size));
    put32(out_, clamp32(directory_offset));
    put16(out_, 0);
    written_ += out_.size() - start;
    // The records are needed only for the directory; the memory is given back once it is written.
    records_.clear();
    records_.shrink_to_fit();
}

}  // namespace tc::files
