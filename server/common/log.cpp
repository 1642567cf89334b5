#include "common/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace tandrel::server {

namespace {

std::atomic<LogLevel> threshold{LogLevel::Info};

// Lines waiting to be written, and the thread that writes them when nothing else does. It is
// never destroyed (a line may come from any static destructor); exit writes what waits, and
// every line after that goes out at once.
class Sink {
public:
    void at_exit() {
        std::lock_guard lock(mutex_);
        done_ = true;
        write_out();
        wake_.notify_all();
    }

    void add(const std::string& line, bool now) {
        std::lock_guard lock(mutex_);
        const bool first = pending_.empty();
        pending_ += line;
        // A burst is written as soon as it fills a few pages, whatever the timer says.
        if (now || done_ || pending_.size() >= 64 * 1024) {
            write_out();
            return;
        }
        if (!flusher_started_) {
            flusher_started_ = true;
            std::thread([this] { run(); }).detach();
        }
        // Only the first line of a batch wakes the writer; the rest cost no system call.
        if (first)
            wake_.notify_one();
    }

private:
    // Called with the lock held.
    void write_out() {
        if (pending_.empty())
            return;
        std::fwrite(pending_.data(), 1, pending_.size(), stdout);
        std::fflush(stdout);
        pending_.clear();
    }

    // Waits for a line, lets others gather behind it for a moment, writes them all; idle, it
    // sleeps without waking.
    void run() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            wake_.wait(lock, [this] { return done_ || !pending_.empty(); });
            wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; });
            write_out();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::string pending_;
    bool done_ = false;
    bool flusher_started_ = false;
};

Sink& sink() {
    static Sink* s = [] {
        auto* made = new Sink;
        std::atexit([] { sink().at_exit(); });
        return made;
    }();
    return *s;
}

void write(LogLevel level, const char* prefix, std::string_view text, bool now = true) {
    if (!log_enabled(level))
        return;
    std::string line = "tandrel-server: ";
    line += prefix;
    line.append(text);
    line.push_back('\n');
    sink().add(line, now);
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
void log_info_buffered(std::string_view text) { write(LogLevel::Info, "", text, false); }

} // namespace tandrel::server
