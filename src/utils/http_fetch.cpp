#include "utils/http_fetch.hpp"

#include <coroutine>
#include <memory>
#include <unordered_map>

#include "async/descriptor_watch.hpp"
#include "async/timer.hpp"
#include "utils/curl_library.hpp"
#include "utils/logging.hpp"

namespace tc {

namespace {

// Idle easy handles kept for reuse; more are made when more requests run at once.
constexpr std::size_t MAX_IDLE_HANDLES = 8;
constexpr const char* USER_AGENT = "tarnwick-console";

class CurlDriver;

// One request in flight. Owned by the awaiting operation; the driver holds it while curl does.
struct Transfer {
    ~Transfer() {
        if (headers != nullptr) curl->slist_free_all(headers);
    }

    const CurlLibrary* curl = nullptr;  // set when the driver takes the transfer
    CurlDriver* driver = nullptr;       // set while curl runs the transfer
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::size_t max_body_bytes = 0;
    bool body_too_large = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    FetchResponse response;
    std::coroutine_handle<> waiter;
    std::shared_ptr<void> loop_hold;  // the loop keeps running while curl works
};

std::string size_text(std::size_t bytes) {
    constexpr std::size_t MIB = std::size_t{1} << 20;
    return bytes % MIB == 0 ? std::to_string(bytes / MIB) + " MiB" : std::to_string(bytes) + " bytes";
}

bool holds_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer.response.body.size() + bytes > transfer.max_body_bytes) {
        transfer.body_too_large = true;
        return 0;  // anything but `bytes` ends the transfer
    }
    transfer.response.body.append(data, bytes);
    return bytes;
}

// The loop's one multi handle. curl says which sockets to watch and when to call back; this
// turns those wishes into descriptor watches and a timer on the loop.
class CurlDriver {
public:
    // Only once the process's libcurl has loaded.
    explicit CurlDriver(async::EventLoop& loop) : curl_(*process_curl_library().library), loop_(loop), timer_(loop) {
        multi_ = curl_.multi_init();
        if (multi_ == nullptr) throw std::runtime_error("cannot create an HTTP client handle");
        curl_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket);
        curl_.multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer);
        curl_.multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    }

    ~CurlDriver() {
        // The loop is going away: transfers still running are dropped unanswered.
        for (auto& [easy, transfer] : running_) {
            curl_.multi_remove_handle(multi_, easy);
            curl_.easy_cleanup(easy);
            transfer->easy = nullptr;
            transfer->driver = nullptr;
            transfer->loop_hold.reset();
        }
        running_.clear();
        watches_.clear();
        timer_.cancel();
        curl_.multi_cleanup(multi_);
        for (CURL* easy : idle_) curl_.easy_cleanup(easy);
    }

    CurlDriver(const CurlDriver&) = delete;
    CurlDriver& operator=(const CurlDriver&) = delete;

    // Hands the transfer to curl. False when it could not start (the response says why).
    bool start(const std::shared_ptr<Transfer>& transfer, const FetchRequest& request) {
        transfer->curl = &curl_;
        for (const auto& [name, value] : request.headers) {
            if (holds_line_break(name) || holds_line_break(value)) {
                transfer->response.failure = FetchResponse::Failure::refused;
                transfer->response.error = "the request header " + std::string(holds_line_break(name) ? "name" : name) +
                                           " holds a line break";
                return false;
            }
            transfer->headers = curl_.slist_append(transfer->headers, (name + ": " + value).c_str());
        }
        CURL* easy = take_handle();
        if (easy == nullptr) return fail_to_start(*transfer, "cannot create an HTTP client handle");
        transfer->easy = easy;
        transfer->max_body_bytes = request.max_body_bytes;
        curl_.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
        curl_.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        curl_.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_.easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
        curl_.easy_setopt(easy, CURLOPT_USERAGENT, USER_AGENT);
        curl_.easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);
        curl_.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_.easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_.easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
        if (const CURLMcode code = curl_.multi_add_handle(multi_, easy); code != CURLM_OK) {
            recycle(easy);
            transfer->easy = nullptr;
            return fail_to_start(*transfer, curl_.multi_strerror(code));
        }
        transfer->driver = this;
        transfer->loop_hold = loop_.keep_alive();
        running_.emplace(easy, transfer);
        return true;
    }

    // The awaiting coroutine went away: stop the transfer and forget it.
    void abandon(Transfer& transfer) {
        CURL* easy = transfer.easy;
        transfer.driver = nullptr;
        transfer.easy = nullptr;
        transfer.loop_hold.reset();
        curl_.multi_remove_handle(multi_, easy);
        recycle(easy);
        running_.erase(easy);  // may free `transfer`: last
    }

private:
    static bool fail_to_start(Transfer& transfer, std::string error) {
        transfer.response.failure = FetchResponse::Failure::transport;
        transfer.response.error = std::move(error);
        return false;
    }

    CURL* take_handle() {
        if (idle_.empty()) return curl_.easy_init();
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
    }

    void recycle(CURL* easy) {
        if (idle_.size() < MAX_IDLE_HANDLES) {
            curl_.easy_reset(easy);  // drops every option (and our pointers); keeps caches
            idle_.push_back(easy);
        } else {
            curl_.easy_cleanup(easy);
        }
    }

    // curl's callbacks must not call back into curl: these only change watches and the timer.
    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
        auto& driver = *static_cast<CurlDriver*>(user);
        if (what == CURL_POLL_REMOVE) {
            driver.watches_.erase(socket);
            return 0;
        }
        auto& watch = driver.watches_[socket];
        try {
            if (!watch) watch = std::make_unique<async::DescriptorWatch>(driver.loop_, socket);
        } catch (const std::exception& error) {
            driver.watches_.erase(socket);
            log::get("http_fetch")->error("Cannot watch an outbound connection: {}", error.what());
            return -1;
        }
        const bool readable = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
        const bool writable = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
        watch->watch(readable, writable, [&driver, socket](bool ready_to_read, bool ready_to_write) {
            driver.act(socket, (ready_to_read ? CURL_CSELECT_IN : 0) | (ready_to_write ? CURL_CSELECT_OUT : 0));
        });
        return 0;
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& driver = *static_cast<CurlDriver*>(user);
        if (timeout_ms < 0) {
            driver.timer_.cancel();
        } else {
            driver.timer_.start(std::chrono::milliseconds(timeout_ms),
                                [&driver] { driver.act(CURL_SOCKET_TIMEOUT, 0); });
        }
        return 0;
    }

    void act(curl_socket_t socket, int events) {
        int still_running = 0;
        curl_.multi_socket_action(multi_, socket, events, &still_running);
        collect_finished();
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_.multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;  // the message dies with remove_handle
            auto found = running_.find(easy);
            if (found == running_.end()) continue;
            std::shared_ptr<Transfer> transfer = std::move(found->second);
            running_.erase(found);
            curl_.multi_remove_handle(multi_, easy);
            complete(transfer, result);
        }
    }

    void complete(const std::shared_ptr<Transfer>& transfer, CURLcode result) {
        FetchResponse& response = transfer->response;
        long status = 0;
        curl_.easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        if (result != CURLE_OK) {
            if (transfer->body_too_large || result == CURLE_FILESIZE_EXCEEDED) {
                response.failure = FetchResponse::Failure::body_too_large;
                response.error = "response body larger than " + size_text(transfer->max_body_bytes);
                response.body.clear();
            } else {
                response.failure = FetchResponse::Failure::transport;
                response.error = transfer->error_buffer[0] != '\0' ? transfer->error_buffer : curl_.easy_strerror(result);
            }
        }
        recycle(transfer->easy);
        transfer->easy = nullptr;
        transfer->driver = nullptr;
        transfer->loop_hold.reset();
        // Resume from a fresh turn of the loop, not from inside curl's bookkeeping; a coroutine
        // destroyed meanwhile has released the transfer and is left alone.
        loop_.post([weak = std::weak_ptr<Transfer>(transfer)] {
            if (auto alive = weak.lock(); alive && alive->waiter) std::exchange(alive->waiter, {}).resume();
        });
    }

    const CurlLibrary& curl_;
    async::EventLoop& loop_;
    CURLM* multi_ = nullptr;
    async::Timer timer_;
    std::unordered_map<curl_socket_t, std::unique_ptr<async::DescriptorWatch>> watches_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
    std::vector<CURL*> idle_;
};

// The awaiter of one fetch. Its destruction while the transfer runs (the coroutine frame
// destroyed) takes the transfer off curl, so no callback reaches freed memory.
class FetchOperation {
public:
    FetchOperation(CurlDriver& driver, const FetchRequest& request)
        : driver_(driver), request_(request), transfer_(std::make_shared<Transfer>()) {}
    ~FetchOperation() {
        if (transfer_->driver != nullptr) transfer_->driver->abandon(*transfer_);
    }
    FetchOperation(const FetchOperation&) = delete;
    FetchOperation& operator=(const FetchOperation&) = delete;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiter) {
        transfer_->waiter = waiter;
        if (driver_.start(transfer_, request_)) return true;
        transfer_->waiter = {};
        return false;
    }
    FetchResponse await_resume() { return std::move(transfer_->response); }

private:
    CurlDriver& driver_;
    const FetchRequest& request_;
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace

async::Task<FetchResponse> fetch(async::EventLoop& loop, FetchRequest request) {
    // The process's first request loads libcurl here, on the loop, once (about 20 ms): a
    // wait on the pool could not be abandoned safely by a coroutine destroyed meanwhile.
    if (const CurlLoad& curl = process_curl_library(); !curl.library) {
        FetchResponse unavailable;
        unavailable.failure = FetchResponse::Failure::transport;
        unavailable.error = "HTTP client library unavailable: " + curl.error;
        co_return unavailable;
    }
    FetchOperation operation(loop.attached<CurlDriver>(), request);
    co_return co_await operation;
}

}  // namespace tc
