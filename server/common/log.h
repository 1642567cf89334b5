#pragma once

#include <optional>
#include <string_view>

namespace tandrel::server {

// How much the server says: each level includes the ones above it.
enum class LogLevel { Error, Warn, Info, Debug };

// The level below which lines are dropped; info until set (the --log-level flag).
void set_log_level(LogLevel level);
bool log_enabled(LogLevel level);

// "error", "warn", "info" or "debug"; nothing for any other name.
std::optional<LogLevel> parse_log_level(std::string_view name);

// One line on standard output, prefixed with the program's name (and "error: ", "warning: " or
// "debug: " for those levels) and flushed at once, so that scripts and tests waiting for a line
// see it without delay. Lines from several threads never interleave. Callers never pass a
// password, token, code, key or mail body.
void log_error(std::string_view text);
void log_warn(std::string_view text);
void log_info(std::string_view text);
void log_debug(std::string_view text);

// An info line at the rate of requests: kept in memory and written with others, so that a busy
// server does not pay a write for each. It goes out within half a second, before any line of the
// functions above (which keeps the order), and at exit.
void log_info_buffered(std::string_view text);

// An info line; the form most of the server's lines were written in.
inline void log_line(std::string_view text) { log_info(text); }

} // namespace tandrel::server
