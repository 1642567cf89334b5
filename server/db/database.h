#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The one seam between the service's records and the engine that keeps them: SQLite in the data
// folder (one server) or PostgreSQL that several servers share. Records write each query once,
// with `?` for its parameters; the engines differ only in the few hooks below.
namespace tandrel::server {

// A statement's parameter, never spliced into SQL. Its kind travels with it, so a statement
// needs no casts for the engine to tell a number from a text.
struct SqlParam {
    enum class Kind { Text, Bytes, Number, Null };
    Kind kind = Kind::Null;
    std::string value; // a text or bytes as they are
    std::int64_t number_value = 0;

    static SqlParam text(std::string v) { return {Kind::Text, std::move(v), 0}; }
    static SqlParam bytes(std::string v) { return {Kind::Bytes, std::move(v), 0}; }
    static SqlParam number(std::int64_t v) { return {Kind::Number, {}, v}; }
    static SqlParam null() { return {Kind::Null, {}, 0}; }
};

// One row of an answer. Every cell is kept as its bytes (numbers in decimal), so the readers of
// both engines are one.
class SqlRow {
public:
    explicit SqlRow(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}
    bool is_null(std::size_t i) const { return !cells_.at(i).has_value(); }
    // A text or bytes; empty for NULL.
    std::string text(std::size_t i) const { return cells_.at(i).value_or(std::string()); }
    std::optional<std::string> optional_text(std::size_t i) const { return cells_.at(i); }
    // 0 for NULL.
    std::int64_t number(std::size_t i) const;

private:
    std::vector<std::optional<std::string>> cells_;
};

struct SqlResult {
    std::vector<SqlRow> rows;
    std::size_t changed = 0; // rows inserted, updated or deleted
};

// A text that neither engine keeps the same way: PostgreSQL cannot hold U+0000 in a text, so
// neither engine is given one. Callers refuse such input before it gets here; this is the net.
class UnstorableText : public std::invalid_argument {
public:
    UnstorableText() : std::invalid_argument("database: a text holds the character U+0000") {}
};

class Database {
public:
    virtual ~Database() = default;

    // Runs `body` inside one transaction; an exception rolls it back. Every statement the body
    // runs on this database from this thread belongs to it, and so does a transaction() that
    // the body starts.
    virtual void transaction(const std::function<void()>& body) = 0;
    // Whether this thread is inside transaction() on this database.
    virtual bool in_transaction() const = 0;

    // Runs one statement. Throws std::runtime_error on a failure, UnstorableText first.
    SqlResult exec(std::string_view sql, const std::vector<SqlParam>& params = {});

    // Throws when the database does not answer (reading it, not a cache of it).
    virtual void ping() = 0;

    // The dialect hooks.
    // Inside a transaction, holds the row of `table` whose `column` is `key` until the
    // transaction ends, so that a count and the insert it allows are never overtaken by another
    // server's. A statement of its own: a count taken in the locking statement would still see
    // the rows as they were before the wait.
    void lock_row(std::string_view table, std::string_view column, const SqlParam& key);
    // Appended to a SELECT whose rows stay locked until the transaction ends ("" where the
    // transaction holds the whole database anyway).
    virtual std::string_view for_update() const = 0;
    // The column that keeps the order of insertion of the table behind `alias`.
    virtual std::string insertion_order(std::string_view alias) const = 0;
    // Appended to a text column that is sorted: byte order, whatever the database's locale.
    virtual std::string_view byte_order() const = 0;
    // Whether other servers share this database (then counts kept in memory are not enough).
    virtual bool shared() const = 0;

protected:
    virtual SqlResult run(std::string_view sql, const std::vector<SqlParam>& params) = 0;
};

// The database that `url` names: empty for SQLite in <data_dir>/tandrel.db, or a postgresql://
// URL. Brings its tables up to date; throws when it cannot.
std::unique_ptr<Database> open_database(const std::string& url,
                                        const std::filesystem::path& data_dir);

} // namespace tandrel::server
