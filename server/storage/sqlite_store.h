/*
 * Declares the Store engine that keeps the service's records in a local SQLite file; open_store()
 * hands it out behind a Store pointer when no database is named. Every override works on the same
 * connection and lock. A caller groups several calls by passing transaction() a body that calls
 * back into this same object.
 */
#pragma once

#include <filesystem>
#include <mutex>

#include "storage/store.h"

// Declared at global scope because that is where sqlite3.h has the type; inside the namespace it
// would be a different one. Only a pointer is needed here, so includers do not pull in the SQLite
// header.
struct sqlite3;

// The store in one SQLite file (WAL journal), for a server that has its database to itself. One
// connection serves every thread; each call, and each transaction() as a whole, runs under one
// lock, so transactions simply take turns.
namespace tandrel::server {

class SqliteStore final : public Store {
public:
    // If this throws, the destructor does not run, so a connection opened before the failure has
    // to be closed here.
    explicit SqliteStore(const std::filesystem::path& file);
    ~SqliteStore() override;
    // A copy would share the raw connection pointer with the original. Deleting the copies also
    // leaves the class without moves, so a store stays where it was built.
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // Other threads wait until `body` returns, so slow work such as network calls belongs outside
    // it.
    void transaction(const std::function<void()>& body) override;
    std::optional<Account> account_by_email(const std::string& email) override;
    std::optional<Account> account_by_username(const std::string& username) override;
    std::vector<Account> accounts() override;
    std::vector<AccountSummary> account_summaries() override;
    bool insert_account(Account& account) override;
    void delete_account(std::int64_t account_id) override;
    void ping() override;
    void set_password_hash(std::int64_t account_id, const std::string& hash) override;
    void set_mqtt_password(std::int64_t account_id, const std::string& sealed) override;
    std::int64_t add_code(CodeKind kind, const PendingCode& code) override;
    std::vector<PendingCode> codes(CodeKind kind, const std::string& email) override;
    void count_wrong_try(std::int64_t id) override;
    void delete_code(std::int64_t id) override;
    void delete_codes(CodeKind kind, const std::string& email) override;
    void delete_expired_codes(std::int64_t now) override;
    void add_wrong_code(const std::string& email, std::int64_t at) override;
    std::size_t wrong_codes_since(const std::string& email, std::int64_t since) override;
    void forget_wrong_codes(std::int64_t until) override;
    void insert_device(std::int64_t account_id, const Device& device) override;
    std::vector<Device> devices(std::int64_t account_id) override;
    // With a limit of 5 and 4 devices, two transactions that count and then insert cannot both
    // read 4: the second starts after the first ends and reads 5.
    std::size_t device_count(std::int64_t account_id) override;
    bool set_alias(std::int64_t account_id, const std::string& device_id,
                   const std::string& alias) override;
    bool delete_device(std::int64_t account_id, const std::string& device_id) override;
    bool insert_relay(const RelayTransfer& t) override;
    std::optional<RelayTransfer> relay(const std::string& file_id) override;
    std::vector<RelayTransfer> relays() override;
    // The defaults for `size` and `at` exist only in Store; a call through a SqliteStore must pass
    // both.
    bool change_relay_state(const std::string& file_id, RelayState from, RelayState to,
                            std::uint64_t size, std::int64_t at) override;
    void delete_relay(const std::string& file_id) override;
    std::size_t relay_count(std::int64_t account_id) override;
    std::uint64_t relay_bytes(std::int64_t account_id) override;
    std::optional<std::int64_t> device_account(const std::string& device_id) override;
    bool insert_wormhole(const Wormhole& w) override;
    std::optional<Wormhole> wormhole(const std::string& id, std::int64_t now) override;
    void delete_wormhole(const std::string& id) override;
    bool add_wormhole_member(const std::string& wormhole_id, const std::string& device_id,
                             std::int64_t at) override;
    bool remove_wormhole_member(const std::string& wormhole_id,
                                const std::string& device_id) override;
    std::vector<WormholeMember> wormhole_members(const std::string& wormhole_id) override;
    std::size_t wormhole_count(std::int64_t account_id, std::int64_t now) override;
    bool share_wormhole(const std::string& device_a, const std::string& device_b,
                        std::int64_t now) override;
    std::vector<std::pair<std::string, std::string>> wormhole_topics(std::int64_t now) override;
    std::size_t delete_expired_wormholes(std::int64_t now) override;
    // Called in the same transaction() body as the change it reports, so that a rollback drops
    // both.
    std::int64_t add_broker_change(BrokerChangeKind kind, const std::string& subject) override;
    std::vector<BrokerChange> broker_changes() override;
    void delete_broker_change(std::int64_t id) override;
    std::unique_ptr<RateLimiter> limiter(const std::string& name, std::size_t limit,
                                         std::chrono::seconds window) override;

private:
    // Takes no values to bind and returns no rows, so it suits fixed statements only.
    void exec(const char* sql);
    void migrate();
    sqlite3* db_ = nullptr;
    // Recursive because a transaction's body locks it again on the same thread; a plain mutex
    // would deadlock there. It orders threads of this process only.
    std::recursive_mutex mutex_;
};

} // namespace tandrel::server
