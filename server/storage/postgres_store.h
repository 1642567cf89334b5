#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/store.h"

struct pg_conn;

// The store in PostgreSQL, which any number of servers share. Connections come from a small
// pool and serve one thread at a time; a transaction keeps its connection for every call its
// body makes. Transactions run at READ COMMITTED: where two of them could both win (a code, a
// device count), the rows they read are locked until they end (see Store).
namespace tandrel::server {

// A statement's parameter. Texts and bytes go as they are, never spliced into SQL; numbers as
// decimal text (a statement casts them where PostgreSQL cannot tell their type).
struct SqlParam {
    enum class Kind { Text, Bytes, Number, Null };
    Kind kind = Kind::Null;
    std::string value;

    static SqlParam text(std::string v) { return {Kind::Text, std::move(v)}; }
    static SqlParam bytes(std::string v) { return {Kind::Bytes, std::move(v)}; }
    static SqlParam number(std::int64_t v) { return {Kind::Number, std::to_string(v)}; }
    static SqlParam null() { return {Kind::Null, {}}; }
};

class PostgresStore final : public Store {
public:
    // Connects to `url` (postgresql://...) and migrates the database, one server at a time.
    // Throws with a message that names the database but never its password.
    explicit PostgresStore(const std::string& url, std::size_t max_connections = 16);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    // The schema version this server knows; a newer database is refused.
    static int latest_schema();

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
    std::size_t device_count(std::int64_t account_id) override;
    bool set_alias(std::int64_t account_id, const std::string& device_id,
                   const std::string& alias) override;
    bool delete_device(std::int64_t account_id, const std::string& device_id) override;
    bool insert_relay(const RelayTransfer& t) override;
    std::optional<RelayTransfer> relay(const std::string& file_id) override;
    std::vector<RelayTransfer> relays() override;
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
    std::int64_t add_broker_change(BrokerChangeKind kind, const std::string& subject) override;
    std::vector<BrokerChange> broker_changes() override;
    void delete_broker_change(std::int64_t id) override;
    std::unique_ptr<RateLimiter> limiter(const std::string& name, std::size_t limit,
                                         std::chrono::seconds window) override;

    // One statement's parameters and rows, all as text (bytea decoded to its bytes); used by
    // the limiter and the migration as well as by the calls above.
    struct Rows {
        std::vector<std::vector<std::optional<std::string>>> rows;
        std::size_t changed = 0; // rows inserted, updated or deleted
    };
    Rows run(const char* sql, const std::vector<SqlParam>& params = {});

private:
    pg_conn* connect() const;
    pg_conn* lease();
    void give_back(pg_conn* conn);
    void migrate();
    void close_idle();
    // The connection of this thread's transaction on this store, or null.
    pg_conn* current() const;

    std::string url_;
    std::string where_; // host, port and database for messages, without the password
    std::size_t max_connections_;
    std::mutex pool_mutex_;
    std::condition_variable pool_free_;
    std::vector<pg_conn*> idle_;
    std::size_t open_ = 0;
};

} // namespace tandrel::server
