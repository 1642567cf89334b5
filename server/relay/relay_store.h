#pragma once

#include "storage/store.h"

#include <openssl/types.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// The file relay's bookkeeping: per-transfer tokens in the database (only their digests), the
// files themselves under <data>/relay/, one per file ID, written as <id>.part and renamed once
// complete. A file lives until its first complete download or until it expires; a sweep deletes
// what has expired at start and then periodically. The byte moving itself is the routes' job.
//
// Several servers may share the folder and the database. The database decides what is alive,
// and an upload holds an exclusive flock on its .part file from before it claims the transfer
// until it has handed it over, so a .part file that nobody holds belongs to an upload whose
// server died: any server's sweep gives such a transfer back for another try.
namespace tandrel::server {

// SHA-256 over a stream of bytes, by OpenSSL: with the CPU's SHA instructions it runs about five
// times as fast as libsodium's portable code, and every byte of every upload passes through it.
class StreamDigest {
public:
    StreamDigest(); // throws std::runtime_error when OpenSSL cannot start one
    void update(const void* data, std::size_t size);
    std::array<unsigned char, 32> final();

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

struct RelayOptions {
    std::filesystem::path dir;              // <data>/relay
    std::int64_t expiry_s = 60 * 60;
    std::uint64_t max_file_size = 100ull * 1024 * 1024;
    std::function<std::int64_t()> clock;    // seconds since the epoch; empty: the system clock
    // Free space that uploads must leave on the relay's file system; 0: the smaller of 1 GiB
    // and 5 % of its size.
    std::uint64_t disk_reserve = 0;
    // Transfers one account may have under way at once, so that a login cannot fill the
    // database with tokens.
    std::size_t max_per_account = 1000;
    // Bytes one account's files may take in the relay at once, stored and arriving; 0: twice
    // max_file_size.
    std::uint64_t account_quota = 0;
    // The folder of the database file, which uploads must never fill: when it shares the
    // relay's file system, the reserve grows by the database's own share. Empty: elsewhere.
    std::filesystem::path database_dir{};
};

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
    void reset();

private:
    int fd_ = -1;
};

class RelayStore {
public:
    RelayStore(Store& store, RelayOptions options);
    ~RelayStore();
    RelayStore(const RelayStore&) = delete;
    RelayStore& operator=(const RelayStore&) = delete;

    // The canonical lower-case UUID form (8-4-4-4-12 hex digits): the only names that ever
    // become file names under the relay folder.
    static bool valid_file_id(const std::string& file_id);

    // A fresh token (64 hex digits, 256 bits) for this file ID and these two devices; the caller
    // has checked that both belong to the login's account. ApiError 400 for a malformed file
    // ID, 409 when the file ID already has a transfer, 429 when the account has
    // max_per_account transfers under way.
    std::string issue(std::int64_t account_id, const std::string& file_id,
                      const std::string& sender_device_id, const std::string& receiver_device_id);

    // The transfer this token opens; ApiError 403 for an unknown or expired file or a wrong
    // token. Changes nothing: the routes check the device's login against it first.
    RelayTransfer transfer_for(const std::string& file_id, const std::string& token) {
        return authorize(file_id, token);
    }

    struct Upload {
        std::string file_id;
        UniqueFd fd;                 // the .part file, open for writing
        std::uint64_t written = 0;   // bytes in the .part file, a resumed upload's earlier ones too
        std::uint64_t since_space_check = 0;
        StreamDigest digest;         // of every byte written so far
        // Until the token expires: the body must have come by then.
        std::int64_t seconds_left = 0;
        std::int64_t account_id = 0;   // the sender's
        std::uint64_t account_stored = 0; // bytes the account had stored when this began
    };
    // Claims the file ID for an upload. ApiError 403 (unknown or expired file, wrong token),
    // 409 (uploaded already, or an upload under way), 413 (an announced length above the
    // limit), 429 (the account's quota would be passed), 507 (the disk would be nearly full,
    // counting what the uploads under way have announced and not written yet).
    Upload begin_upload(const std::string& file_id, const std::string& token,
                        std::optional<std::uint64_t> announced_length);
    // Continues an upload that was cut short from the bytes the relay kept: `offset` must be
    // exactly what the .part file holds. ApiError as for begin_upload, and 409 when the offset
    // is not what the relay holds.
    Upload resume_upload(const std::string& file_id, const std::string& token, std::uint64_t offset);

    // How many bytes of the file the relay holds: of an interrupted upload, or all of a stored
    // file (`complete`). ApiError 403 as for the upload, 409 while an upload is under way.
    struct Held {
        std::uint64_t bytes = 0;
        bool complete = false;
    };
    Held held_bytes(const std::string& file_id, const std::string& token);

    // Writes one piece; ApiError 413 past the size limit, 429 past the account's quota, 507
    // when the disk is nearly full.
    // The caller calls abort_upload after any failure.
    void write(Upload& upload, const char* data, std::size_t size);
    // Makes the file downloadable, with the SHA-256 of its bytes beside it. ApiError 410 when
    // the transfer expired meanwhile.
    void finish_upload(Upload& upload);
    // Gives the transfer back for another try until it expires. `keep_bytes`: the upload was cut
    // short (the connection ended or stalled), and what arrived stays for a resumption;
    // otherwise (a refusal) the partial file is removed.
    void abort_upload(Upload& upload, bool keep_bytes = false);

    struct Download {
        UniqueFd fd;
        std::uint64_t size = 0;
        std::string sha256; // Base64 of the stored bytes' SHA-256; empty for a file stored without
    };
    // ApiError 403 (unknown, expired or delivered file, wrong token), 409 (the upload has not
    // finished yet).
    Download open_download(const std::string& file_id, const std::string& token);
    // After a complete download: the file and its token are gone.
    void delivered(const std::string& file_id);

    // Deletes what has expired, and files the database does not know. Returns how many
    // transfers it ended.
    std::size_t sweep();
    // Runs sweep() now and then on a thread of its own until destruction.
    void start_sweeping();

    const std::filesystem::path& dir() const { return options_.dir; }

private:
    std::int64_t now() const;
    bool expired(const RelayTransfer& t, std::int64_t now) const;
    RelayTransfer authorize(const std::string& file_id, const std::string& token);
    std::filesystem::path final_path(const std::string& file_id) const;
    std::filesystem::path part_path(const std::string& file_id) const;
    std::filesystem::path digest_path(const std::string& file_id) const;
    // 507 unless the free space holds the reserve, the database's share, what the uploads
    // under way other than `own` have still to write, and `still_to_come`.
    void check_free_space(std::uint64_t still_to_come, const std::string& own) const;
    std::uint64_t database_share() const;
    // What one upload under way has announced and written, for the reserve and the quota.
    struct InFlight {
        std::int64_t account_id = 0;
        std::uint64_t announced = 0;
        std::uint64_t written = 0;
    };

    // Gives transfers whose upload no server runs any more back for another try.
    void recover_abandoned_uploads();
    void release(const std::string& file_id);

    Store& store_;
    RelayOptions options_;
    std::uint64_t reserve_ = 0;
    mutable std::mutex uploads_mutex_;
    std::set<std::string> uploading_here_; // uploads of this process, which its locks cannot tell
    std::map<std::string, InFlight> in_flight_; // by file ID, under uploads_mutex_
    std::mutex sweep_mutex_;
    std::condition_variable sweep_wake_;
    bool stopping_ = false;
    std::thread sweeper_;
};

} // namespace tandrel::server
