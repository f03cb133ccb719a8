#include "child_process_output.hpp"

#include <utility>

namespace tc::child_process_detail {

namespace {

// Read at most this much per readiness, so a writer that never pauses cannot hold the loop;
// also the most the final read of stop() takes (a pipe holds at most 1 MiB unless the
// system's limit was raised).
constexpr std::size_t READ_SLICE_BYTES = std::size_t{1} << 20;

}  // namespace

PipeReader::PipeReader(async::EventLoop& loop, Fd read_end, std::string& sink, std::size_t limit,
                       std::size_t& dropped)
    : loop_(loop), read_end_(std::move(read_end)), sink_(sink), limit_(limit), dropped_(dropped) {}

void PipeReader::start(OnEnd on_end) {
    on_end_ = std::move(on_end);
    watch();
}

void PipeReader::watch() {
    try {
        // The loop reports readiness as it changes: a watch renewed while data is waiting
        // reports it at once, which is how the reading goes on after a full slice.
        watch_.reset();
        watch_ = std::make_unique<async::DescriptorWatch>(loop_, read_end_.get());
        watch_->watch(true, false, [this](bool, bool) { on_readable(); });
    } catch (...) {
        end(std::current_exception());
    }
}

void PipeReader::on_readable() {
    switch (drain_some(read_end_.get(), sink_, limit_, dropped_, READ_SLICE_BYTES)) {
        case Drained::empty:
            return;  // the watch fires again when more arrives
        case Drained::budget_used:
            watch();  // lets the loop's other work run before the next slice
            return;
        case Drained::ended:
            end(nullptr);
            return;
    }
}

void PipeReader::stop() {
    if (!reading()) return;
    // Output written just before the child's exit may still sit in the pipe.
    drain_some(read_end_.get(), sink_, limit_, dropped_, READ_SLICE_BYTES);
    end(nullptr);
}

void PipeReader::end(std::exception_ptr failure) {
    watch_.reset();  // off the loop before the descriptor closes
    read_end_.reset();
    if (!on_end_) return;
    OnEnd done = std::move(on_end_);
    done(std::move(failure));
}

}  // namespace tc::child_process_detail
