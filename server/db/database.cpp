/*
 * Does what both engines share: it vets parameters before run(), reads numbers out of cells,
 * builds the row lock and picks the engine by URL.
 */
#include "db/database.h"

#include "db/postgres_database.h"
#include "db/sqlite_database.h"

namespace tandrel::server {

std::int64_t SqlRow::number(std::size_t i) const {
    const auto& cell = cells_.at(i);
    // An empty cell gives 0, as NULL does; text that starts with no number makes std::stoll throw.
    return cell && !cell->empty() ? std::stoll(*cell) : 0;
}

SqlResult Database::exec(std::string_view sql, const std::vector<SqlParam>& params) {
    for (const auto& p : params)
        if (p.kind == SqlParam::Kind::Text && p.value.find('\0') != std::string::npos)
            throw UnstorableText();
    return run(sql, params);
}

void Database::lock_row(std::string_view table, std::string_view column, const SqlParam& key) {
    if (!in_transaction() || for_update().empty())
        return;
    // Table and column are spliced in unquoted, so they must be fixed names; the key alone is
    // bound.
    std::string sql("SELECT 1 FROM ");
    sql += table;
    sql += " WHERE ";
    sql += column;
    sql += " = ?";
    sql += for_update();
    exec(sql, {key});
}

std::unique_ptr<Database> open_database(const std::string& url,
                                        const std::filesystem::path& data_dir) {
    if (url.empty())
        return std::make_unique<SqliteDatabase>(data_dir / "tandrel.db");
    return std::make_unique<PostgresDatabase>(url);
}

} // namespace tandrel::server
