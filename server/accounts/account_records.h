#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Accounts, their devices, and the short-lived codes of sign-up and password reset, as the
// database keeps them.
namespace tandrel::server {

class Database;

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

class AccountRecords {
public:
    explicit AccountRecords(Database& db) : db_(db) {}

    std::optional<Account> account_by_email(const std::string& email);
    std::optional<Account> account_by_username(const std::string& username);
    std::vector<Account> accounts();
    // Oldest first.
    std::vector<AccountSummary> summaries();
    // False when the e-mail or user name is taken.
    bool insert_account(Account& account);
    // The account with its devices (and so their wormhole memberships) and the wrong codes
    // counted against its address; its codes, relay transfers and the wormholes nobody is left
    // in are the caller's to delete.
    void delete_account(std::int64_t account_id);
    void set_password_hash(std::int64_t account_id, const std::string& hash);
    // A new MQTT password (sealed) for the account: bundles with the old one stop working.
    void set_mqtt_password(std::int64_t account_id, const std::string& sealed);
    // Inside a transaction the account stays locked until it ends, so that a count of what it
    // holds and the insert the count allows are never overtaken by another server's.
    void lock_account(std::int64_t account_id);

    // Codes waiting for an address: several sign-ups may wait at once, each with its own
    // password; a reset code replaces the one before it (the caller deletes it first).
    // The new code's id.
    std::int64_t add_code(CodeKind kind, const PendingCode& code);
    // Inside a transaction the codes stay locked until it ends: two transactions that read the
    // codes of one address take turns, so a code is used at most once.
    std::vector<PendingCode> codes(CodeKind kind, const std::string& email);
    // A wrong code was tried against this waiting code.
    void count_wrong_try(std::int64_t id);
    void delete_code(std::int64_t id);
    void delete_codes(CodeKind kind, const std::string& email);
    void delete_expired_codes(std::int64_t now);

    // Wrong codes per address, kept apart from the codes so that a new code does not forget
    // them. `at` and `since` in seconds since the epoch.
    void add_wrong_code(const std::string& email, std::int64_t at);
    std::size_t wrong_codes_since(const std::string& email, std::int64_t since);
    void forget_wrong_codes(std::int64_t until);

    // Throws when the device ID is taken.
    void insert_device(std::int64_t account_id, const Device& device);
    // In the order in which they were registered.
    std::vector<Device> devices(std::int64_t account_id);
    // Locks the account as lock_account() does.
    std::size_t device_count(std::int64_t account_id);
    bool set_alias(std::int64_t account_id, const std::string& device_id, const std::string& alias);
    bool delete_device(std::int64_t account_id, const std::string& device_id);
    // The account a device belongs to, if the device exists.
    std::optional<std::int64_t> device_account(const std::string& device_id);

private:
    Database& db_;
};

} // namespace tandrel::server
