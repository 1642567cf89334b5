#include "transfer/sealed_file.h"

#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/sealed_stream.h"
#include "transfer/http_transfer.h"

namespace tandrel {
namespace {

constexpr std::size_t READ_SIZE = 1 << 20;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // close() reports what a full disk left unwritten.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw TransferError(what + " " + path + ": " + std::strerror(err));
}

Fd open_for_reading(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        fail("Could not open", path, errno);
    return fd;
}

// Reads what comes; empty at the end.
std::string read_some(const Fd& fd, const std::string& path) {
    std::string buffer(READ_SIZE, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("Could not read", path, errno);
        buffer.resize(std::size_t(n));
        return buffer;
    }
}

void write_all(const Fd& fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("Could not write", path, errno);
        bytes.remove_prefix(std::size_t(n));
    }
}

} // namespace

void seal_file(const std::string& plain_path, const std::string& sealed_path,
               const SecretKey& key) {
    Fd in = open_for_reading(plain_path);
    ::unlink(sealed_path.c_str());
    Fd out(::open(sealed_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0)
        fail("Could not create", sealed_path, errno);
    try {
        StreamSealer sealer(key);
        for (;;) {
            std::string plain = read_some(in, plain_path);
            if (plain.empty())
                break;
            write_all(out, sealer.push(plain), sealed_path);
            wipe(plain);
        }
        write_all(out, sealer.finish(), sealed_path);
        if (!out.close())
            fail("Could not write", sealed_path, errno);
    } catch (...) {
        ::unlink(sealed_path.c_str());
        throw;
    }
}

std::string open_sealed_file(const std::string& sealed_path, const std::string& folder,
                             const std::string& name, const SecretKey& key) {
    namespace fs = std::filesystem;
    const fs::path leaf = fs::path(name).filename();
    if (leaf.empty() || leaf == "." || leaf == "..")
        throw TransferError("Refused the file's name: it names no file");
    Fd in = open_for_reading(sealed_path);
    std::error_code ignored;
    fs::remove_all(folder, ignored); // what a failed opening before may have left
    if (::mkdir(folder.c_str(), 0700) != 0)
        fail("Could not create", folder, errno);
    const std::string out_path = (fs::path(folder) / leaf).string();
    try {
        Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0)
            fail("Could not create", out_path, errno);
        StreamOpener opener(key);
        try {
            for (;;) {
                const std::string sealed = read_some(in, sealed_path);
                if (sealed.empty())
                    break;
                write_all(out, opener.pull(sealed), out_path);
            }
            write_all(out, opener.finish(), out_path);
        } catch (const StreamError&) {
            throw TransferError(SEALED_FILE_REFUSED);
        }
        if (!out.close())
            fail("Could not write", out_path, errno);
    } catch (...) {
        fs::remove_all(folder, ignored);
        throw;
    }
    return out_path;
}

} // namespace tandrel
