#pragma once
#include <chrono>
#include <string>

namespace tc {

// Local time as 2025-03-01T14:05:09.120400, without the fraction when the
// microseconds are zero (2025-03-01T14:05:09).
std::string iso_local_timestamp(std::chrono::system_clock::time_point when);

// Local time as 20250301T140509, for names of files kept aside.
std::string compact_local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace tc
