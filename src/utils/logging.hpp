#pragma once
// One stderr logger for the whole process, one line per message with time, level,
// origin and text. Secrets registered here are masked in every line, whatever
// formatted them (an error text, a URL, a command line).
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tc::log {

// Sets up the shared sink; safe to call more than once. Level debug unless TC_LOG_LEVEL says otherwise.
void init();

// A logger whose lines carry `origin` (for example "config_manager").
std::shared_ptr<spdlog::logger> get(const std::string& origin);

// Adds a value that must never appear in a log line; it is shown as "***" instead.
// Values shorter than 4 characters are ignored (they would mask ordinary words).
void register_secret(std::string_view secret);

// Tests only: sends the formatted lines to `output` instead of stderr (nullptr restores).
void redirect_output_for_testing(std::ostream* output);

}  // namespace tc::log
