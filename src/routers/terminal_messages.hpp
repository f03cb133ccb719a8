#pragma once
// The terminal WebSocket's client messages, decoded apart from any connection: a plain
// function of the frame, so that it can be tested and fuzzed alone.
#include <stdexcept>
#include <string>
#include <string_view>

namespace tc::routers {

// A frame that ends the connection (and its shell): a binary frame, JSON that is not an
// object, or input whose data is a number, true, false or null.
class FrameRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ClientMessage {
    enum class Kind {
        ignored,           // no type, a type that is not text, or one this server does not know
        not_json,          // skipped with a warning
        input,             // `data` to write
        input_not_text,    // an object or array as data: nothing written, with a warning
        resize,            // `cols` by `rows`, the query's values where absent
        resize_not_whole,  // a size that is not a whole number: ignored with a warning
        end,               // the client ends its shell for good (a kept shell is not kept)
    };
    Kind kind = Kind::ignored;
    std::string data;
    // 65536 stands for anything above 65535, which no terminal takes.
    long long cols = 0;
    long long rows = 0;
};

// Decodes one frame. `cols` and `rows` are the connection's query values. Throws
// FrameRefused for a frame that ends the connection; any other text decodes to a kind.
ClientMessage decode_client_message(bool binary, std::string_view text, long long cols, long long rows);

}  // namespace tc::routers
