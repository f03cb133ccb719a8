// Uploads and downloads. An upload streams from the socket into a temporary file beside
// its target and is renamed into place once complete; a file is sent from its open
// descriptor (ranges allowed); a directory is sent as a ZIP archive produced piece by
// piece on the blocking pool. Memory stays bounded whatever the sizes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "async/event.hpp"
#include "async/event_loop.hpp"
#include "http/multipart.hpp"
#include "routers/files_handlers.hpp"
#include "services/files/entry_ops.hpp"
#include "services/files/file_info.hpp"
#include "services/files/files_log.hpp"
#include "services/files/zip_stream.hpp"
#include "utils/hashing.hpp"

namespace tc::routers::files_api {

namespace {

namespace fs = std::filesystem;
using files::HomeRoot;

// Writes to disk go out in batches of this size: one hand-over to the pool per batch.
constexpr std::size_t UPLOAD_BATCH_BYTES = 1 << 20;

// The label becomes part of what(), which upload_file and guarded put after their 500 prefix.
[[noreturn]] void throw_errno(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// Pairs the resolved path, used for protection checks, names and logs, with an O_PATH descriptor.
// Every later create and rename is done relative to that descriptor.
struct UploadDirectory {
    fs::path path;
    UniqueFd fd;
};

// Runs on the blocking pool. It answers 403 for a protected path, 404 for a missing one and 400
// for a non-directory, in that order, before opening.
UploadDirectory open_upload_directory(const HomeRoot& home, const std::string& text) {
    fs::path directory = home.resolve_path(text);
    if (home.is_protected_path(directory)) throw http::HttpError(403, "Upload not allowed in this directory");
    std::optional<struct stat> status = files::status_followed(directory);
    if (!status) throw http::HttpError(404, "Target directory not found");
    if (!S_ISDIR(status->st_mode)) throw http::HttpError(400, "Target path is not a directory");
    UniqueFd fd = home.open(directory, O_PATH | O_DIRECTORY);
    return {std::move(directory), std::move(fd)};
}

// The stored name: the last component of the name the client gave.
std::string stored_name_of(const HomeRoot& home, const fs::path& directory, const std::string& given) {
    // Only '/' separates components. For example "a/b/c.txt" stores "c.txt", while "dir/" leaves
    // an empty name and answers 400.
    if (given.empty()) throw http::HttpError(400, "No filename provided");
    const std::size_t slash = given.rfind('/');
    std::string name = slash == std::string::npos ? given : given.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") throw http::HttpError(400, "No filename provided");
    if (name.find('\0') != std::string::npos) throw http::HttpError(400, "Invalid file name");
    // Protection is checked again on the joined path, since a name inside an open directory can
    // itself be protected.
    if (home.is_protected_path(directory / name)) throw http::HttpError(403, "Upload not allowed in this directory");
    return name;
}

// The temporary file an upload is written to; removed unless it was renamed into place.
class PendingUpload {
public:
    // Keeps its own duplicate of the directory's descriptor: a write still on the pool
    // when the request has gone can still remove the temporary file.
    PendingUpload(int directory_fd, std::string stored_name)
        : directory_(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0)), stored_name_(std::move(stored_name)) {
        // fcntl gives -1 on failure, and errno is read right after it.
        if (!directory_) throw_errno("cannot keep the target directory open", errno);
        directory_fd_ = directory_.get();
        // The dot prefix and ".part" suffix mark the temporary file. O_EXCL makes a name collision
        // fail instead of reusing the file, and O_NOFOLLOW refuses a link at that name.
        temporary_name_ = ".upload-" + random_hex(8) + ".part";
        fd_.reset(::openat(directory_fd_, temporary_name_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd_) throw_errno("cannot create a file in the target directory", errno);
    }
    ~PendingUpload() {
        // Runs when the last shared owner lets go, which may be a background write that outlived
        // the request. A commit that failed at rename leaves committed_ false, so the temporary
        // file is removed.
        if (!committed_) ::unlinkat(directory_fd_, temporary_name_.c_str(), 0);
    }
    PendingUpload(const PendingUpload&) = delete;
    PendingUpload& operator=(const PendingUpload&) = delete;

    // Loops over partial writes and retries on EINTR. written_ counts bytes already written even
    // when a later write fails.
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno("write", errno);
            }
            written_ += static_cast<std::uint64_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Renames the complete file over the stored name (a link there is replaced, never
    // written through); a regular file it replaces passes on its permission bits.
    void commit() {
        struct stat existing {};
        // The existing entry is read without following links. Only a regular file passes on its
        // bits, and only the low 0777, so set-id and sticky bits are dropped. A new name keeps the
        // 0666 creation mode as limited by the umask.
        if (::fstatat(directory_fd_, stored_name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(existing.st_mode)) {
            ::fchmod(fd_.get(), existing.st_mode & 0777);
        }
        // The descriptor is released from fd_ and closed before the rename so that a close failure
        // is reported. fd_ then no longer closes it a second time.
        if (::close(fd_.release()) != 0) throw_errno("close", errno);
        // Both names are in the same directory, so the finished file replaces the stored name in
        // one step.
        if (::renameat(directory_fd_, temporary_name_.c_str(), directory_fd_, stored_name_.c_str()) != 0) {
            throw_errno(stored_name_, errno);
        }
        committed_ = true;
    }

    std::uint64_t written() const { return written_; }

private:
    UniqueFd directory_;
    int directory_fd_ = -1;
    std::string stored_name_;
    std::string temporary_name_;
    UniqueFd fd_;
    std::uint64_t written_ = 0;
    bool committed_ = false;
};

// Writes one batch on the pool while the loop reads the next from the socket: receiving
// and writing overlap instead of taking turns. At most one batch is in flight.
class BatchWriter {
public:
    BatchWriter(async::EventLoop& loop, std::shared_ptr<PendingUpload> upload)
        : loop_(loop), upload_(std::move(upload)) {}

    // Waits for the batch in flight (its failure is raised here), then starts writing
    // `batch`, which comes back empty (with the memory of an earlier batch when there is one).
    async::Task<void> hand_over(std::string& batch) {
        // Waiting first keeps at most one batch in flight and raises the previous batch's failure
        // before new data is started.
        co_await finish();
        auto flight = std::make_shared<InFlight>(loop_);
        // The swaps move the batch without copying it: the flight takes the data, and the caller's
        // string takes spare_, the cleared buffer of an earlier batch.
        flight->data.swap(batch);
        batch.swap(spare_);
        // The task is spawned, not awaited, so hand_over returns and the loop can read the next
        // chunk while the pool writes.
        loop_.spawn(write_in_background(loop_, upload_, flight));
        in_flight_ = std::move(flight);
    }

    // Waits until every batch handed over is written.
    async::Task<void> finish() {
        if (!in_flight_) co_return;
        std::shared_ptr<InFlight> flight = std::move(in_flight_);
        // Takes the flight out of in_flight_ before waiting, so a second finish returns at once.
        co_await flight->done.wait();
        if (flight->error) std::rethrow_exception(flight->error);
        flight->data.clear();
        // The written buffer is cleared but keeps its memory, and is kept as the next spare.
        spare_.swap(flight->data);
    }

private:
    struct InFlight {
        explicit InFlight(async::EventLoop& loop) : done(loop) {}
        std::string data;
        std::exception_ptr error;
        async::Event done;
    };

    // Owns what it writes and where: a request that ends meanwhile leaves it nothing dangling.
    static async::Task<void> write_in_background(async::EventLoop& loop, std::shared_ptr<PendingUpload> upload,
                                                 std::shared_ptr<InFlight> flight) {
        // The references point at this coroutine's own parameters, which live in its frame until
        // run_blocking returns.
        auto job = [&upload, &flight] { upload->write(flight->data); };
        try {
            co_await loop.run_blocking(job);
        } catch (...) {
            // Nobody awaits this spawned task, so the failure is stored for finish to rethrow.
            flight->error = std::current_exception();
        }
        // Set on both paths, so a waiting finish always wakes.
        flight->done.set();
    }

    async::EventLoop& loop_;
    std::shared_ptr<PendingUpload> upload_;
    std::shared_ptr<InFlight> in_flight_;
    std::string spare_;
};

[[noreturn]] void refuse_missing_file() {
    // Answers in the same shape as a validation failure for a missing body field "file".
    throw http::ValidationError({{"missing", Json::array({"body", "file"}), "Field required", nullptr, nullptr}});
}

async::Task<http::HandlerResult> receive_upload(RouterContext& state, http::Request& request) {
    const HomeRoot& home = HomeRoot::instance();
    const std::string text = request.query_record["path"].get<std::string>();
    auto check = [&home, &text] { return open_upload_directory(home, text); };
    // The directory checks and open touch the filesystem, so they run on the blocking pool before
    // any of the body is read.
    UploadDirectory directory = co_await state.loop->run_blocking(check);

    std::optional<http::MultipartReader> reader;
    try {
        // A Content-Type with no usable boundary is reported as a missing file field, not as a
        // malformed body.
        reader.emplace(http::multipart_boundary(request.headers.get("Content-Type")));
    } catch (const http::MultipartError&) {
        refuse_missing_file();
    }
    std::shared_ptr<PendingUpload> upload;
    std::optional<BatchWriter> writer;
    std::string stored;
    bool in_file_part = false;
    bool file_done = false;
    std::string batch;
    try {
        bool body_end = false;
        while (!body_end) {
            std::optional<std::string_view> chunk = co_await request.body_stream->read();
            // A stream that ends before the closing boundary leaves through this break with
            // body_end still false, and still reaches reader->finish().
            if (!chunk) break;
            reader->feed(*chunk);
            while (true) {
                http::MultipartEvent event = reader->next();
                using Kind = http::MultipartEvent::Kind;
                if (event.kind == Kind::need_more) break;
                if (event.kind == Kind::body_end) {
                    body_end = true;
                    break;
                }
                if (event.kind == Kind::part_begin) {
                    // Only the first part named "file" that has a filename is stored. Other
                    // fields, later file parts and parts without a filename are skipped, and their
                    // data is ignored.
                    in_file_part = !file_done && event.part->name == "file" && event.part->filename.has_value();
                    if (!in_file_part) continue;
                    stored = stored_name_of(home, directory.path, *event.part->filename);
                    auto create = [&directory, &stored] {
                        return std::make_shared<PendingUpload>(directory.fd.get(), stored);
                    };
                    // The temporary file is created on the pool. It is shared with the writer so a
                    // background write can outlive the request.
                    upload = co_await state.loop->run_blocking(create);
                    writer.emplace(*state.loop, upload);
                } else if (event.kind == Kind::part_data && in_file_part) {
                    batch.append(event.data);
                    // A batch is handed over once it holds 1,048,576 bytes or more. It can exceed
                    // that by up to one event's data.
                    if (batch.size() >= UPLOAD_BATCH_BYTES) co_await writer->hand_over(batch);
                } else if (event.kind == Kind::part_end && in_file_part) {
                    // The remainder, possibly empty, goes out as a last batch, and finish waits
                    // until it is on disk before the part counts as done.
                    co_await writer->hand_over(batch);
                    co_await writer->finish();
                    in_file_part = false;
                    file_done = true;
                }
            }
        }
        reader->finish();
    } catch (const http::MultipartError& malformed) {
        // Only multipart errors become 400 here. Other failures pass to upload_file.
        throw http::HttpError(400, std::string("Invalid multipart body: ") + malformed.what());
    }
    // With no complete file part, the refusal leaves `upload` unrenamed, and its destructor
    // removes any temporary file.
    if (!file_done) refuse_missing_file();
    auto commit = [&upload] { upload->commit(); };
    // The stored name appears only here, after every batch is written.
    co_await state.loop->run_blocking(commit);
    const fs::path stored_path = directory.path / stored;
    files::files_log()->info("File uploaded: {} ({} bytes)", files::for_log(home.relative(stored_path)), upload->written());
    co_return Json{{"message", "File uploaded successfully"},
                   {"filename", stored},
                   {"path", home.relative(stored_path)},
                   {"size", upload->written()}};
}

std::string http_date(time_t when) {
    // The time is broken down in UTC by gmtime_r, matching the fixed "GMT" in the format.
    struct tm parts {};
    ::gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

std::string megabytes_text(std::uint64_t bytes) {
    char text[64];
    // One decimal of MiB. For example 52428800 bytes gives "50.0".
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

async::Task<void> send_archive(async::EventLoop& loop, std::shared_ptr<files::ZipStream> archive,
                               http::BodyWriter& out) {
    // `spent` hands the last sent buffer back to next_piece so its memory can be reused.
    std::string spent;
    while (true) {
        auto produce = [&archive, &spent] { return archive->next_piece(1 << 20, std::move(spent)); };
        // Each piece is produced on the pool with 1 << 20 as its size argument. An empty optional
        // ends the body.
        std::optional<std::string> piece = co_await loop.run_blocking(produce);
        if (!piece) co_return;
        co_await out.write(*piece);
        spent = std::move(*piece);
    }
}

}  // namespace

// For example "a b.txt" gives "attachment; filename*=UTF-8''a%20b.txt". Each byte of a multibyte
// UTF-8 character is encoded on its own, so é becomes "%C3%A9".
std::string attachment_disposition(std::string_view name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "attachment; filename*=UTF-8''";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble is written first, then the low one.
            out += digits[c >> 4];
            out += digits[c & 0xF];
        }
    }
    return out;
}

// Does the work of guarded for a coroutine. It also passes ConnectionLost through, so a client
// that went away is not answered as a 500.
async::Task<http::HandlerResult> upload_file(RouterContext& state, http::Request& request) {
    try {
        co_return co_await receive_upload(state, request);
    } catch (const http::HttpError&) {
        throw;
    } catch (const http::ValidationError&) {
        throw;
    } catch (const http::ConnectionLost&) {
        throw;
    } catch (const std::exception& failure) {
        throw http::HttpError(500, std::string("Failed to upload file: ") + failure.what());
    }
}

http::HandlerResult download_file(RouterContext& state, const http::Request& request) {
    return guarded("Failed to download: ", [&]() -> http::HandlerResult {
        const HomeRoot& home = HomeRoot::instance();
        const auto& text = request.query_record["path"].get_ref<const std::string&>();
        // Only an integer value of 1 selects inline viewing.
        const bool inline_view = request.query_record["inline"].get<std::int64_t>() == 1;
        const fs::path target = home.resolve_path(text);
        std::optional<struct stat> status = files::status_followed(target);
        if (!status) throw http::HttpError(404, "File not found");
        const std::string name = target.filename().string();

        if (S_ISREG(status->st_mode)) {
            // Opened without following a link and without waiting on a pipe swapped in.
            UniqueFd fd = home.open(target, O_RDONLY | O_NONBLOCK);
            struct stat opened {};
            // The opened descriptor is checked again, since the entry can change between the
            // earlier status and the open.
            if (::fstat(fd.get(), &opened) != 0) throw_errno(target.string(), errno);
            if (!S_ISREG(opened.st_mode)) throw_errno(target.string(), EINVAL);
            // The size comes from the opened descriptor, not from the earlier status.
            auto file = std::make_shared<const http::OpenFile>(fd.release(), static_cast<std::uint64_t>(opened.st_size));
            http::Response response = http::Response::from_file(std::move(file), files::get_mime_type(name));
            response.headers.set("Last-Modified", http_date(opened.st_mtim.tv_sec));
            // Inline answers are privately cacheable for an hour with no Content-Disposition.
            // Otherwise the file is sent as an attachment.
            if (inline_view) {
                response.headers.set("Cache-Control", "private, max-age=3600");
            } else {
                response.headers.set("Content-Disposition", attachment_disposition(name));
            }
            return response;
        }
        // Devices, sockets and pipes answer 400.
        if (!S_ISDIR(status->st_mode)) throw http::HttpError(400, "Path is not a file or directory");

        // The total is computed before any archive work and compared in bytes. The "50MB" in the
        // message is fixed text.
        const std::uint64_t size = files::get_directory_size(home, target);
        if (size > files::MAX_DOWNLOAD_SIZE) {
            throw http::HttpError(413, "Directory size (" + megabytes_text(size) + "MB) exceeds maximum allowed (50MB)");
        }
        // The archive is prepared before answering. The generator holds a shared copy of it, so it
        // lives as long as the body is being produced. The loop is captured by reference.
        std::shared_ptr<files::ZipStream> archive = files::ZipStream::prepare(home, target);
        async::EventLoop& loop = *state.loop;
        http::Response response = http::Response::generated(
            [&loop, archive](http::BodyWriter& out) { return send_archive(loop, archive, out); }, "application/zip");
        response.headers.set("Content-Disposition", attachment_disposition(name + ".zip"));
        return response;
    });
}

}  // namespace tc::routers::files_api
