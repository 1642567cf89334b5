#include "relay/folder_blob_store.h"

#include "common/files.h"
#include "common/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tandrel::server {

namespace {

// The database's share of a file system it shares with the relay: room to grow, and twice what
// it holds (a rollback journal or WAL may copy it).
constexpr std::uint64_t DATABASE_HEADROOM = 64ull * 1024 * 1024;

// Disk blocks are taken for a pending blob this much at a time ahead of its writes: ext4 then
// maps a whole step at once instead of reserving and mapping every page as it is written, which
// takes about a quarter of the kernel's time per GiB written. What is past the last byte goes
// back when the writer ends.
constexpr off_t PREALLOCATE_STEP = 16 * 1024 * 1024;

constexpr std::string_view PART = ".part";
constexpr std::string_view DIGEST = ".sha256";

// A file descriptor closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        log_line("relay: cannot remove " + path.string() + ": " + ec.message());
}

std::size_t read_at(int fd, const fs::path& path, std::uint64_t offset, char* out,
                    std::size_t size) {
    for (;;) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            throw std::runtime_error("relay: cannot read " + path.string() + ": " +
                                     std::strerror(errno));
    }
}

class FolderBlobWriter : public BlobWriter {
public:
    FolderBlobWriter(UniqueFd fd, fs::path part, fs::path final_path, fs::path digest,
                     std::uint64_t size)
        : fd_(std::move(fd)), part_(std::move(part)), final_(std::move(final_path)),
          digest_(std::move(digest)), size_(size) {}
    ~FolderBlobWriter() override { give_back_preallocated(); }

    std::uint64_t size() const override { return size_; }

    std::size_t read(std::uint64_t offset, char* out, std::size_t size) override {
        return read_at(fd_.get(), part_, offset, out, size);
    }

    void start_over() override {
        // Only when there is something to drop: ext4 takes a truncation to nothing for a file
        // being replaced, and starts writing the whole file out at its close, which then waits
        // on the disk, and the upload's answer with it.
        if (size_ == 0)
            return;
        if (::ftruncate(fd_.get(), 0) != 0)
            throw std::runtime_error("relay: cannot empty " + part_.string() + ": " +
                                     std::strerror(errno));
        size_ = 0;
        preallocated_ = 0;
    }

    void append(const char* data, std::size_t size) override {
        preallocate(size);
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_.get(), data, size, static_cast<off_t>(size_));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == ENOSPC || errno == EDQUOT)
                    throw BlobStoreFull();
                throw std::runtime_error(std::string("relay: write: ") + std::strerror(errno));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            size_ += static_cast<std::uint64_t>(n);
        }
    }

    void commit(const std::string& digest) override {
        // The digest goes beside the file before the file becomes readable, so that every
        // reader of it finds it. The lock stays until the writer goes: between the rename and
        // the caller's bookkeeping the .part file is gone, and the final file tells a sweep
        // that the upload is not lost.
        give_back_preallocated();
        if (!digest.empty())
            write_private_file(digest_, digest);
        std::error_code ec;
        fs::rename(part_, final_, ec);
        if (ec)
            throw std::runtime_error("relay: cannot keep " + final_.filename().string() + ": " +
                                     ec.message());
    }

    void abort(bool keep_bytes) override {
        if (keep_bytes)
            give_back_preallocated();
        else
            remove_quietly(part_);
        fd_.reset();
    }

private:
    void preallocate(std::size_t coming) {
        const auto end = static_cast<off_t>(size_ + coming);
        if (!preallocating_ || fd_.get() < 0 || end <= preallocated_)
            return;
        const off_t from = std::max(preallocated_, static_cast<off_t>(size_));
        const off_t length = std::max(PREALLOCATE_STEP, end - from);
        // The size stays what was written, which is what a resumption is told.
        if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, from, length) == 0)
            preallocated_ = from + length;
        else
            preallocating_ = false; // not supported here, or no room: the writes tell which
    }

    void give_back_preallocated() {
        if (fd_.get() < 0 || preallocated_ <= static_cast<off_t>(size_))
            return;
        // A truncation to the size it has drops the blocks past the end.
        if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0)
            log_line("relay: cannot give back the room taken ahead for " + part_.string() + ": " +
                     std::strerror(errno));
        preallocated_ = 0;
    }

    UniqueFd fd_;
    fs::path part_, final_, digest_;
    std::uint64_t size_ = 0;
    off_t preallocated_ = 0; // the file's blocks reach this far
    bool preallocating_ = true;
};

class FolderBlobReader : public BlobReader {
public:
    FolderBlobReader(UniqueFd fd, fs::path path, std::uint64_t size, std::string digest)
        : fd_(std::move(fd)), path_(std::move(path)), size_(size), digest_(std::move(digest)) {}
    std::uint64_t size() const override { return size_; }
    std::string digest() const override { return digest_; }
    std::size_t read(std::uint64_t offset, char* out, std::size_t size) override {
        return read_at(fd_.get(), path_, offset, out, size);
    }

private:
    UniqueFd fd_;
    fs::path path_;
    std::uint64_t size_ = 0;
    std::string digest_;
};

} // namespace

FolderBlobStore::FolderBlobStore(fs::path dir, fs::path database_dir)
    : dir_(std::move(dir)), database_dir_(std::move(database_dir)) {
    ensure_private_dir(dir_);
}

std::unique_ptr<BlobWriter> FolderBlobStore::write(const std::string& name) {
    const fs::path part = dir_ / (name + std::string(PART));
    UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw std::runtime_error("relay: cannot create " + part.string() + ": " +
                                 std::strerror(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw std::runtime_error("relay: cannot read " + part.string() + ": " +
                                 std::strerror(errno));
    return std::make_unique<FolderBlobWriter>(std::move(fd), part, dir_ / name,
                                              dir_ / (name + std::string(DIGEST)),
                                              static_cast<std::uint64_t>(st.st_size));
}

void FolderBlobStore::when_abandoned(const std::string& name, const std::function<void()>& settle) {
    const fs::path part = dir_ / (name + std::string(PART));
    UniqueFd fd(::open(part.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        std::error_code ec;
        // Renamed already: its writer is committing it, or died just then.
        if (errno != ENOENT || fs::exists(dir_ / name, ec))
            return;
    } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return; // a writer holds it
    }
    // With the lock held, no new writer can take the name before the caller has settled it.
    settle();
}

std::uint64_t FolderBlobStore::pending_size(const std::string& name) const {
    struct stat st {};
    if (::stat((dir_ / (name + std::string(PART))).c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::unique_ptr<BlobReader> FolderBlobStore::read(const std::string& name) {
    const fs::path path = dir_ / name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return nullptr;
    // A file stored by an older server has no digest.
    std::string digest = read_file(dir_ / (name + std::string(DIGEST))).value_or(std::string());
    return std::make_unique<FolderBlobReader>(
        std::move(fd), path, static_cast<std::uint64_t>(st.st_size), std::move(digest));
}

void FolderBlobStore::remove(const std::string& name) {
    remove_quietly(dir_ / name);
    remove_quietly(dir_ / (name + std::string(PART)));
    remove_quietly(dir_ / (name + std::string(DIGEST)));
}

std::vector<std::string> FolderBlobStore::list() const {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        for (const std::string_view suffix : {PART, DIGEST})
            if (name.size() > suffix.size() && name.ends_with(suffix)) {
                name.resize(name.size() - suffix.size());
                break;
            }
        names.insert(std::move(name));
    }
    return {names.begin(), names.end()};
}

std::uint64_t FolderBlobStore::database_share() const {
    if (database_dir_.empty())
        return 0;
    struct stat relay {
    }, db{};
    if (::stat(dir_.c_str(), &relay) != 0 || ::stat(database_dir_.c_str(), &db) != 0 ||
        relay.st_dev != db.st_dev)
        return 0;
    std::uint64_t held = 0;
    for (const char* file : {"tandrel.db", "tandrel.db-wal", "tandrel.db-journal"}) {
        struct stat st {};
        if (::stat((database_dir_ / file).c_str(), &st) == 0)
            held += static_cast<std::uint64_t>(st.st_size);
    }
    return DATABASE_HEADROOM + 2 * held;
}

std::uint64_t FolderBlobStore::free_space() const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0)
        throw std::runtime_error(std::string("relay: statvfs: ") + std::strerror(errno));
    const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    const std::uint64_t kept = database_share();
    return free > kept ? free - kept : 0;
}

std::uint64_t FolderBlobStore::capacity() const {
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
}

} // namespace tandrel::server
