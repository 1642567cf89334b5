#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The relay's bookkeeping as the database keeps it: one row a file, from the token's issue to
// its first complete download.
namespace tandrel::server {

class Database;

enum class RelayState { Issued = 0, Uploading = 1, Stored = 2 };

struct RelayTransfer {
    std::string file_id;
    std::string token_digest; // BLAKE2b-256 of the token; the token itself is never kept
    std::string sender_device_id;
    std::string receiver_device_id;
    RelayState state = RelayState::Issued;
    std::int64_t created_at = 0; // seconds since the epoch
    std::int64_t stored_at = 0;  // when the upload completed (0 before)
    std::uint64_t size = 0;      // bytes stored
};

class RelayRecords {
public:
    explicit RelayRecords(Database& db) : db_(db) {}

    // False when the file ID already has a transfer.
    bool insert(const RelayTransfer& t);
    std::optional<RelayTransfer> transfer(const std::string& file_id);
    std::vector<RelayTransfer> transfers();
    // Moves the transfer from `from` to `to` (recording size and time when it becomes Stored);
    // false when it is not in `from` any more, so two requests never both win.
    bool change_state(const std::string& file_id, RelayState from, RelayState to,
                      std::uint64_t size = 0, std::int64_t at = 0);
    void remove(const std::string& file_id);
    // Transfers whose sender is a device of this account. Inside a transaction the account
    // stays locked until it ends (AccountRecords::lock_account).
    std::size_t count(std::int64_t account_id);
    // Bytes of the stored files whose sender is a device of this account.
    std::uint64_t bytes(std::int64_t account_id);

private:
    Database& db_;
};

} // namespace tandrel::server
