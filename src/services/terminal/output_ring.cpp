/*
 * Keeps the newest output in a circular byte buffer: start_ is where the oldest byte sits and
 * size_ counts the bytes after it, wrapping at capacity_. append copies a chunk in at most two
 * pieces around the wrap, after drop_front has made room; drop_front also skips the continuation
 * bytes of a character it cut, so the kept text always begins at a character.
 */
#include "services/terminal/output_ring.hpp"

#include <algorithm>
#include <cstring>

namespace tc::terminal {

namespace {

bool continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// At least 4 bytes, the length of the longest UTF-8 character.
OutputRing::OutputRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 4)) {}

void OutputRing::append(std::string_view text) {
    if (text.empty()) return;
    if (!buffer_) buffer_.reset(new char[capacity_]);  // not zeroed: pages count once written
    if (text.size() >= capacity_) {
        // Only the end fits: start it at a character of its own.
        std::size_t from = text.size() - capacity_;
        while (from < text.size() && continuation_byte(static_cast<unsigned char>(text[from]))) ++from;
        text.remove_prefix(from);
        start_ = 0;
        size_ = 0;
    }
    // Example: capacity 8 holding 6 bytes, appending 4 drops 2 from the front, or more when the
    // third byte continues a character.
    if (size_ + text.size() > capacity_) drop_front(size_ + text.size() - capacity_);
    std::size_t end = (start_ + size_) % capacity_;
    const std::size_t first = std::min(text.size(), capacity_ - end);
    std::memcpy(buffer_.get() + end, text.data(), first);
    std::memcpy(buffer_.get(), text.data() + first, text.size() - first);
    size_ += text.size();
}

void OutputRing::drop_front(std::size_t count) {
    count = std::min(count, size_);
    while (count < size_ && continuation_byte(at(count))) ++count;
    start_ = (start_ + count) % capacity_;
    size_ -= count;
}

std::string OutputRing::contents() const {
    std::string text;
    if (size_ == 0) return text;
    text.reserve(size_);
    const std::size_t first = std::min(size_, capacity_ - start_);
    text.append(buffer_.get() + start_, first);
    text.append(buffer_.get(), size_ - first);
    return text;
}

}  // namespace tc::terminal
