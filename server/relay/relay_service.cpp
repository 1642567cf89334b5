#include "relay/relay_service.h"

#include "accounts/account_records.h"
#include "db/database.h"

#include "common/api_error.h"
#include "common/log.h"
#include "common/secrets.h"
#include "relay/folder_blob_store.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <set>
#include <sodium.h>
#include <stdexcept>
#include <vector>

namespace tandrel::server {

namespace {

// The bytes an upload may send: max_file_size counts a file's own bytes, and a device of an
// account that encrypts sends its files sealed, each piece of 64 KiB with 17 bytes more and
// 24 bytes of header before them. The relay cannot tell the two apart, so it leaves that room.
std::uint64_t body_limit(std::uint64_t max_file_size) {
    constexpr std::uint64_t piece = 64 * 1024;
    const std::uint64_t pieces = max_file_size == 0 ? 1 : (max_file_size + piece - 1) / piece;
    return max_file_size + 24 + 17 * pieces;
}

constexpr std::size_t TOKEN_BYTES = 32;
// How often a running upload looks at the free space again: each of the uploads under way may
// pass the reserve by this much at most before one of them sees it.
constexpr std::uint64_t SPACE_CHECK_EVERY = 1024 * 1024;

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

[[noreturn]] void refuse_token() {
    // One answer for an unknown file ID and a wrong token, so neither tells about the other.
    throw ApiError(403, "unknown file or wrong token");
}

bool device_listed(const std::vector<Device>& devices, const std::string& device_id) {
    for (const auto& d : devices)
        if (d.device_id == device_id)
            return true;
    return false;
}

} // namespace

RelayService::RelayService(Database& db, RelayOptions options, const DeviceLoginCheck& logins,
                           SharedChannel shared, std::unique_ptr<BlobStore> blobs)
    : RelayService(db, std::move(options), std::move(blobs)) {
    logins_ = &logins;
    shared_ = std::move(shared);
}

RelayService::RelayService(Database& db, RelayOptions options, std::unique_ptr<BlobStore> blobs)
    : db_(db), records_(db), options_(std::move(options)), blobs_(std::move(blobs)), accounts_(db) {
    if (!blobs_)
        blobs_ = std::make_unique<FolderBlobStore>(options_.dir, options_.database_dir);
    if (options_.account_quota == 0)
        options_.account_quota = 2 * options_.max_file_size;
    reserve_ = options_.disk_reserve;
    if (reserve_ == 0)
        reserve_ = std::min<std::uint64_t>(1ull << 30, blobs_->capacity() / 20);
    // Uploads that a stop cut short are not coming back; their tokens may try again.
    sweep();
}

RelayService::~RelayService() { sweeper_.stop(); }

bool RelayService::valid_file_id(const std::string& id) {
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

std::int64_t RelayService::now() const {
    return options_.clock ? options_.clock() : static_cast<std::int64_t>(std::time(nullptr));
}

bool RelayService::expired(const RelayTransfer& t, std::int64_t at) const {
    // A stored file gets the whole period for its download, however long its upload took.
    const std::int64_t since = t.state == RelayState::Stored ? t.stored_at : t.created_at;
    return at - since >= options_.expiry_s;
}

void RelayService::remove_files(const std::filesystem::path& dir, const std::string& file_id) {
    if (valid_file_id(file_id))
        FolderBlobStore(dir).remove(file_id);
}

std::string RelayService::issue(std::int64_t account_id, const std::string& file_id,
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
        db_.transaction([&] {
            if (records_.count(account_id) >= options_.max_per_account)
                outcome = Outcome::Full;
            else if (!records_.insert(t))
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
        const auto old = records_.transfer(file_id);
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

RelayTransfer RelayService::authorize(const std::string& file_id, const std::string& token) {
    if (!valid_file_id(file_id) || !is_token_form(token))
        refuse_token();
    const auto t = records_.transfer(file_id);
    const std::string presented = token_digest(token);
    if (!t || t->token_digest.size() != presented.size() ||
        sodium_memcmp(t->token_digest.data(), presented.data(), presented.size()) != 0 ||
        expired(*t, now()))
        refuse_token();
    return *t;
}

void RelayService::check_free_space(std::uint64_t still_to_come, const std::string& own) const {
    const std::uint64_t free = blobs_->free_space();
    std::uint64_t needed = reserve_ + still_to_come;
    {
        std::lock_guard lock(uploads_mutex_);
        for (const auto& [file_id, upload] : in_flight_)
            if (file_id != own && upload.announced > upload.written)
                needed += upload.announced - upload.written;
    }
    if (free < needed)
        throw ApiError(507, "the relay is out of disk space; try again later");
}

RelayService::Upload RelayService::begin_upload(const std::string& file_id,
                                                const std::string& token,
                                                std::optional<std::uint64_t> announced_length) {
    const RelayTransfer t = authorize(file_id, token);
    if (t.state != RelayState::Issued)
        throw ApiError(409, t.state == RelayState::Stored ? "this file was uploaded already"
                                                          : "an upload of this file is under way");
    if (announced_length && *announced_length > body_limit(options_.max_file_size))
        throw ApiError(413, "the file is larger than " + std::to_string(options_.max_file_size) +
                                " bytes");
    Upload up;
    up.file_id = file_id;
    up.seconds_left = std::max<std::int64_t>(0, t.created_at + options_.expiry_s - now());
    up.account_id = AccountRecords(db_).device_account(t.sender_device_id).value_or(0);
    const std::uint64_t announced = announced_length.value_or(0);
    {
        std::lock_guard quota(quota_mutex_);
        read_account_stored(up);
        std::lock_guard lock(uploads_mutex_);
        if (account_bytes(up, announced) > options_.account_quota)
            refuse_quota();
    }
    check_free_space(announced, file_id);
    // Held before the transfer is claimed, so that no server ever sees it claimed with its
    // blob free.
    up.blob = blobs_->write(file_id);
    if (!up.blob)
        throw ApiError(409, "an upload of this file is under way");
    if (!records_.change_state(file_id, RelayState::Issued, RelayState::Uploading)) {
        // Nobody else writes it while we hold it: what is there is left over.
        up.blob->abort(false);
        throw ApiError(409, "an upload of this file is under way");
    }
    {
        std::lock_guard lock(uploads_mutex_);
        uploading_here_.insert(file_id);
        in_flight_[file_id] = InFlight{up.account_id, announced, 0};
    }
    try {
        up.blob->start_over();
    } catch (...) {
        abort_upload(up);
        throw;
    }
    up.digest = StreamDigest();
    return up;
}

RelayService::Upload RelayService::resume_upload(const std::string& file_id,
                                                 const std::string& token, std::uint64_t offset) {
    const RelayTransfer t = authorize(file_id, token);
    if (t.state != RelayState::Issued)
        throw ApiError(409, t.state == RelayState::Stored ? "this file was uploaded already"
                                                          : "an upload of this file is under way");
    check_free_space(0, file_id);
    Upload up;
    up.file_id = file_id;
    up.seconds_left = std::max<std::int64_t>(0, t.created_at + options_.expiry_s - now());
    up.account_id = AccountRecords(db_).device_account(t.sender_device_id).value_or(0);
    {
        std::lock_guard quota(quota_mutex_);
        read_account_stored(up);
    }
    up.blob = blobs_->write(file_id);
    if (!up.blob)
        throw ApiError(409, "an upload of this file is under way");
    const std::uint64_t held = up.blob->size();
    if (held != offset)
        throw ApiError(409, "the relay holds " + std::to_string(held) + " bytes of this file, not " +
                                std::to_string(offset));
    if (!records_.change_state(file_id, RelayState::Issued, RelayState::Uploading))
        throw ApiError(409, "an upload of this file is under way");
    {
        // The bytes kept from before count as written, for the reserve and the quota.
        std::lock_guard lock(uploads_mutex_);
        uploading_here_.insert(file_id);
        in_flight_[file_id] = InFlight{up.account_id, 0, held};
    }
    // The digest covers the whole file: the bytes kept from before are read once more.
    up.digest = StreamDigest();
    std::vector<char> piece(256 * 1024);
    try {
        for (std::uint64_t at = 0; at < held;) {
            const std::size_t n = up.blob->read(
                at, piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), held - at)));
            if (n == 0)
                throw std::runtime_error("relay: the kept bytes of " + file_id + " ended early");
            up.digest.update(piece.data(), n);
            at += n;
        }
    } catch (...) {
        abort_upload(up, true);
        throw;
    }
    up.written = held;
    return up;
}

RelayService::Held RelayService::held_bytes(const std::string& file_id, const std::string& token) {
    const RelayTransfer t = authorize(file_id, token);
    if (t.state == RelayState::Stored)
        return Held{t.size, true};
    if (t.state == RelayState::Uploading)
        throw ApiError(409, "an upload of this file is under way");
    return Held{blobs_->pending_size(file_id), false};
}

void RelayService::write(Upload& up, const char* data, std::size_t size) {
    if (size > body_limit(options_.max_file_size) - up.written)
        throw ApiError(413, "the file is larger than " + std::to_string(options_.max_file_size) +
                                " bytes");
    {
        // The account's stored files with what its uploads have announced or written, this
        // piece included.
        const auto own = [&] {
            const auto it = in_flight_.find(up.file_id);
            return std::max(it != in_flight_.end() ? it->second.announced : 0, up.written + size);
        };
        bool fits = false;
        {
            std::lock_guard lock(uploads_mutex_);
            fits = up.stored_epoch == stored_epoch_ &&
                   account_bytes(up, own()) <= options_.account_quota;
        }
        if (!fits) {
            // A file stored here since the last reading counts now, and one delivered or
            // expired since may have made the room this piece needs.
            std::lock_guard quota(quota_mutex_);
            read_account_stored(up);
            std::lock_guard lock(uploads_mutex_);
            if (account_bytes(up, own()) > options_.account_quota) {
                // Out of the count at once, not only when the caller aborts: uploads beside it
                // must not be refused meanwhile for bytes that are about to go.
                in_flight_.erase(up.file_id);
                refuse_quota();
            }
        }
    }
    up.since_space_check += size;
    if (up.since_space_check >= SPACE_CHECK_EVERY) {
        up.since_space_check = 0;
        check_free_space(0, up.file_id);
    }
    const std::uint64_t before = up.blob->size();
    std::exception_ptr failure;
    try {
        up.blob->append(data, size);
    } catch (...) {
        failure = std::current_exception();
    }
    // What reached the blob counts, also when the rest did not fit.
    const std::uint64_t appended = up.blob->size() - before;
    up.digest.update(data, static_cast<std::size_t>(appended));
    up.written += appended;
    bytes_received_ += appended;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const BlobStoreFull&) {
            throw ApiError(507, "the relay is out of disk space; try again later");
        }
    }
    std::lock_guard lock(uploads_mutex_);
    if (const auto it = in_flight_.find(up.file_id); it != in_flight_.end())
        it->second.written = up.written;
}

void RelayService::read_account_stored(Upload& up) {
    up.stored_epoch = stored_epoch_;
    up.account_stored = records_.bytes(up.account_id);
}

std::uint64_t RelayService::account_bytes(const Upload& up, std::uint64_t own) const {
    std::uint64_t sum = up.account_stored + own;
    for (const auto& [id, upload] : in_flight_)
        if (upload.account_id == up.account_id && id != up.file_id)
            sum += std::max(upload.announced, upload.written);
    return sum;
}

void RelayService::refuse_quota() const {
    throw ApiError(429, "this account's files in the relay would pass its " +
                            std::to_string(options_.account_quota) +
                            " bytes; try again once some are delivered");
}

void RelayService::release(const std::string& file_id) {
    std::lock_guard lock(uploads_mutex_);
    uploading_here_.erase(file_id);
    in_flight_.erase(file_id);
}

void RelayService::finish_upload(Upload& up) {
    const auto still_uploading = [&] {
        const auto t = records_.transfer(up.file_id);
        return t && t->state == RelayState::Uploading && !expired(*t, now());
    };
    const auto expired_meanwhile = [&] {
        // The sweep ended the transfer while its bytes were still coming.
        up.blob->abort(false);
        up.blob.reset();
        return ApiError(410, "the transfer expired during the upload");
    };
    if (!still_uploading())
        throw expired_meanwhile();
    // Committed with the blob, so that every download of it can carry it.
    const std::array<unsigned char, 32> digest = up.digest.final();
    char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    try {
        up.blob->commit(std::string(encoded));
    } catch (const std::exception&) {
        // A sweep that ran between the check above and here took the bytes with the
        // transfer: that is the expiry, not a fault of the store.
        if (still_uploading())
            throw;
        throw expired_meanwhile();
    }
    // The blob stays held until the transfer is stored: until then a sweep must not take it
    // for an upload that no server runs.
    bool stored = false;
    {
        // From arriving to stored in one step for the quota's readings.
        std::lock_guard quota(quota_mutex_);
        stored = records_.change_state(up.file_id, RelayState::Uploading, RelayState::Stored,
                                       up.written, now());
        if (stored) {
            std::lock_guard lock(uploads_mutex_);
            in_flight_.erase(up.file_id);
            ++stored_epoch_;
        }
    }
    if (!stored) {
        // The sweep ended the transfer while its bytes were still coming.
        blobs_->remove(up.file_id);
        up.blob.reset();
        throw ApiError(410, "the transfer expired during the upload");
    }
    up.blob.reset();
    release(up.file_id);
}

void RelayService::abort_upload(Upload& up, bool keep_bytes) {
    if (up.blob) {
        up.blob->abort(keep_bytes);
        up.blob.reset();
    }
    // Given up here before the database hears of it: should it not take the change, the next
    // sweep finds an upload that no server runs and gives the transfer back.
    release(up.file_id);
    records_.change_state(up.file_id, RelayState::Uploading, RelayState::Issued);
}

void RelayService::recover_abandoned_uploads() {
    for (const auto& t : records_.transfers()) {
        if (t.state != RelayState::Uploading)
            continue;
        {
            std::lock_guard lock(uploads_mutex_);
            if (uploading_here_.count(t.file_id))
                continue;
        }
        // Not while a server writes it or stores it (a server that died just then: expiry ends
        // that). What arrived before its server died stays for the sender to resume from.
        blobs_->when_abandoned(t.file_id, [&] {
            if (records_.change_state(t.file_id, RelayState::Uploading, RelayState::Issued))
                log_line("relay: an upload of " + t.file_id + " was cut short; it may be resumed");
        });
    }
}

RelayService::Download RelayService::open_download(const std::string& file_id,
                                                   const std::string& token) {
    const RelayTransfer t = authorize(file_id, token);
    if (t.state != RelayState::Stored)
        throw ApiError(409, "the file has not been uploaded yet");
    Download d;
    d.blob = blobs_->read(file_id);
    if (!d.blob || d.blob->size() != t.size) {
        // Gone or cut short behind the server's back: nothing that can be delivered whole.
        log_line("relay: the file of " + file_id + " is missing or damaged; its transfer ends");
        d.blob.reset();
        blobs_->remove(file_id);
        records_.remove(file_id);
        throw ApiError(410, "the file is no longer available");
    }
    d.size = t.size;
    // A file stored by an older server has no digest; it is served without one.
    d.sha256 = d.blob->digest();
    return d;
}

void RelayService::delivered(const std::string& file_id) {
    records_.remove(file_id);
    blobs_->remove(file_id);
}

std::size_t RelayService::sweep() {
    recover_abandoned_uploads();
    const std::int64_t at = now();
    std::set<std::string> alive;
    std::size_t ended = 0;
    for (const auto& t : records_.transfers()) {
        if (!expired(t, at)) {
            alive.insert(t.file_id);
            continue;
        }
        records_.remove(t.file_id);
        blobs_->remove(t.file_id);
        ++ended;
    }
    // Anything else in the store belongs to no transfer (a transfer ended while the server
    // was down, or a file put there by hand).
    for (const auto& name : blobs_->list())
        // A transfer issued since the list was read has its row before any file.
        if (!alive.count(name) && !(valid_file_id(name) && records_.transfer(name)))
            blobs_->remove(name);
    if (ended > 0)
        log_line("relay: " + std::to_string(ended) + " expired transfer(s) deleted");
    return ended;
}

void RelayService::start_sweeping() {
    // Often enough that a file outlives its period by a quarter of it at most.
    const auto every = std::chrono::seconds(std::clamp<std::int64_t>(options_.expiry_s / 4, 1, 60));
    sweeper_.start("relay sweep", every, [this] { sweep(); });
}

const DeviceLoginCheck& RelayService::logins() const {
    if (!logins_)
        throw std::logic_error("relay: this service checks no device logins");
    return *logins_;
}

std::string RelayService::create(const std::string& file_id, const std::string& sender_device_id,
                                 const std::string& receiver_device_id, const std::string& username,
                                 const std::string& password, const std::string& client) {
    if (!valid_file_id(file_id))
        throw ApiError(400, "file_id is not a UUID in lower case");
    const std::int64_t account = logins().account(username, password, client);
    const auto devices = accounts_.devices(account);
    // The sender is always the login's own device; the receiver is another of its devices, or
    // a device of any account that shares a live wormhole with it.
    if (!device_listed(devices, sender_device_id) ||
        (!device_listed(devices, receiver_device_id) &&
         !(shared_ && shared_(sender_device_id, receiver_device_id))))
        throw ApiError(403, "both devices must belong to this account or share a wormhole");
    return issue(account, file_id, sender_device_id, receiver_device_id);
}

void RelayService::require_device(const std::string& file_id, const std::string& token,
                                  const std::string& authorization, const std::string& client,
                                  Side side) {
    const RelayTransfer t = authorize(file_id, token);
    const std::int64_t account = logins().account_of_basic(authorization, client);
    const std::string& device = side == Side::Sender ? t.sender_device_id : t.receiver_device_id;
    if (!device_listed(accounts_.devices(account), device))
        throw ApiError(403, side == Side::Sender
                                ? "only the sending device may upload this file"
                                : "only the receiving device may download this file");
}

RelayService::Upload RelayService::begin_upload(const std::string& file_id,
                                                const std::string& token,
                                                const std::string& authorization,
                                                const std::string& client,
                                                std::optional<std::uint64_t> announced_length) {
    require_device(file_id, token, authorization, client, Side::Sender);
    return begin_upload(file_id, token, announced_length);
}

RelayService::Upload RelayService::resume_upload(const std::string& file_id,
                                                 const std::string& token,
                                                 const std::string& authorization,
                                                 const std::string& client, std::uint64_t offset) {
    require_device(file_id, token, authorization, client, Side::Sender);
    return resume_upload(file_id, token, offset);
}

RelayService::Held RelayService::held_bytes(const std::string& file_id, const std::string& token,
                                            const std::string& authorization,
                                            const std::string& client) {
    require_device(file_id, token, authorization, client, Side::Sender);
    return held_bytes(file_id, token);
}

RelayService::Download RelayService::open_download(const std::string& file_id,
                                                   const std::string& token,
                                                   const std::string& authorization,
                                                   const std::string& client) {
    require_device(file_id, token, authorization, client, Side::Receiver);
    return open_download(file_id, token);
}

} // namespace tandrel::server
