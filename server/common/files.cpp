/*
 * Creates, replaces and reads files and folders that hold secrets, and reports failures as
 * exceptions carrying the path and the system's reason. Both writers create their file
 * exclusively, write all bytes, then set the mode and sync before closing; one of them then
 * renames the file into place. Claiming a data folder builds on these and changes an existing
 * folder's mode only after its checks pass.
 */
#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tandrel::server {

namespace {

// Reads errno, so call it before anything else that may change errno.
std::runtime_error io_error(const std::string& what, const fs::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// One write may take fewer bytes than asked, so the loop drops what was written and goes on; after
// EINTR it repeats the same write.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw io_error("cannot write", path);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

void ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("cannot create folder " + dir.string() + ": " + ec.message());
    if (::chmod(dir.c_str(), 0700) != 0)
        throw io_error("cannot set the mode of", dir);
}

void claim_data_dir(const fs::path& dir) {
    const auto marker = dir / DATA_DIR_MARKER;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            throw io_error("cannot look at the data folder", dir);
        ensure_private_dir(dir);
        write_private_file(marker, "This folder holds the data of tandrel-server.\n");
        return;
    }
    // Always throws, so the checks below need no return after it.
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("refusing the data folder " + dir.string() + ": " + why +
                                 "; give --data a folder of its own (it is created when missing)");
    };
    if (!S_ISDIR(st.st_mode))
        refuse("it is not a folder");
    if (st.st_uid != ::geteuid())
        refuse("it belongs to another user");
    std::error_code ec;
    const bool ours = fs::exists(marker, ec) ||
                      (fs::exists(dir / "secret.key", ec) && fs::exists(dir / "tandrel.db", ec));
    // is_empty gives false when it fails, so a folder that cannot be listed is refused too.
    if (!ours && !fs::is_empty(dir, ec))
        refuse("it holds other files and is not a tandrel-server data folder (no " +
               std::string(DATA_DIR_MARKER) + " in it)");
    if (::chmod(dir.c_str(), 0700) != 0)
        throw io_error("cannot set the mode of", dir);
    // An empty or older folder gets its marker now, so the next start knows it by that alone.
    if (!fs::exists(marker, ec))
        write_private_file(marker, "This folder holds the data of tandrel-server.\n");
}

void write_private_file(const fs::path& path, std::string_view bytes) {
    // The temporary file sits beside the target because a rename works only within one file
    // system. A leftover from a crash is unlinked first, or O_EXCL would fail on it.
    fs::path tmp = path;
    tmp += ".new";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw io_error("cannot create", tmp);
    try {
        write_all(fd, bytes, tmp);
        if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)
            throw io_error("cannot finish", tmp);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Built before the unlink, which could overwrite errno.
        const auto error = io_error("cannot replace", path);
        ::unlink(tmp.c_str());
        throw error;
    }
}

bool create_private_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the existence check and the creation one step, so of two callers racing for a
    // path only one gets true.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throw io_error("cannot create", path);
    }
    try {
        write_all(fd, bytes, path);
        if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0)
            throw io_error("cannot finish", path);
    } catch (...) {
        ::close(fd);
        ::unlink(path.c_str());
        throw;
    }
    ::close(fd);
    return true;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (!fs::exists(path))
            return std::nullopt;
        throw io_error("cannot read", path);
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw io_error("cannot read", path);
    return text;
}

void make_private(const fs::path& path) {
    if (::chmod(path.c_str(), 0600) != 0)
        throw io_error("cannot set the mode of", path);
}

} // namespace tandrel::server
