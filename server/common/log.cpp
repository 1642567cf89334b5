/*
 * Drops lines above one process-wide level and sends the rest to standard output; the four public
 * log functions differ only in the level and prefix they hand to write().
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace tandrel::server {

namespace {

std::atomic<LogLevel> threshold{LogLevel::Info};

void write(LogLevel level, const char* prefix, std::string_view text) {
    if (!log_enabled(level))
        return;
    // Shared by all callers; the line is built before the lock is taken, so threads queue only for
    // the output itself.
    static std::mutex mutex;
    std::string line = "tandrel-server: ";
    line += prefix;
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void set_log_level(LogLevel level) { threshold = level; }

// Enumerators grow from Error (0) to Debug (3): with the threshold at Warn (1), Error passes and
// Info (2) is dropped.
bool log_enabled(LogLevel level) { return level <= threshold.load(); }

std::optional<LogLevel> parse_log_level(std::string_view name) {
    if (name == "error")
        return LogLevel::Error;
    if (name == "warn")
        return LogLevel::Warn;
    if (name == "info")
        return LogLevel::Info;
    if (name == "debug")
        return LogLevel::Debug;
    return std::nullopt;
}

void log_error(std::string_view text) { write(LogLevel::Error, "error: ", text); }
void log_warn(std::string_view text) { write(LogLevel::Warn, "warning: ", text); }
void log_info(std::string_view text) { write(LogLevel::Info, "", text); }
void log_debug(std::string_view text) { write(LogLevel::Debug, "debug: ", text); }

} // namespace tandrel::server
