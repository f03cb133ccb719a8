#pragma once
// The status line and header of every answer, laid out in one place. Framing belongs to
// the transport, not to handlers: the fields that describe the body's length or coding
// and the connection (Content-Length, Transfer-Encoding, Connection, Upgrade...) are
// dropped from what a handler set and written here to match what is really sent.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace tc::http {

// How the bytes after the head are delimited.
struct BodyFraming {
    enum class Kind { none, length, chunked };
    Kind kind = Kind::none;
    std::uint64_t length = 0;  // for Kind::length: the whole body, also when a HEAD answer omits it

    static BodyFraming of_length(std::uint64_t bytes) { return {Kind::length, bytes}; }
    static BodyFraming chunked() { return {Kind::chunked, 0}; }
};

// Whether a handler's field would contradict the framing the transport writes.
bool is_framing_field(std::string_view name);

// Informational answers, 204 and 304 carry no body: no framing is written for them.
bool status_carries_no_body(int status);

// The status line and fields, ending with the empty line. Field values never carry a line
// break into the answer.
std::string answer_head(int status, const Headers& fields, BodyFraming framing, bool keep_alive, unsigned version);

// "100 Continue": the go-ahead for a body the client holds back until asked.
std::string continue_head(unsigned version);

}  // namespace tc::http
