#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

// The service's records in one SQLite file (WAL journal): accounts, their devices, and the
// short-lived codes of sign-up and password reset. One connection serves every thread; each
// call, and each transaction() as a whole, runs under one lock.
namespace tandrel::server {

struct Account {
    std::int64_t id = 0;
    std::string email;      // trimmed and lower-cased
    std::string first_name;
    std::string last_name;
    std::string username;   // the service's own name; also the broker user and the topic part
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
    std::int64_t created_at = 0;        // seconds since the epoch
    std::int64_t stored_at = 0;         // when the upload completed (0 before)
    std::uint64_t size = 0;             // bytes stored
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

class Store {
public:
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs `body` inside one transaction under the store's lock; an exception rolls it back.
    void transaction(const std::function<void()>& body);

    std::optional<Account> account_by_email(const std::string& email);
    std::optional<Account> account_by_username(const std::string& username);
    std::vector<Account> accounts();
    // False when the e-mail or user name is taken.
    bool insert_account(Account& account);
    void set_password_hash(std::int64_t account_id, const std::string& hash);
    // A new MQTT password (sealed) for the account: bundles with the old one stop working.
    void set_mqtt_password(std::int64_t account_id, const std::string& sealed);

    // Codes waiting for an address: several sign-ups may wait at once, each with its own
    // password; a reset code replaces the one before it (the caller deletes it first).
    // The new code's id.
    std::int64_t add_code(CodeKind kind, const PendingCode& code);
    std::vector<PendingCode> codes(CodeKind kind, const std::string& email);
    // A wrong code was tried against every code of this kind waiting for the address.
    void count_wrong_try(CodeKind kind, const std::string& email);
    void delete_code(std::int64_t id);
    void delete_codes(CodeKind kind, const std::string& email);
    void delete_expired_codes(std::int64_t now);

    // Wrong codes per address, kept apart from the codes so that a new code does not forget
    // them. `at` and `since` in seconds since the epoch.
    void add_wrong_code(const std::string& email, std::int64_t at);
    std::size_t wrong_codes_since(const std::string& email, std::int64_t since);
    void forget_wrong_codes(std::int64_t until);

    void insert_device(std::int64_t account_id, const Device& device);
    std::vector<Device> devices(std::int64_t account_id);
    std::size_t device_count(std::int64_t account_id);
    bool set_alias(std::int64_t account_id, const std::string& device_id, const std::string& alias);
    bool delete_device(std::int64_t account_id, const std::string& device_id);

    // False when the file ID already has a transfer.
    bool insert_relay(const RelayTransfer& t);
    std::optional<RelayTransfer> relay(const std::string& file_id);
    std::vector<RelayTransfer> relays();
    // Moves the transfer from `from` to `to` (recording size and time when it becomes Stored);
    // false when it is not in `from` any more, so two requests never both win.
    bool change_relay_state(const std::string& file_id, RelayState from, RelayState to,
                            std::uint64_t size = 0, std::int64_t at = 0);
    void delete_relay(const std::string& file_id);
    // Transfers whose sender is a device of this account.
    std::size_t relay_count(std::int64_t account_id);

    // False when the ID or the topic is taken.
    bool insert_wormhole(const Wormhole& w);
    // The wormhole while it lives (expires after `now`).
    std::optional<Wormhole> wormhole(const std::string& id, std::int64_t now);
    void delete_wormhole(const std::string& id);
    // False when the device is a member already (or was not one, for the removal).
    bool add_wormhole_member(const std::string& wormhole_id, const std::string& device_id,
                             std::int64_t at);
    bool remove_wormhole_member(const std::string& wormhole_id, const std::string& device_id);
    // In the order in which they joined.
    std::vector<WormholeMember> wormhole_members(const std::string& wormhole_id);
    // Live wormholes that a device of this account is in.
    std::size_t wormhole_count(std::int64_t account_id, std::int64_t now);
    // Whether both devices are members of one live wormhole.
    bool share_wormhole(const std::string& device_a, const std::string& device_b, std::int64_t now);
    // (broker user name, topic) for every account with a device in a live wormhole.
    std::vector<std::pair<std::string, std::string>> wormhole_topics(std::int64_t now);
    // Deletes the wormholes expired by `now` with their members; how many there were.
    std::size_t delete_expired_wormholes(std::int64_t now);

private:
    void exec(const char* sql);
    void migrate();
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
};

} // namespace tandrel::server
