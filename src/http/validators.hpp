#pragma once
// Validators of a file answer (entity tag and modification date) and the conditional
// request headers read against them: If-None-Match, If-Modified-Since and If-Range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tc::http {

// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string http_date(std::int64_t seconds_since_epoch);
// The fixed form above only (what every current client sends); nothing for anything else.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// Whether an If-None-Match value is "*" or lists `etag` (a quoted tag as this server
// makes them), a "W/" prefix ignored. A malformed value matches nothing.
bool none_match_hits(std::string_view header, std::string_view etag);

// Whether a range may be sent under this If-Range value: an entity tag must equal `etag`
// exactly (a weak one never does), a date must equal the last modification time.
bool if_range_holds(std::string_view header, std::string_view etag, std::int64_t last_modified);

}  // namespace tc::http
