// Queries, segments and selectors.
#include "utils/jsonpath/parser.hpp"

namespace tc::jsonpath::detail {

void Parser::enter(std::size_t position) {
    // Each filter calls enter before its expression and leave after it. Going past MAX_NESTING
    // throws at the position where the too-deep construct began.
    if (++depth_ > MAX_NESTING) {
        Cursor::fail_at(position, "expression nested more than " + std::to_string(MAX_NESTING) + " levels deep");
    }
}

PathQuery Parser::parse_query() {
    // The '$' must be the very first byte; leading blanks are not skipped.
    if (!cursor_.accept('$')) cursor_.fail("a query must start with '$'");
    PathQuery query = path_query(true);
    if (!cursor_.at_end()) {
        // path_query gives back any blanks that no segment follows, so trailing blanks reach this
        // point and get their own message.
        cursor_.fail(Cursor::is_blank(cursor_.peek()) ? "blank space at the end of the query"
                                                      : "unexpected character");
    }
    return query;
}

bool Parser::at_segment_start() const {
    return cursor_.peek() == '[' || cursor_.peek() == '.';
}

// After the $ or @: any number of segments, each optionally preceded by blanks.
PathQuery Parser::path_query(bool absolute) {
    PathQuery query;
    query.absolute = absolute;
    while (true) {
        const std::size_t before = cursor_.position();
        cursor_.skip_blanks();
        if (cursor_.at_end() || !at_segment_start()) {
            // Rewinding leaves blanks that are not followed by a segment to the caller, such as
            // the blank before an operator in a filter like @.a == 1.
            cursor_.reset(before);  // blanks belong to whatever follows
            break;
        }
        query.segments.push_back(segment());
        const Segment& added = query.segments.back();
        // A query stays singular only while every segment is non-descendant and has exactly one
        // name or index selector. So $.a[0] is singular, while $.a[*] and $..a are not.
        if (added.descendant || added.selectors.size() != 1 ||
            (added.selectors[0].kind != Selector::Kind::name && added.selectors[0].kind != Selector::Kind::index)) {
            query.singular = false;
        }
    }
    return query;
}

Segment Parser::segment() {
    Segment segment;
    if (cursor_.accept('[')) {
        bracketed_selection(segment);
        return segment;
    }
    // A second '.' makes a descendant segment. This is followed either by a bracket or by a
    // shorthand name or '*'.
    cursor_.expect('.', "'.' or '['");
    if (cursor_.accept('.')) {
        segment.descendant = true;
        if (cursor_.accept('[')) {
            bracketed_selection(segment);
            return segment;
        }
    }
    Selector selector;
    if (cursor_.accept('*')) {
        selector.kind = Selector::Kind::wildcard;
    } else if (cursor_.at_name_start()) {
        selector.kind = Selector::Kind::name;
        selector.name = cursor_.member_name();
    } else {
        cursor_.fail(segment.descendant ? "expected a member name, '*' or '[' after '..'"
                                        : "expected a member name or '*' after '.'");
    }
    segment.selectors.push_back(std::move(selector));
    return segment;
}

// After '[': selectors separated by commas, then ']'.
void Parser::bracketed_selection(Segment& segment) {
    // At least one selector is required, so "[]" fails in selector. Blanks are allowed around each
    // selector and comma, and a trailing comma as in "[0,]" also fails.
    while (true) {
        cursor_.skip_blanks();
        segment.selectors.push_back(selector());
        cursor_.skip_blanks();
        if (cursor_.accept(']')) return;
        cursor_.expect(',', "',' or ']'");
    }
}

Selector Parser::selector() {
    Selector selector;
    const char c = cursor_.peek();
    if (c == '\'' || c == '"') {
        selector.kind = Selector::Kind::name;
        selector.name = cursor_.string_literal();
    } else if (c == '*') {
        cursor_.accept('*');
        selector.kind = Selector::Kind::wildcard;
    } else if (c == '?') {
        // The nesting error points at the '?'. logical_or may reach selector again through nested
        // queries, which is the recursion that depth_ bounds.
        const std::size_t start = cursor_.position();
        cursor_.accept('?');
        cursor_.skip_blanks();
        enter(start);
        selector.kind = Selector::Kind::filter;
        selector.filter = std::make_unique<Expr>(logical_or());
        leave();
    } else if (c == '-' || c == ':' || (c >= '0' && c <= '9')) {
        selector = index_or_slice();
    } else if (cursor_.at_end()) {
        cursor_.fail("unexpected end, expected a selector");
    } else {
        cursor_.fail("expected a selector (a quoted name, '*', an index, a slice or a filter)");
    }
    return selector;
}

// [start S] ':' S [end S] [':' [S step]], or a lone integer.
Selector Parser::index_or_slice() {
    Selector selector;
    std::optional<std::int64_t> start;
    // start is empty only when the next byte is ':'. That ':' is then accepted, so the index
    // branch always has a start.
    if (cursor_.peek() != ':') start = cursor_.integer();
    const std::size_t after_start = cursor_.position();
    cursor_.skip_blanks();
    if (!cursor_.accept(':')) {
        // Blanks after a lone index are given back; bracketed_selection skips them itself.
        cursor_.reset(after_start);
        selector.kind = Selector::Kind::index;
        selector.index = *start;
        return selector;
    }
    selector.kind = Selector::Kind::slice;
    selector.slice.start = start;
    cursor_.skip_blanks();
    // End and step are both optional. For example, "1:" has only a start, and "::-1" has only a
    // step of -1.
    if (cursor_.peek() == '-' || (cursor_.peek() >= '0' && cursor_.peek() <= '9')) {
        selector.slice.end = cursor_.integer();
        cursor_.skip_blanks();
    }
    if (cursor_.accept(':')) {
        cursor_.skip_blanks();
        if (cursor_.peek() == '-' || (cursor_.peek() >= '0' && cursor_.peek() <= '9')) {
            selector.slice.step = cursor_.integer();
        }
    }
    return selector;
}

}  // namespace tc::jsonpath::detail
