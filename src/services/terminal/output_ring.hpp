#pragma once
// The latest output of a kept shell, up to a fixed number of bytes: what a client that
// attaches again is shown first. Older output is dropped from the front as new output comes,
// always at a character boundary, so what is kept stays valid UTF-8 (the chunks put in are).
// Memory: one buffer of `capacity` bytes, taken at the first append and left uninitialised,
// so that a shell which printed little holds little resident memory.
#include <cstddef>
#include <string>
#include <memory>
#include <string_view>

namespace tc::terminal {

class OutputRing {
public:
    explicit OutputRing(std::size_t capacity);

    // Appends a chunk of valid UTF-8, dropping the oldest output as needed.
    void append(std::string_view text);
    // Everything kept, oldest first.
    std::string contents() const;
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

private:
    // Drops `count` bytes from the front, and then the continuation bytes of a character cut.
    void drop_front(std::size_t count);
    unsigned char at(std::size_t offset) const {
        return static_cast<unsigned char>(buffer_[(start_ + offset) % capacity_]);
    }

    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tc::terminal
