/*
 * Parses an Accept-Encoding value into per-coding weights and picks the coding to serve.
 * parse_accept_encoding walks the text once with Reader, taking a token, an optional `;q=` weight
 * and a comma for each element. It records each name through remember into an AcceptedCodings
 * whose -1 fields mark codings never named. choose_content_coding then compares the br, gzip and
 * identity weights, with the `*` weight standing in for unnamed codings.
 */
#include "http/content_coding.hpp"

#include <string>

#include "utils/text.hpp"

namespace tc::http {

namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the value; every step moves forward, so the work is bounded by its length.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool done() const { return pos_ == text_.size(); }
    // Only valid while done() is false; every caller checks that first.
    char peek() const { return text_[pos_]; }
    bool take(char c) {
        if (done() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void skip_blanks() {
        while (!done() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }
    std::string_view token() {
        const std::size_t start = pos_;
        while (!done() && is_token_char(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }
    // "0", "0.5", "0.125", "1", "1.000": thousandths; nothing for any other form.
    std::optional<int> weight() {
        // Leading 0: up to three fraction digits scaled to thousandths, so `0.5` gives 500 and
        // `0.25` gives 250; a fourth digit is left unread, so `0.1234` fails at the caller's comma
        // check.
        if (take('0')) {
            int value = 0;
            if (take('.')) {
                int scale = 100;
                for (int i = 0; i < 3 && !done() && is_digit(peek()); ++i, scale /= 10) value += (text_[pos_++] - '0') * scale;
            }
            return value;
        }
        if (take('1')) {
            if (take('.')) {
                // After `1.` only zeros are consumed; `1.5` returns 1000 but leaves `5` behind,
                // which the caller then rejects.
                for (int i = 0; i < 3 && !done() && peek() == '0'; ++i) ++pos_;
            }
            return 1000;
        }
        return std::nullopt;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

void remember(AcceptedCodings& accepted, std::string_view name, int weight) {
    int* slot = nullptr;
    if (iequals_ascii(name, "br")) {
        slot = &accepted.br;
    } else if (iequals_ascii(name, "gzip") || iequals_ascii(name, "x-gzip")) {
        slot = &accepted.gzip;
    } else if (iequals_ascii(name, "identity")) {
        slot = &accepted.identity;
    } else if (name == "*") {
        slot = &accepted.any;
    }
    // A slot is written only while still -1, so in `gzip;q=0, gzip` the first mention's 0 stands;
    // unknown names are parsed but dropped.
    if (slot != nullptr && *slot < 0) *slot = weight;
}

}  // namespace

std::optional<AcceptedCodings> parse_accept_encoding(std::string_view value) {
    if (value.size() > MAX_ACCEPT_ENCODING_BYTES) return std::nullopt;
    AcceptedCodings accepted;
    Reader reader(value);
    std::size_t elements = 0;
    reader.skip_blanks();
    while (!reader.done()) {
        if (reader.take(',')) {  // empty list elements are allowed
            reader.skip_blanks();
            continue;
        }
        const std::string_view name = reader.token();
        // Only named elements count toward the limit; bare commas do not.
        if (name.empty() || ++elements > MAX_ACCEPT_ENCODING_ELEMENTS) return std::nullopt;
        int weight = 1000;
        reader.skip_blanks();
        if (reader.take(';')) {
            reader.skip_blanks();
            if (!(reader.take('q') || reader.take('Q')) || !reader.take('=')) return std::nullopt;
            std::optional<int> given = reader.weight();
            if (!given) return std::nullopt;
            weight = *given;
            reader.skip_blanks();
        }
        // After an element only a comma or the end may follow, which rejects `gzip foo` and any
        // other trailing text.
        if (!reader.done() && !reader.take(',')) return std::nullopt;
        reader.skip_blanks();
        remember(accepted, name, weight);
    }
    return accepted;
}

ContentCoding choose_content_coding(const AcceptedCodings& accepted, bool have_br, bool have_gzip) {
    // A coding not named takes the `*` weight, or 0 when `*` is absent too, which counts as
    // refused.
    auto weight_of = [&](int named) { return named >= 0 ? named : (accepted.any >= 0 ? accepted.any : 0); };
    ContentCoding best = ContentCoding::identity;
    int best_weight = 0;
    // The strict > means gzip must beat br's weight to replace it, so br wins ties.
    if (have_br && weight_of(accepted.br) > best_weight) {
        best = ContentCoding::br;
        best_weight = weight_of(accepted.br);
    }
    if (have_gzip && weight_of(accepted.gzip) > best_weight) {
        best = ContentCoding::gzip;
        best_weight = weight_of(accepted.gzip);
    }
    // Not named at all, the file as it is stays acceptable, below every coding the client
    // asked for.
    const int identity_weight =
        accepted.identity >= 0 ? accepted.identity : (accepted.any >= 0 ? accepted.any : 1);
    // For `gzip;q=0.5` alone, gzip scores 500 against an identity default of 1; for `*;q=0`, every
    // score is 0, nothing beats best_weight and identity is kept.
    if (identity_weight > best_weight) return ContentCoding::identity;
    return best;
}

std::string_view content_coding_name(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::br: return "br";
        case ContentCoding::gzip: return "gzip";
        case ContentCoding::identity: break;
    }
    return {};
}

std::string_view content_coding_suffix(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::br: return ".br";
        case ContentCoding::gzip: return ".gz";
        case ContentCoding::identity: break;
    }
    return {};
}

}  // namespace tc::http
