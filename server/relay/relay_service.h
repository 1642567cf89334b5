#pragma once

#include "accounts/account_records.h"
#include "common/device_login.h"
#include "common/periodic.h"
#include "common/stream_digest.h"
#include "relay/blob_store.h"
#include "relay/relay_records.h"

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// Who may use the relay for what: a device login gets a token for two of its account's
// devices, or for one of them and a device that shares a wormhole with it; a transfer's upload
// is opened only by the login of its sender device's account, its download only by that of its
// receiver's.
//
// The file relay's bookkeeping: per-transfer tokens in the database (only their digests), the
// files themselves in a blob store (by default a FolderBlobStore under <data>/relay/), one per
// file ID. A file lives until its first complete download or until it expires; a sweep deletes
// what has expired at start and then periodically. The byte moving itself is the routes' job.
//
// Several servers may share the blob store and the database. The database decides what is
// alive, and an upload holds its blob's writer from before it claims the transfer until it has
// handed it over, so a pending blob that no writer holds belongs to an upload whose server
// died: any server's sweep gives such a transfer back for another try.
namespace tandrel::server {

class Database;

// Whether two devices (the login's own, then another account's) share a live wormhole.
using SharedChannel = std::function<bool(const std::string& sender, const std::string& receiver)>;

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

class RelayService {
public:
    // A wrong login counts as `logins` counts it. `blobs`: where the files live; none: a
    // FolderBlobStore in options.dir.
    RelayService(Database& db, RelayOptions options, const DeviceLoginCheck& logins,
                 SharedChannel shared = {}, std::unique_ptr<BlobStore> blobs = {});
    // Without device logins: only the calls that take no login work; the others throw
    // std::logic_error.
    RelayService(Database& db, RelayOptions options, std::unique_ptr<BlobStore> blobs = {});
    ~RelayService();
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    // The calls below that take a token and no login check the token alone; requests use the
    // ones further down, which check the device login first.

    // The canonical lower-case UUID form (8-4-4-4-12 hex digits): the only names that ever
    // become file names under the relay folder.
    static bool valid_file_id(const std::string& file_id);
    // Removes whatever the relay folder `dir` holds of the file: its bytes whole or partial and
    // its digest. For a transfer whose record is gone already.
    static void remove_files(const std::filesystem::path& dir, const std::string& file_id);

    // A fresh token (64 hex digits, 256 bits) for this file ID and these two devices; the caller
    // has checked that both belong to the login's account. ApiError 400 for a malformed file
    // ID, 409 when the file ID already has a transfer, 429 when the account has
    // max_per_account transfers under way.
    std::string issue(std::int64_t account_id, const std::string& file_id,
                      const std::string& sender_device_id, const std::string& receiver_device_id);

    struct Upload {
        std::string file_id;
        std::unique_ptr<BlobWriter> blob; // held until the upload ends; none once it has
        std::uint64_t written = 0;   // bytes pending, a resumed upload's earlier ones too
        std::uint64_t since_space_check = 0;
        StreamDigest digest;         // of every byte written so far
        // Until the token expires: the body must have come by then.
        std::int64_t seconds_left = 0;
        std::int64_t account_id = 0;   // the sender's
        std::uint64_t account_stored = 0; // bytes the account had stored when last read
        std::uint64_t stored_epoch = 0;   // the service's stored_epoch_ at that reading
    };
    // Claims the file ID for an upload. ApiError 403 (unknown or expired file, wrong token),
    // 409 (uploaded already, or an upload under way), 413 (an announced length above the
    // limit), 429 (the account's quota would be passed), 507 (the disk would be nearly full,
    // counting what the uploads under way have announced and not written yet).
    Upload begin_upload(const std::string& file_id, const std::string& token,
                        std::optional<std::uint64_t> announced_length);
    // Continues an upload that was cut short from the bytes the relay kept: `offset` must be
    // exactly what the relay holds. ApiError as for begin_upload, and 409 when the offset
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
        std::unique_ptr<BlobReader> blob;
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

    // Bytes taken in by uploads and handed out by downloads since the start.
    std::uint64_t bytes_received() const { return bytes_received_; }
    std::uint64_t bytes_sent() const { return bytes_sent_; }
    void count_sent(std::uint64_t bytes) { bytes_sent_ += bytes; }

    // A fresh token. ApiError 400 for a malformed file ID, 401 for a wrong login, 403 when the
    // devices are not the login's (the receiver: nor in a wormhole with the sender), and as
    // issue.
    std::string create(const std::string& file_id, const std::string& sender_device_id,
                       const std::string& receiver_device_id, const std::string& username,
                       const std::string& password, const std::string& client);

    // Each first checks the token (ApiError 403), then the device login of `authorization`, an
    // "Authorization: Basic" header value (401 without one or with a wrong one, 403 when it is
    // not the account of the transfer's sender, or for a download its receiver); then as the
    // call of the same name without a login. Nothing changes before both checks pass.
    Upload begin_upload(const std::string& file_id, const std::string& token,
                        const std::string& authorization, const std::string& client,
                        std::optional<std::uint64_t> announced_length);
    Upload resume_upload(const std::string& file_id, const std::string& token,
                         const std::string& authorization, const std::string& client,
                         std::uint64_t offset);
    Held held_bytes(const std::string& file_id, const std::string& token,
                    const std::string& authorization, const std::string& client);
    Download open_download(const std::string& file_id, const std::string& token,
                           const std::string& authorization, const std::string& client);

private:
    enum class Side { Sender, Receiver };
    void require_device(const std::string& file_id, const std::string& token,
                        const std::string& authorization, const std::string& client, Side side);
    const DeviceLoginCheck& logins() const;

    std::int64_t now() const;
    bool expired(const RelayTransfer& t, std::int64_t now) const;
    RelayTransfer authorize(const std::string& file_id, const std::string& token);
    // 507 unless the free space holds the reserve, the database's share, what the uploads
    // under way other than `own` have still to write, and `still_to_come`.
    void check_free_space(std::uint64_t still_to_come, const std::string& own) const;
    // What one upload under way has announced and written, for the reserve and the quota.
    struct InFlight {
        std::int64_t account_id = 0;
        std::uint64_t announced = 0;
        std::uint64_t written = 0;
    };

    // Reads the account's stored bytes into `up` afresh. Under quota_mutex_, which also holds
    // off a file's move from arriving to stored: each file is counted once, never twice.
    void read_account_stored(Upload& up);
    // The account's bytes in the relay as `up` last read them, with what its uploads under way
    // here have announced or written; `up` itself counts as `own`. Under uploads_mutex_.
    std::uint64_t account_bytes(const Upload& up, std::uint64_t own) const;
    [[noreturn]] void refuse_quota() const;

    // Gives transfers whose upload no server runs any more back for another try.
    void recover_abandoned_uploads();
    void release(const std::string& file_id);

    Database& db_;
    RelayRecords records_;
    RelayOptions options_;
    std::unique_ptr<BlobStore> blobs_;
    std::uint64_t reserve_ = 0;
    std::mutex quota_mutex_; // taken before uploads_mutex_
    mutable std::mutex uploads_mutex_;
    std::set<std::string> uploading_here_; // uploads of this process, which its locks cannot tell
    std::map<std::string, InFlight> in_flight_; // by file ID, under uploads_mutex_
    // Counts the files this process has stored, under both mutexes: an upload whose reading of
    // its account's stored bytes is older reads them again.
    std::uint64_t stored_epoch_ = 0;
    Periodic sweeper_;
    std::atomic<std::uint64_t> bytes_received_{0};
    std::atomic<std::uint64_t> bytes_sent_{0};
    AccountRecords accounts_;
    const DeviceLoginCheck* logins_ = nullptr;
    SharedChannel shared_;
};

} // namespace tandrel::server
