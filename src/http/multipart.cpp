/*
 * Parses multipart/form-data bodies incrementally. multipart_boundary takes the boundary from a
 * Content-Type value; MultipartReader is given one chunk at a time through feed and drained
 * through next. next walks a state machine from the preamble through boundary lines, part headers
 * and part bodies to the epilogue, yielding part_begin, part_data, part_end and body_end events.
 * Data events view either the caller's chunk or released_, so they stay valid only until the next
 * call. Errors throw MultipartError and latch the failed state; finish confirms the final boundary
 * was seen.
 */
#include "http/multipart.hpp"

#include <string.h>

#include <algorithm>
#include <vector>

#include "http/header_parameters.hpp"
#include "utils/text.hpp"

namespace tc::http {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view BLANK_LINE = "\r\n\r\n";
constexpr std::size_t MAX_BOUNDARY_LENGTH = 70;

bool is_boundary_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Allows 1 to 70 characters from the set above, with no trailing space.
bool is_valid_boundary(std::string_view boundary) {
    return !boundary.empty() && boundary.size() <= MAX_BOUNDARY_LENGTH && boundary.back() != ' ' &&
           std::all_of(boundary.begin(), boundary.end(), is_boundary_char);
}

// A name must be printable ASCII with no space, control character or colon.
bool is_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return c > ' ' && c < 127 && c != ':';
    });
}

// Returns the offset of the first occurrence of needle, or npos.
std::size_t find_text(std::string_view haystack, std::string_view needle) {
    const void* found = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
    return found == nullptr ? std::string_view::npos : static_cast<const char*>(found) - haystack.data();
}

}  // namespace

std::string multipart_boundary(std::string_view content_type) {
    auto parsed = parse_parameterized_value(content_type);
    if (!parsed || !iequals_ascii(parsed->value, "multipart/form-data")) {
        throw MultipartError("Content-Type is not multipart/form-data");
    }
    const std::string* boundary = parsed->parameter("boundary");
    if (boundary == nullptr) throw MultipartError("Content-Type has no multipart boundary");
    if (!is_valid_boundary(*boundary)) throw MultipartError("Content-Type has an invalid multipart boundary");
    return *boundary;
}

// For boundary "abc" the delimiter is "\r\n--abc", so a boundary only counts when it starts a
// line.
MultipartReader::MultipartReader(std::string_view boundary, std::size_t max_header_bytes)
    : delimiter_(std::string(CRLF) + "--" + std::string(boundary)), max_header_bytes_(max_header_bytes) {
    if (!is_valid_boundary(boundary)) throw MultipartError("Invalid multipart boundary");
    // The first boundary may open the body without a line end before it.
    held_ = std::string(CRLF);
}

void MultipartReader::feed(std::string_view chunk) {
    // A default event from next means the chunk is used up, and only then may the next chunk be
    // fed.
    if (!input_.empty()) throw std::logic_error("MultipartReader::feed before the previous chunk was used up");
    input_ = chunk;
}

MultipartEvent MultipartReader::next() {
    switch (state_) {
        case State::preamble:
            return scan_for_delimiter(false);
        case State::boundary_line:
            return read_boundary_line();
        case State::part_headers:
            return read_part_headers();
        case State::part_body:
            return scan_for_delimiter(true);
        case State::epilogue:
            input_ = {};
            return {};
        case State::failed:
            break;
    }
    // Once failed, every later call throws the stored message again.
    throw MultipartError(failure_);
}

void MultipartReader::finish() const {
    if (state_ == State::failed) throw MultipartError(failure_);
    if (state_ != State::epilogue) throw MultipartError("Multipart body ends before its final boundary");
}

void MultipartReader::fail(const std::string& message) {
    state_ = State::failed;
    failure_ = message;
    input_ = {};
    throw MultipartError(message);
}

// Content up to the next delimiter: handed out as data in a part, dropped in the preamble.
MultipartEvent MultipartReader::scan_for_delimiter(bool emit_data) {
    released_.clear();
    const auto data_event = [](std::string_view data) {
        return MultipartEvent{MultipartEvent::Kind::part_data, data, nullptr};
    };

    // For delimiter "\r\n--abc", a chunk ending in "\r\n-" leaves those three bytes held; if the
    // next chunk starts with "-abc" the delimiter is complete, and if it starts with "xyz" they
    // were ordinary content.
    if (!held_.empty()) {
        // The held bytes are a proper prefix of the delimiter. A carriage return occurs
        // only at its start (boundaries cannot hold one), so either this chunk completes
        // them or none of them can begin a delimiter.
        const std::size_t missing = delimiter_.size() - held_.size();
        const std::size_t available = std::min(missing, input_.size());
        if (input_.substr(0, available) == std::string_view(delimiter_).substr(held_.size(), available)) {
            held_.append(input_.substr(0, available));
            input_.remove_prefix(available);
            if (available < missing) return {};
            held_.clear();
            return on_delimiter();
        }
        // On a mismatch the held bytes become content and are returned alone; input_ is left
        // untouched for the next call to scan.
        released_.swap(held_);
        held_.clear();
        if (emit_data) return data_event(released_);
    }
    if (input_.empty()) return {};

    const std::size_t found = find_text(input_, delimiter_);
    if (found != std::string_view::npos) {
        // Content before the delimiter is handed out first, leaving the delimiter at the front so
        // the next call finds it at offset 0.
        if (found > 0 && emit_data) {
            std::string_view content = input_.substr(0, found);
            input_.remove_prefix(found);
            return data_event(content);
        }
        input_.remove_prefix(found + delimiter_.size());
        return on_delimiter();
    }

    // Hold back a tail that could be the start of a delimiter cut by the chunk's end.
    std::size_t keep_from = input_.size();
    // A whole delimiter would already have been found, so only the last size-1 bytes can hold a
    // partial one; the earliest carriage return that starts one is kept.
    for (std::size_t i = input_.size() > delimiter_.size() ? input_.size() - delimiter_.size() + 1 : 0; i < input_.size(); ++i) {
        if (input_[i] == '\r' && std::string_view(delimiter_).starts_with(input_.substr(i))) {
            keep_from = i;
            break;
        }
    }
    held_.assign(input_.substr(keep_from));
    std::string_view content = input_.substr(0, keep_from);
    input_ = {};
    if (emit_data && !content.empty()) return data_event(content);
    return {};
}

MultipartEvent MultipartReader::on_delimiter() {
    // In the preamble there is no part to end, so reading goes straight on into the boundary line.
    const bool ends_part = state_ == State::part_body;
    state_ = State::boundary_line;
    if (ends_part) return {MultipartEvent::Kind::part_end, {}, nullptr};
    return next();
}

// After a delimiter: "--" closes the body, otherwise optional blanks and a line end.
MultipartEvent MultipartReader::read_boundary_line() {
    // Reads one byte at a time; after_cr_ and after_dash_ carry a split line across chunks.
    while (!input_.empty()) {
        const char c = input_.front();
        input_.remove_prefix(1);
        if (after_dash_) {
            if (c != '-') fail("Malformed multipart boundary line");
            // Everything after the closing "--" is the epilogue and is dropped.
            state_ = State::epilogue;
            input_ = {};
            return {MultipartEvent::Kind::body_end, {}, nullptr};
        }
        if (after_cr_) {
            if (c != '\n') fail("Malformed multipart boundary line");
            after_cr_ = false;
            state_ = State::part_headers;
            // Seeding CR LF lets a part with no headers be found, since its blank line then sits
            // at offset 0.
            header_block_ = std::string(CRLF);
            return next();
        }
        if (c == '\r') {
            after_cr_ = true;
        } else if (c == '-') {
            after_dash_ = true;
        } else if (c != ' ' && c != '\t') {
            fail("Malformed multipart boundary line");
        }
    }
    return {};
}

// The part's header block, kept whole (up to its limit) until its blank line arrives.
MultipartEvent MultipartReader::read_part_headers() {
    // The block starts with the boundary line's CR LF, so an empty block is found too.
    const std::size_t limit = max_header_bytes_ + CRLF.size();
    const std::size_t old_size = header_block_.size();
    // The limit counts the seeded CR LF: max_header_bytes_ 1000 gives a limit of 1002.
    const std::size_t taken = std::min(input_.size(), limit - old_size);
    header_block_.append(input_.substr(0, taken));
    // Searching from 3 bytes before the new data finds a blank line split across chunks, such as
    // "\r\n\r" followed by "\n".
    const std::size_t end = header_block_.find(BLANK_LINE, old_size >= 3 ? old_size - 3 : 0);
    if (end == std::string::npos) {
        input_.remove_prefix(taken);
        if (header_block_.size() >= limit) {
            fail("Multipart part header exceeds " + std::to_string(max_header_bytes_) + " bytes");
        }
        return {};
    }
    // Only the bytes through the blank line are consumed; any appended bytes past it stay in
    // input_ as body data.
    input_.remove_prefix(end + BLANK_LINE.size() - old_size);
    // For the block "\r\nA: b\r\n\r\n", end is 6 and the headers passed are "A: b".
    parse_part_headers(end == 0 ? std::string_view() : std::string_view(header_block_).substr(CRLF.size(), end - CRLF.size()));
    header_block_.clear();
    header_block_.shrink_to_fit();
    state_ = State::part_body;
    // The pointer to part_ stays valid only until the next part's headers reset it.
    return {MultipartEvent::Kind::part_begin, {}, &part_};
}

void MultipartReader::parse_part_headers(std::string_view block) {
    part_ = MultipartPart{};
    // `block` ends right before the blank line; with no headers it is empty.
    std::vector<std::pair<std::string, std::string>> fields;
    while (!block.empty()) {
        const std::size_t line_end = block.find(CRLF);
        std::string_view line = block.substr(0, line_end);
        block = line_end == std::string_view::npos ? std::string_view() : block.substr(line_end + CRLF.size());
        if (line.empty()) fail("Malformed multipart part header line");
        if (line.front() == ' ' || line.front() == '\t') {
            // An old-style folded line continues the previous field.
            if (fields.empty()) fail("Malformed multipart part header line");
            // A folded line joins the previous value with a single space.
            fields.back().second += ' ';
            fields.back().second += trim_whitespace_view(line);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_header_name(line.substr(0, colon))) {
            fail("Malformed multipart part header line");
        }
        fields.emplace_back(std::string(line.substr(0, colon)), std::string(trim_whitespace_view(line.substr(colon + 1))));
    }
    for (auto& [name, value] : fields) part_.headers.add(std::move(name), std::move(value));

    const std::string* disposition_text = part_.headers.find("Content-Disposition");
    std::optional<ParameterizedValue> disposition;
    if (disposition_text != nullptr) disposition = parse_parameterized_value(*disposition_text);
    if (!disposition || !iequals_ascii(disposition->value, "form-data")) {
        fail("Multipart part has no valid form-data Content-Disposition header");
    }
    const std::string* name = disposition->parameter("name");
    if (name == nullptr) fail("Multipart part has no field name");
    part_.name = *name;
    std::optional<std::string> extended_filename;
    // filename* wins when it decodes; otherwise the plain filename is used, and a part with
    // neither has no filename.
    if (const std::string* encoded = disposition->parameter("filename*")) extended_filename = decode_extended_value(*encoded);
    if (extended_filename) {
        part_.filename = std::move(extended_filename);
    } else if (const std::string* filename = disposition->parameter("filename")) {
        part_.filename = *filename;
    }
    // Empty when the part has no Content-Type.
    part_.content_type = part_.headers.get("Content-Type");
}

}  // namespace tc::http
