/*
 * Defines the query record of the terminal WebSocket, giving each parameter its type, default and
 * range.
 */
#include "schemas/terminal.hpp"

namespace tc::schemas {

using http::Default;
using http::MaxLength;
using http::Maximum;
using http::Minimum;
using http::Record;
using http::Type;

const Record& TerminalWebSocketQuery() {
    // Example: a query with no parameters yields an 80 by 24 terminal with a 300 second idle
    // timeout, no kept shell and no attach. keep accepts only 0 or 1, and attach is capped at 64
    // characters.
    static const Record record = std::move(Record("TerminalWebSocketQuery", "Query parameters")
            .field("token", Type::string().or_null(), "Bearer token", Default{nullptr})
            .field("cols", Type::integer(), "Terminal width in columns", Default{80}, Minimum{10}, Maximum{300})
            .field("rows", Type::integer(), "Terminal height in rows", Default{24}, Minimum{5}, Maximum{100})
            .field("timeout", Type::integer(), "Idle timeout in seconds", Default{300}, Minimum{30}, Maximum{3600})
            .field("keep", Type::integer(),
                   "1: keep the shell for a while when the connection drops; the connected message then carries "
                   "the id that takes it back",
                   Default{0}, Minimum{0}, Maximum{1})
            .field("attach", Type::string().or_null(), "Id of a kept shell to take back", Default{nullptr},
                   MaxLength{64}));
    return record;
}

}  // namespace tc::schemas
