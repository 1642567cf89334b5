#include "relay/relay_store.h"

#include "common/api_error.h"
#include "common/files.h"
#include "common/log.h"
#include "common/secrets.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <openssl/evp.h>
#include <fcntl.h>
#include <set>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace tandrel::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TOKEN_BYTES = 32;
// How often a running upload looks at the free space again: each of the uploads under way may
// pass the reserve by this much at most before one of them sees it.
constexpr std::uint64_t SPACE_CHECK_EVERY = 1024 * 1024;
// The database's share of a file system it shares with the relay: room to grow, and twice what
// it holds (a rollback journal or WAL may copy it).
constexpr std::uint64_t DATABASE_HEADROOM = 64ull * 1024 * 1024;

std::string token_digest(const std::string& token) {
    std::string out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    return out;
}

bool is_token_form(const std::string& token) {
    if (token.size() != TOKEN_BYTES * 2)
        return false;
    for (const char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec)
        log_line("relay: cannot remove " + path.string() + ": " + ec.message());
}

[[noreturn]] void refuse_token() {
    // One answer for an unknown file ID and a wrong token, so neither tells about the other.
    throw ApiError(403, "unknown file or wrong token");
}

} // namespace

void UniqueFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

RelayStore::RelayStore(Store& store, RelayOptions options)
    : store_(store), options_(std::move(options)) {
    ensure_private_dir(options_.dir);
    if (options_.account_quota == 0)
        options_.account_quota = 2 * options_.max_file_size;
    reserve_ = options_.disk_reserve;
    if (reserve_ == 0) {
        struct statvfs st {};
        if (::statvfs(options_.dir.c_str(), &st) == 0) {
            const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
            reserve_ = std::min<std::uint64_t>(1ull << 30, total / 20);
        }
    }
    // Uploads that a stop cut short are not coming back; their tokens may try again.
    sweep();
}

RelayStore::~RelayStore() {
    {
        std::lock_guard lock(sweep_mutex_);
        stopping_ = true;
    }
    sweep_wake_.notify_all();
    if (sweeper_.joinable())
        sweeper_.join();
}

bool RelayStore::valid_file_id(const std::string& id) {
    if (id.size() != 36)
        return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::int64_t RelayStore::now() const {
    return options_.clock ? options_.clock() : static_cast<std::int64_t>(std::time(nullptr));
}

bool RelayStore::expired(const RelayTransfer& t, std::int64_t at) const {
    // A stored file gets the whole period for its download, however long its upload took.
    const std::int64_t since = t.state == RelayState::Stored ? t.stored_at : t.created_at;
    return at - since >= options_.expiry_s;
}

fs::path RelayStore::final_path(const std::string& file_id) const { return options_.dir / file_id; }

fs::path RelayStore::part_path(const std::string& file_id) const {
    return options_.dir / (file_id + ".part");
}

void StreamDigest::Free::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

StreamDigest::StreamDigest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("relay: OpenSSL cannot compute SHA-256");
}

void StreamDigest::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1)
        throw std::runtime_error("relay: SHA-256 update failed");
}

std::array<unsigned char, 32> StreamDigest::final() {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &n) != 1 || n != out.size())
        throw std::runtime_error("relay: SHA-256 failed");
    return out;
}

fs::path RelayStore::digest_path(const std::string& file_id) const {
    return options_.dir / (file_id + ".sha256");
}

std::string RelayStore::issue(std::int64_t account_id, const std::string& file_id,
                              const std::string& sender_device_id,
                              const std::string& receiver_device_id) {
    if (!valid_file_id(file_id))
        throw ApiError(400, "file_id is not a UUID in lower case");
    const std::string token = random_hex(TOKEN_BYTES);
    RelayTransfer t;
    t.file_id = file_id;
    t.token_digest = token_digest(token);
    t.sender_device_id = sender_device_id;
    t.receiver_device_id = receiver_device_id;
    t.created_at = now();
    enum class Outcome { Made, Full, Taken };
    // The count and the insert it allows in one transaction, which holds the account until it
    // ends: another server at the cap waits, then counts this transfer.
    const auto try_insert = [&] {
        Outcome outcome = Outcome::Made;
        store_.transaction([&] {
            if (store_.relay_count(account_id) >= options_.max_per_account)
                outcome = Outcome::Full;
            else if (!store_.insert_relay(t))
                outcome = Outcome::Taken;
        });
        return outcome;
    };
    Outcome outcome = try_insert();
    if (outcome == Outcome::Full) {
        // Expired transfers may still wait for the sweep: they do not count.
        sweep();
        outcome = try_insert();
    } else if (outcome == Outcome::Taken) {
        // An expired transfer that the sweep has not reached yet frees its ID now.
        const auto old = store_.relay(file_id);
        if (!old || !expired(*old, t.created_at))
            throw ApiError(409, "this file ID already has a transfer");
        sweep();
        outcome = try_insert();
    }
    if (outcome == Outcome::Full)
        throw ApiError(429, "this account has " + std::to_string(options_.max_per_account) +
                                " files under way in the relay; try again later");
    if (outcome == Outcome::Taken)
        throw ApiError(409, "this file ID already has a transfer");
    return token;
}

RelayTransfer RelayStore::authorize(const std::string& file_id, const std::string& token) {
    if (!valid_file_id(file_id) || !is_token_form(token))
        refuse_token();
    const auto t = store_.relay(file_id);
    const std::string presented = token_digest(token);
    if (!t || t->token_digest.size() != presented.size() ||
        sodium_memcmp(t->token_digest.data(), presented.data(), presented.size()) != 0 ||
        expired(*t, now()))
        refuse_token();
    return *t;
}

std::uint64_t RelayStore::database_share() const {
    if (options_.database_dir.empty())
        return 0;
    struct stat relay {}, db {};
    if (::stat(options_.dir.c_str(), &relay) != 0 || ::stat(options_.database_dir.c_str(), &db) != 0 ||
        relay.st_dev != db.st_dev)
        return 0;
    std::uint64_t held = 0;
    for (const char* name : {"tandrel.db", "tandrel.db-wal", "tandrel.db-journal"}) {
        struct stat st {};
        if (::stat((options_.database_dir / name).c_str(), &st) == 0)
            held += static_cast<std::uint64_t>(st.st_size);
    }
    return DATABASE_HEADROOM + 2 * held;
}

void RelayStore::check_free_space(std::uint64_t still_to_come, const std::string& own) const {
    struct statvfs st {};
    if (::statvfs(options_.dir.c_str(), &st) != 0)
        throw std::runtime_error(std::string("relay: statvfs: ") + std::strerror(errno));
    const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    std::uint64_t needed = reserve_ + database_share() + still_to_come;
    {
        std::lock_guard lock(uploads_mutex_);
        for (const auto& [file_id, upload] : in_flight_)
            if (file_id != own && upload.announced > upload.written)
                needed += upload.announced - upload.written;
    }
    if (free < needed)
        throw ApiError(507, "the relay is out of disk space; try again later");
}

RelayStore::Upload RelayStore::begin_upload(const std::string& file_id, const std::string& token,
                                            std::optional<std::uint64_t> announced_length) {
    const RelayTransfer t = authorize(file_id, token);
    if (t.state != RelayState::Issued)
        throw ApiError(409, t.state == RelayState::Stored ? "this file was uploaded already"
                                                          : "an upload of this file is under way");
    if (announced_length && *announced_length > options_.max_file_size)
        throw ApiError(413, "the file is larger than " + std::to_string(options_.max_file_size) +
                                " bytes");
    Upload up;
    up.file_id = file_id;
    up.seconds_left = std::max<std::int64_t>(0, t.created_at + options_.expiry_s - now());
    up.account_id = store_.device_account(t.sender_device_id).value_or(0);
    up.account_stored = store_.relay_bytes(up.account_id);
    const std::uint64_t announced = announced_length.value_or(0);
    {
        std::lock_guard lock(uploads_mutex_);
        std::uint64_t arriving = 0;
        for (const auto& [id, upload] : in_flight_)
            if (upload.account_id == up.account_id)
                arriving += std::max(upload.announced, upload.written);
        if (up.account_stored + arriving + announced > options_.account_quota)
            throw ApiError(429, "this account's files in the relay would pass its " +
                                    std::to_string(options_.account_quota) +
                                    " bytes; try again once some are delivered");
    }
    check_free_space(announced, file_id);
    const auto part = part_path(file_id);
    // Locked before the transfer is claimed, so that no server ever sees it claimed with its
    // .part file free.
    up.fd = UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (up.fd.get() < 0) {
        const int err = errno;
        throw std::runtime_error("relay: cannot create " + part.string() + ": " + std::strerror(err));
    }
    if (::flock(up.fd.get(), LOCK_EX | LOCK_NB) != 0)
        throw ApiError(409, "an upload of this file is under way");
    if (!store_.change_relay_state(file_id, RelayState::Issued, RelayState::Uploading)) {
        // Nobody else writes it while we hold the lock: what is there is left over.
        remove_quietly(part);
        throw ApiError(409, "an upload of this file is under way");
    }
    {
        std::lock_guard lock(uploads_mutex_);
        uploading_here_.insert(file_id);
        in_flight_[file_id] = InFlight{up.account_id, announced, 0};
    }
    if (::ftruncate(up.fd.get(), 0) != 0) {
        const int err = errno;
        abort_upload(up);
        throw std::runtime_error("relay: cannot empty " + part.string() + ": " + std::strerror(err));
    }
    up.digest = StreamDigest();
    return up;
}

RelayStore::Upload RelayStore::resume_upload(const std::string& file_id, const std::string& token,
                                             std::uint64_t offset) {
    const RelayTransfer t = authorize(file_id, token);
    if (t.state != RelayState::Issued)
        throw ApiError(409, t.state == RelayState::Stored ? "this file was uploaded already"
                                                          : "an upload of this file is under way");
    check_free_space(0, file_id);
    Upload up;
    up.file_id = file_id;
    up.seconds_left = std::max<std::int64_t>(0, t.created_at + options_.expiry_s - now());
    up.account_id = store_.device_account(t.sender_device_id).value_or(0);
    up.account_stored = store_.relay_bytes(up.account_id);
    const auto part = part_path(file_id);
    up.fd = UniqueFd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (up.fd.get() < 0) {
        const int err = errno;
        throw std::runtime_error("relay: cannot open " + part.string() + ": " + std::strerror(err));
    }
    if (::flock(up.fd.get(), LOCK_EX | LOCK_NB) != 0)
        throw ApiError(409, "an upload of this file is under way");
    struct stat st {};
    if (::fstat(up.fd.get(), &st) != 0)
        throw std::runtime_error("relay: cannot read " + part.string() + ": " + std::strerror(errno));
    const auto held = static_cast<std::uint64_t>(st.st_size);
    if (held != offset)
        throw ApiError(409, "the relay holds " + std::to_string(held) + " bytes of this file, not " +
                                std::to_string(offset));
    if (!store_.change_relay_state(file_id, RelayState::Issued, RelayState::Uploading))
        throw ApiError(409, "an upload of this file is under way");
    {
        // The bytes kept from before count as written, for the reserve and the quota.
        std::lock_guard lock(uploads_mutex_);
        uploading_here_.insert(file_id);
        in_flight_[file_id] = InFlight{up.account_id, 0, held};
    }
    // The digest covers the whole file: the bytes kept from before are read once more.
    up.digest = StreamDigest();
    std::vector<unsigned char> piece(256 * 1024);
    for (std::uint64_t at = 0; at < held;) {
        const ssize_t n = ::pread(up.fd.get(), piece.data(),
                                  static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), held - at)),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            abort_upload(up, true);
            throw std::runtime_error("relay: cannot read " + part.string() + ": " + std::strerror(err));
        }
        up.digest.update(piece.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    if (::lseek(up.fd.get(), static_cast<off_t>(held), SEEK_SET) < 0) {
        const int err = errno;
        abort_upload(up, true);
        throw std::runtime_error("relay: cannot seek in " + part.string() + ": " + std::strerror(err));
    }
    up.written = held;
    return up;
}

RelayStore::Held RelayStore::held_bytes(const std::string& file_id, const std::string& token) {
    const RelayTransfer t = authorize(file_id, token);
    if (t.state == RelayState::Stored)
        return Held{t.size, true};
    if (t.state == RelayState::Uploading)
        throw ApiError(409, "an upload of this file is under way");
    struct stat st {};
    if (::stat(part_path(file_id).c_str(), &st) != 0)
        return Held{0, false};
    return Held{static_cast<std::uint64_t>(st.st_size), false};
}

void RelayStore::write(Upload& up, const char* data, std::size_t size) {
    if (size > options_.max_file_size - up.written)
        throw ApiError(413, "the file is larger than " + std::to_string(options_.max_file_size) +
                                " bytes");
    {
        // The account's stored files with what its uploads have announced or written, this
        // piece included.
        std::lock_guard lock(uploads_mutex_);
        std::uint64_t arriving = 0;
        for (auto& [id, upload] : in_flight_) {
            if (upload.account_id != up.account_id)
                continue;
            if (id == up.file_id)
                arriving += std::max(upload.announced, upload.written + size);
            else
                arriving += std::max(upload.announced, upload.written);
        }
        if (up.account_stored + arriving > options_.account_quota)
            throw ApiError(429, "this account's files in the relay would pass its " +
                                    std::to_string(options_.account_quota) +
                                    " bytes; try again once some are delivered");
    }
    up.since_space_check += size;
    if (up.since_space_check >= SPACE_CHECK_EVERY) {
        up.since_space_check = 0;
        check_free_space(0, up.file_id);
    }
    while (size > 0) {
        const ssize_t n = ::write(up.fd.get(), data, size);
        if (n > 0)
            up.digest.update(data, static_cast<std::size_t>(n));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOSPC || errno == EDQUOT)
                throw ApiError(507, "the relay is out of disk space; try again later");
            throw std::runtime_error(std::string("relay: write: ") + std::strerror(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        up.written += static_cast<std::uint64_t>(n);
    }
    std::lock_guard lock(uploads_mutex_);
    if (const auto it = in_flight_.find(up.file_id); it != in_flight_.end())
        it->second.written = up.written;
}

void RelayStore::release(const std::string& file_id) {
    std::lock_guard lock(uploads_mutex_);
    uploading_here_.erase(file_id);
    in_flight_.erase(file_id);
}

void RelayStore::finish_upload(Upload& up) {
    // The lock is held until the transfer is stored: between the rename and the state change
    // the .part file is gone, and the final file tells the sweep that the upload is not lost.
    const auto t = store_.relay(up.file_id);
    if (!t || t->state != RelayState::Uploading || expired(*t, now())) {
        // The sweep ended the transfer while its bytes were still coming.
        remove_quietly(part_path(up.file_id));
        throw ApiError(410, "the transfer expired during the upload");
    }
    // The digest goes beside the file before the file becomes downloadable, so that every
    // download of it can carry it.
    const auto digest = up.digest.final();
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    write_private_file(digest_path(up.file_id), std::string(encoded));
    std::error_code ec;
    fs::rename(part_path(up.file_id), final_path(up.file_id), ec);
    if (ec)
        throw std::runtime_error("relay: cannot keep " + up.file_id + ": " + ec.message());
    if (!store_.change_relay_state(up.file_id, RelayState::Uploading, RelayState::Stored, up.written,
                                   now())) {
        // The sweep ended the transfer while its bytes were still coming.
        remove_quietly(final_path(up.file_id));
        remove_quietly(digest_path(up.file_id));
        throw ApiError(410, "the transfer expired during the upload");
    }
    up.fd.reset();
    release(up.file_id);
}

void RelayStore::abort_upload(Upload& up, bool keep_bytes) {
    if (!keep_bytes)
        remove_quietly(part_path(up.file_id));
    up.fd.reset();
    // Given up here before the database hears of it: should it not take the change, the next
    // sweep finds an upload that no server runs and gives the transfer back.
    release(up.file_id);
    store_.change_relay_state(up.file_id, RelayState::Uploading, RelayState::Issued);
}

void RelayStore::recover_abandoned_uploads() {
    for (const auto& t : store_.relays()) {
        if (t.state != RelayState::Uploading)
            continue;
        {
            std::lock_guard lock(uploads_mutex_);
            if (uploading_here_.count(t.file_id))
                continue;
        }
        const auto part = part_path(t.file_id);
        UniqueFd fd(::open(part.c_str(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0) {
            std::error_code ec;
            // Renamed already: its server is storing it, or died just then (expiry ends that).
            if (errno != ENOENT || fs::exists(final_path(t.file_id), ec))
                continue;
        } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue; // a server is writing it
        }
        // What arrived before its server died stays for the sender to resume from.
        if (store_.change_relay_state(t.file_id, RelayState::Uploading, RelayState::Issued))
            log_line("relay: an upload of " + t.file_id + " was cut short; it may be resumed");
    }
}

RelayStore::Download RelayStore::open_download(const std::string& file_id, const std::string& token) {
    const RelayTransfer t = authorize(file_id, token);
    if (t.state != RelayState::Stored)
        throw ApiError(409, "the file has not been uploaded yet");
    const auto path = final_path(file_id);
    Download d;
    d.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (d.fd.get() < 0 || ::fstat(d.fd.get(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != t.size) {
        // Gone or cut short behind the server's back: nothing that can be delivered whole.
        log_line("relay: the file of " + file_id + " is missing or damaged; its transfer ends");
        d.fd.reset();
        remove_quietly(path);
        remove_quietly(digest_path(file_id));
        store_.delete_relay(file_id);
        throw ApiError(410, "the file is no longer available");
    }
    d.size = t.size;
    // A file stored by an older server has no digest; it is served without one.
    d.sha256 = read_file(digest_path(file_id)).value_or(std::string());
    return d;
}

void RelayStore::delivered(const std::string& file_id) {
    store_.delete_relay(file_id);
    remove_quietly(final_path(file_id));
    remove_quietly(digest_path(file_id));
}

std::size_t RelayStore::sweep() {
    recover_abandoned_uploads();
    const std::int64_t at = now();
    std::set<std::string> alive;
    std::size_t ended = 0;
    for (const auto& t : store_.relays()) {
        if (!expired(t, at)) {
            alive.insert(t.file_id);
            continue;
        }
        store_.delete_relay(t.file_id);
        remove_quietly(final_path(t.file_id));
        remove_quietly(part_path(t.file_id));
        remove_quietly(digest_path(t.file_id));
        ++ended;
    }
    // Anything else in the folder belongs to no transfer (a transfer ended while the server
    // was down, or a file put there by hand).
    std::error_code ec;
    for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > 5 && name.ends_with(".part"))
            name.resize(name.size() - 5);
        else if (name.size() > 7 && name.ends_with(".sha256"))
            name.resize(name.size() - 7);
        // A transfer issued since the list was read has its row before any file.
        if (!alive.count(name) && !(valid_file_id(name) && store_.relay(name)))
            remove_quietly(it->path());
    }
    if (ended > 0)
        log_line("relay: " + std::to_string(ended) + " expired transfer(s) deleted");
    return ended;
}

void RelayStore::start_sweeping() {
    // Often enough that a file outlives its period by a quarter of it at most.
    const auto every = std::chrono::seconds(std::clamp<std::int64_t>(options_.expiry_s / 4, 1, 60));
    sweeper_ = std::thread([this, every] {
        std::unique_lock lock(sweep_mutex_);
        while (!sweep_wake_.wait_for(lock, every, [this] { return stopping_; })) {
            lock.unlock();
            try {
                sweep();
            } catch (const std::exception& e) {
                log_error(std::string("relay sweep: ") + e.what());
            }
            lock.lock();
        }
    });
}

} // namespace tandrel::server
