#pragma once
// One stderr logger for the whole process, one line per message with time, level,
// origin and text. Secrets registered here are masked in every line, whatever
// formatted them (an error text, a URL, a command line). When stderr is the systemd
// journal (JOURNAL_STREAM names it), a line is "<priority>[origin] text" instead: the
// journal adds the time itself and keeps the level as the record's priority.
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

// Lines of the loggers named here are held back and written together: when 32 KiB are held,
// before any other line (so the order of lines holds), at flush_held_lines() and at exit.
// For the access log, whose one write per request was most of its cost.
void hold_lines_of(const std::string& origin);
// Writes the lines held back, if any.
void flush_held_lines();

// Whether `journal_stream` (JOURNAL_STREAM as systemd sets it, "device:inode" in decimal)
// names the file open on `fd`. A child that inherited the variable but not the stream says no.
bool is_journal_stream(std::string_view journal_stream, int fd);

// Tests only: sends the formatted lines to `output` instead of stderr (nullptr restores).
void redirect_output_for_testing(std::ostream* output);
// Tests only: the journal's line layout on or off, whatever stderr is.
void use_journal_format_for_testing(bool journal);

}  // namespace tc::log
