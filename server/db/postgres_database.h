#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "db/database.h"

struct pg_conn;

// The database in PostgreSQL, which any number of servers share. Connections come from a small
// pool and serve one thread at a time; a transaction keeps its connection for every statement
// its body runs. Transactions run at READ COMMITTED: where two of them could both win (a code, a
// device count), the rows they read are locked until they end (lock_row, for_update).
namespace tandrel::server {

class PostgresDatabase final : public Database {
public:
    // Connects to `url` (postgresql://...) and migrates the database, one server at a time.
    // Throws with a message that names the database but never its password.
    explicit PostgresDatabase(const std::string& url, std::size_t max_connections = 16);
    ~PostgresDatabase() override;
    PostgresDatabase(const PostgresDatabase&) = delete;
    PostgresDatabase& operator=(const PostgresDatabase&) = delete;

    void transaction(const std::function<void()>& body) override;
    bool in_transaction() const override { return current() != nullptr; }
    void ping() override { run("SELECT 1", {}); }
    std::string_view for_update() const override { return " FOR UPDATE"; }
    std::string insertion_order(std::string_view alias) const override;
    std::string_view byte_order() const override { return " COLLATE \"C\""; }
    bool shared() const override { return true; }

protected:
    SqlResult run(std::string_view sql, const std::vector<SqlParam>& params) override;

private:
    pg_conn* connect() const;
    pg_conn* lease();
    void give_back(pg_conn* conn);
    void migrate();
    void close_idle();
    // The connection of this thread's transaction on this database, or null.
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
