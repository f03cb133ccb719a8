/*
 * Builds the raw text of an answer head. It writes the status line, then the handler's fields
 * minus those is_framing_field names. After them come the Content-Length or Transfer-Encoding that
 * BodyFraming describes, and a Connection field only when the keep-alive choice differs from the
 * version's default.
 */
#include "http/head_writer.hpp"

#include <array>

namespace tc::http {

namespace {

void append_line_safe(std::string& head, std::string_view value) {
    // Replacing CR and LF with a blank keeps a field value from ending its line early and starting
    // a new field.
    for (const char c : value) head += (c == '\r' || c == '\n') ? ' ' : c;
}

void append_status_line(std::string& head, int status, unsigned version) {
    // Any version other than 10 is written as 1.1.
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += reason_phrase(status);
    head += "\r\n";
}

}  // namespace

bool is_framing_field(std::string_view name) {
    static constexpr std::array<std::string_view, 8> framing{"Content-Length", "Transfer-Encoding", "Connection",
                                                             "Upgrade",        "Keep-Alive",        "Proxy-Connection",
                                                             "TE",             "Trailer"};
    for (std::string_view field : framing) {
        if (iequals(name, field)) return true;
    }
    return false;
}

bool status_carries_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string answer_head(int status, const Headers& fields, BodyFraming framing, bool keep_alive, unsigned version) {
    std::string head;
    // The capacity is only an estimate from the field count; the string still grows past it.
    head.reserve(192 + 48 * fields.fields().size());
    append_status_line(head, status, version);
    for (const auto& [name, value] : fields.fields()) {
        if (is_framing_field(name)) continue;
        head += name;
        head += ": ";
        append_line_safe(head, value);
        head += "\r\n";
    }
    // A 204 or 304 with length framing therefore gets no Content-Length at all, since the
    // handler's copy was dropped above.
    if (!status_carries_no_body(status)) {
        if (framing.kind == BodyFraming::Kind::length) {
            head += "Content-Length: ";
            head += std::to_string(framing.length);
            head += "\r\n";
        } else if (framing.kind == BodyFraming::Kind::chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        }
    }
    if (status >= 200) {
        if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
        if (version < 11 && keep_alive) head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head;
}

std::string continue_head(unsigned version) {
    std::string head;
    append_status_line(head, 100, version);
    head += "\r\n";
    return head;
}

}  // namespace tc::http
