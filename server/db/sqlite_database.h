#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "db/database.h"

struct sqlite3;

// The database in one SQLite file (WAL journal), for a server that has its database to itself.
// One connection serves every thread; each statement, and each transaction() as a whole, runs
// under one lock, so transactions simply take turns and hold the whole file.
namespace tandrel::server {

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(const std::filesystem::path& file);
    ~SqliteDatabase() override;
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    void transaction(const std::function<void()>& body) override;
    bool in_transaction() const override;
    void ping() override;
    std::string_view for_update() const override { return ""; }
    std::string insertion_order(std::string_view alias) const override;
    std::string_view byte_order() const override { return ""; }
    bool shared() const override { return false; }

protected:
    SqlResult run(std::string_view sql, const std::vector<SqlParam>& params) override;

private:
    void exec_script(const char* sql);
    void migrate();

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
    // The thread inside transaction(): set and cleared under mutex_, read by any thread.
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0; // under mutex_
};

} // namespace tandrel::server
