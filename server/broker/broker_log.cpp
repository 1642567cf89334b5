/*
 * Copies a stream of log bytes into a file of bounded size. append() collects bytes in partial_
 * and hands whole lines to write_lines(), which fits them into the room left under cap_ and
 * rotates once size_ has reached it. pump() feeds append() until its descriptor ends, then flushes
 * the last unfinished line. Nothing here locks, so one thread at a time may use an object.
 */
#include "broker/broker_log.h"

#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel::server {

namespace {

// A line longer than this is cut, so that a broker that never ends a line cannot hold memory.
constexpr std::size_t MAX_LINE = 64 * 1024;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // a full disk loses log lines, never the broker
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

RotatingLog::RotatingLog(std::filesystem::path path, std::uintmax_t cap)
    : path_(std::move(path)), cap_(cap) {
    open_file();
    if (size_ >= cap_)
        rotate();
}

RotatingLog::~RotatingLog() {
    flush();
    if (fd_ >= 0)
        ::close(fd_);
}

std::filesystem::path RotatingLog::rotated_path() const {
    auto p = path_;
    p += ".1";
    return p;
}

void RotatingLog::open_file() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + path_.string() + ": " + std::strerror(errno));
    make_private(path_);
    struct stat st {};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

void RotatingLog::rotate() {
    ::close(fd_);
    // Marks the descriptor as closed, so that the destructor does not close the same number again
    // if a later step throws.
    fd_ = -1;
    std::error_code ec;
    std::filesystem::rename(path_, rotated_path(), ec);
    open_file();
}

// The text must end in a newline, as append() and flush() see to: without one, `take` could become
// 0 and the loop would not end.
void RotatingLog::write_lines(std::string_view lines) {
    while (!lines.empty()) {
        if (size_ >= cap_)
            rotate();
        // Up to the cap, but always whole lines and at least one.
        std::size_t take = lines.size();
        if (size_ + take > cap_) {
            // With a cap of 10, 4 bytes in the file and "abc\ndefg\n" to write, room is 6 and the
            // first line (4 bytes) goes in. The second needs 5 where 2 are left, so it is written
            // whole, the file ends at 13 bytes, and the next line rotates it.
            const auto room = static_cast<std::size_t>(cap_ - size_);
            const auto end = lines.rfind('\n', room > 0 ? room - 1 : 0);
            take = end == std::string_view::npos ? lines.find('\n') + 1 : end + 1;
        }
        write_all(fd_, lines.substr(0, take));
        size_ += take;
        lines.remove_prefix(take);
    }
}

void RotatingLog::append(std::string_view bytes) {
    partial_.append(bytes);
    const auto end = partial_.rfind('\n');
    if (end != std::string::npos) {
        write_lines(std::string_view(partial_).substr(0, end + 1));
        partial_.erase(0, end + 1);
    }
    if (partial_.size() > MAX_LINE) {
        partial_ += '\n';
        write_lines(partial_);
        partial_.clear();
    }
}

void RotatingLog::flush() {
    if (partial_.empty())
        return;
    partial_ += '\n';
    write_lines(partial_);
    partial_.clear();
}

void RotatingLog::pump(int fd) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            append(std::string_view(buf, static_cast<std::size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    flush();
}

} // namespace tandrel::server
