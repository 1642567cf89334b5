#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The broker's log file, which cannot fill the disk: lines are appended to `path` until it
// holds `cap` bytes; then it becomes `path`.1 (replacing the one before) and a new file starts.
// So at most about twice the cap is kept, however much is logged (an unauthenticated
// connection alone writes a few lines).
namespace tandrel::server {

class RotatingLog {
public:
    RotatingLog(std::filesystem::path path, std::uintmax_t cap);
    ~RotatingLog();
    RotatingLog(const RotatingLog&) = delete;
    RotatingLog& operator=(const RotatingLog&) = delete;

    // Appends bytes as they come; whole lines are written, a partial line waits for its end
    // (or for flush()), so a file is only ever cut between lines.
    void append(std::string_view bytes);
    void flush();

    // Reads `fd` (the broker's output) until its end, appending everything; then flushes.
    void pump(int fd);

    std::filesystem::path rotated_path() const;

private:
    void write_lines(std::string_view lines);
    void open_file();
    void rotate();

    std::filesystem::path path_;
    std::uintmax_t cap_;
    int fd_ = -1;
    std::uintmax_t size_ = 0;
    std::string partial_;
};

} // namespace tandrel::server
