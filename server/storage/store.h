#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/rate_limiter.h"

// The service's records: accounts, their devices, the short-lived codes of sign-up and password
// reset, relay transfers and wormholes. Two engines keep them with the same tables and the same
// answers: SQLite in the data folder (one server), or PostgreSQL that several servers share.
namespace tandrel::server {

struct Account {
    std::int64_t id = 0;
    std::string email; // trimmed and lower-cased
    std::string first_name;
    std::string last_name;
    std::string username; // the service's own name; also the broker user and the topic part
    std::string password_hash;
    std::string mqtt_password_sealed;
};

struct Device {
    std::string device_id;
    std::string operating_system;
    std::optional<std::string> alias;
};

// A sign-up waiting for its code, or a reset code (then the account fields are empty).
struct PendingCode {
    std::int64_t id = 0;
    std::string email;
    std::string code_digest;
    std::int64_t expires_at = 0; // seconds since the epoch
    int attempts = 0;            // wrong tries so far
    std::string first_name;
    std::string last_name;
    std::string password_hash;
    // A sign-up's: the digest of the secret in its requester's cookie (empty: none).
    std::string requester;
};

enum class CodeKind { SignUp, Reset };

// One file on its way through the relay, from the token's issue to its first complete download.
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

// A channel that devices of several accounts share until `expires_at` (seconds since the
// epoch); its members are devices, and an account takes part through them.
struct Wormhole {
    std::string id;
    std::string topic;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
};

struct WormholeMember {
    std::string device_id;
    std::int64_t account_id = 0;
};

// What the broker still has to be told after a change in the database: the record is written
// in the change's own transaction and cleared once the broker confirms, so a server that stops
// before it reaches the broker leaves the work to the sweep of any other server.
enum class BrokerChangeKind {
    Account = 0,    // the account's login and role (its topics) as the database has them
    Password = 1,   // the same, and the login's current password, closing its connections
    Disconnect = 2, // the removed device's connection is closed
    Removal = 3,    // the deleted account's login and role go, and its connections close
    Retained = 4,   // the topic (the subject) keeps no retained message
};

// One line of the administrator's account list.
struct AccountSummary {
    std::string email;
    std::string username;
    std::size_t devices = 0;
    std::int64_t created_at = 0; // seconds since the epoch
    // The newest trace the records keep of the account's use: a device registered, a file
    // sent or a wormhole joined by one of its devices; its creation when there is none.
    std::int64_t last_seen = 0;
};

struct BrokerChange {
    std::int64_t id = 0;
    BrokerChangeKind kind = BrokerChangeKind::Account;
    std::string subject; // the account's user name, or the device ID for Disconnect
};

class Store {
public:
    virtual ~Store() = default;

    // Runs `body` inside one transaction; an exception rolls it back. Every call the body makes
    // on this store from this thread belongs to the transaction.
    virtual void transaction(const std::function<void()>& body) = 0;

    virtual std::optional<Account> account_by_email(const std::string& email) = 0;
    virtual std::optional<Account> account_by_username(const std::string& username) = 0;
    virtual std::vector<Account> accounts() = 0;
    // Oldest first.
    virtual std::vector<AccountSummary> account_summaries() = 0;
    // False when the e-mail or user name is taken.
    virtual bool insert_account(Account& account) = 0;
    // The account with its devices (and so their wormhole memberships, closing the wormholes
    // nobody is left in) and the wrong codes counted against its address; its codes and relay
    // transfers are the caller's to delete.
    virtual void delete_account(std::int64_t account_id) = 0;
    virtual void set_password_hash(std::int64_t account_id, const std::string& hash) = 0;
    // A new MQTT password (sealed) for the account: bundles with the old one stop working.
    virtual void set_mqtt_password(std::int64_t account_id, const std::string& sealed) = 0;

    // Codes waiting for an address: several sign-ups may wait at once, each with its own
    // password; a reset code replaces the one before it (the caller deletes it first).
    // The new code's id.
    virtual std::int64_t add_code(CodeKind kind, const PendingCode& code) = 0;
    // Inside a transaction the codes stay locked until it ends: two transactions that read the
    // codes of one address take turns, so a code is used at most once.
    virtual std::vector<PendingCode> codes(CodeKind kind, const std::string& email) = 0;
    // A wrong code was tried against this waiting code.
    virtual void count_wrong_try(std::int64_t id) = 0;
    virtual void delete_code(std::int64_t id) = 0;
    virtual void delete_codes(CodeKind kind, const std::string& email) = 0;
    virtual void delete_expired_codes(std::int64_t now) = 0;

    // Wrong codes per address, kept apart from the codes so that a new code does not forget
    // them. `at` and `since` in seconds since the epoch.
    virtual void add_wrong_code(const std::string& email, std::int64_t at) = 0;
    virtual std::size_t wrong_codes_since(const std::string& email, std::int64_t since) = 0;
    virtual void forget_wrong_codes(std::int64_t until) = 0;

    virtual void insert_device(std::int64_t account_id, const Device& device) = 0;
    virtual std::vector<Device> devices(std::int64_t account_id) = 0;
    // Inside a transaction the account stays locked until it ends, so that a count and the
    // insert it allows are never overtaken by another.
    virtual std::size_t device_count(std::int64_t account_id) = 0;
    virtual bool set_alias(std::int64_t account_id, const std::string& device_id,
                           const std::string& alias) = 0;
    virtual bool delete_device(std::int64_t account_id, const std::string& device_id) = 0;

    // False when the file ID already has a transfer.
    virtual bool insert_relay(const RelayTransfer& t) = 0;
    virtual std::optional<RelayTransfer> relay(const std::string& file_id) = 0;
    virtual std::vector<RelayTransfer> relays() = 0;
    // Moves the transfer from `from` to `to` (recording size and time when it becomes Stored);
    // false when it is not in `from` any more, so two requests never both win.
    virtual bool change_relay_state(const std::string& file_id, RelayState from, RelayState to,
                                    std::uint64_t size = 0, std::int64_t at = 0) = 0;
    virtual void delete_relay(const std::string& file_id) = 0;
    // Transfers whose sender is a device of this account. Inside a transaction the account
    // stays locked until it ends, as for device_count().
    virtual std::size_t relay_count(std::int64_t account_id) = 0;
    // Bytes of the stored files whose sender is a device of this account.
    virtual std::uint64_t relay_bytes(std::int64_t account_id) = 0;
    // The account a device belongs to, if the device exists.
    virtual std::optional<std::int64_t> device_account(const std::string& device_id) = 0;

    // False when the ID or the topic is taken.
    virtual bool insert_wormhole(const Wormhole& w) = 0;
    // The wormhole while it lives (expires after `now`).
    virtual std::optional<Wormhole> wormhole(const std::string& id, std::int64_t now) = 0;
    virtual void delete_wormhole(const std::string& id) = 0;
    // False when the device is a member already (or was not one, for the removal), or when the
    // device or the wormhole is gone.
    virtual bool add_wormhole_member(const std::string& wormhole_id, const std::string& device_id,
                                     std::int64_t at) = 0;
    virtual bool remove_wormhole_member(const std::string& wormhole_id,
                                        const std::string& device_id) = 0;
    // In the order in which they joined.
    virtual std::vector<WormholeMember> wormhole_members(const std::string& wormhole_id) = 0;
    // Live wormholes that a device of this account is in. Inside a transaction the account
    // stays locked until it ends, as for device_count().
    virtual std::size_t wormhole_count(std::int64_t account_id, std::int64_t now) = 0;
    // Whether both devices are members of one live wormhole.
    virtual bool share_wormhole(const std::string& device_a, const std::string& device_b,
                                std::int64_t now) = 0;
    // (broker user name, topic) for every account with a device in a live wormhole.
    virtual std::vector<std::pair<std::string, std::string>> wormhole_topics(std::int64_t now) = 0;
    // Deletes the wormholes expired by `now` with their members; how many there were.
    virtual std::size_t delete_expired_wormholes(std::int64_t now) = 0;

    // The new record's id.
    virtual std::int64_t add_broker_change(BrokerChangeKind kind, const std::string& subject) = 0;
    // Oldest first.
    virtual std::vector<BrokerChange> broker_changes() = 0;
    // Nothing happens when another server cleared it already.
    virtual void delete_broker_change(std::int64_t id) = 0;

    // Throws when the database does not answer.
    virtual void ping() = 0;

    // A limiter that counts where every server that shares this store sees the counts. `name`
    // tells the limiters of one store apart.
    virtual std::unique_ptr<RateLimiter> limiter(const std::string& name, std::size_t limit,
                                                 std::chrono::seconds window) = 0;
};

// The store that `database` names: empty for SQLite in <data_dir>/tandrel.db, or a
// postgresql:// URL. Brings the database's tables up to date; throws when it cannot.
std::unique_ptr<Store> open_store(const std::string& database,
                                  const std::filesystem::path& data_dir);

} // namespace tandrel::server
