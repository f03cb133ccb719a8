#include "schemas/terminal.hpp"

namespace tc::schemas {

using http::Default;
using http::Maximum;
using http::Minimum;
using http::Record;
using http::Type;

const Record& TerminalWebSocketQuery() {
    static const Record record = std::move(Record("TerminalWebSocketQuery", "Query parameters")
            .field("token", Type::string().or_null(), "Bearer token", Default{nullptr})
            .field("cols", Type::integer(), "Terminal width in columns", Default{80}, Minimum{10}, Maximum{300})
            .field("rows", Type::integer(), "Terminal height in rows", Default{24}, Minimum{5}, Maximum{100})
            .field("timeout", Type::integer(), "Idle timeout in seconds", Default{300}, Minimum{30}, Maximum{3600}));
    return record;
}

}  // namespace tc::schemas
