/*
 * Picks the storage engine at run time and hands it out as a Store.
 */
#include "storage/store.h"

#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"

namespace tandrel::server {

std::unique_ptr<Store> open_store(const std::string& database,
                                  const std::filesystem::path& data_dir) {
    if (database.empty())
        return std::make_unique<SqliteStore>(data_dir / "tandrel.db");
    // Any non-empty string lands here, so a file path does not select SQLite.
    return std::make_unique<PostgresStore>(database);
}

} // namespace tandrel::server
