#pragma once
// Drains one output pipe of a child on the event loop, by readiness, until the pipe reaches
// its end or reading is stopped. Stopping never leaves a wait pending on the descriptor it
// closes. Internal to utils/child_process*.
#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "async/descriptor_watch.hpp"
#include "async/unique_function.hpp"
#include "child_process_spawn.hpp"

namespace tc::child_process_detail {

// Loop thread only. Must outlive its reading (until `on_end` has run).
class PipeReader {
public:
    // Runs once, when reading has ended: with null at the pipe's end or after stop(), with
    // the error when the pipe could not be watched (it is then closed unread).
    using OnEnd = async::UniqueFunction<void(std::exception_ptr)>;

    // `read_end` must be non-blocking. Reads into `sink`, keeping at most `limit` bytes there
    // (0: no limit) and counting the rest in `dropped`.
    PipeReader(async::EventLoop& loop, Fd read_end, std::string& sink, std::size_t limit, std::size_t& dropped);
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    void start(OnEnd on_end);
    // Reads what the pipe holds now, then stops reading and closes the read end, though a
    // writer may still hold the other end.
    void stop();
    bool reading() const { return read_end_.open(); }

private:
    void watch();
    void on_readable();
    void end(std::exception_ptr failure);

    async::EventLoop& loop_;
    Fd read_end_;
    // Declared after read_end_, so it is gone before the descriptor closes.
    std::unique_ptr<async::DescriptorWatch> watch_;
    std::string& sink_;
    std::size_t limit_;
    std::size_t& dropped_;
    OnEnd on_end_;
};

}  // namespace tc::child_process_detail
