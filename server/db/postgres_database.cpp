#include "db/postgres_database.h"

#include "common/log.h"
#include "db/schema.h"

#include <ctime>
#include <libpq-fe.h>
#include <poll.h>
#include <stdexcept>

namespace tandrel::server {

namespace {

// The advisory lock that lets one server at a time look at the schema ("tandrel" in ASCII).
constexpr std::int64_t MIGRATION_LOCK = 0x74616e6472656c;

constexpr Oid BYTEA_OID = 17;
constexpr Oid INT8_OID = 20;
constexpr Oid TEXT_OID = 25;

// This thread's transactions: the database and the connection each one holds.
thread_local std::vector<std::pair<const PostgresDatabase*, PGconn*>> t_transactions;

std::string error_of(PGconn* conn) {
    std::string message = conn ? PQerrorMessage(conn) : "out of memory";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

// A script without parameters (several statements), such as a migration.
void exec_script(PGconn* conn, const char* sql) {
    PGresult* r = PQexec(conn, sql);
    const auto status = PQresultStatus(r);
    std::string message = PQresultErrorMessage(r);
    PQclear(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("database: " + message);
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// `?` placeholders in PostgreSQL's form, $1, $2, ...; a `?` inside a quoted text or name stays.
std::string numbered_placeholders(std::string_view sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    char quote = 0;
    int n = 0;
    for (const char c : sql) {
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++n);
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace

PostgresDatabase::PostgresDatabase(const std::string& url, std::size_t max_connections)
    : url_(url), max_connections_(max_connections == 0 ? 1 : max_connections) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (!options) {
        PQfreemem(error);
        // The parser's message may quote the URL, password included.
        throw std::runtime_error("the database URL is not a valid postgresql:// URL");
    }
    std::string host;
    std::string port;
    std::string dbname;
    for (auto* o = options; o->keyword; ++o) {
        if (!o->val)
            continue;
        const std::string key = o->keyword;
        if (key == "host" || key == "hostaddr")
            host = o->val;
        else if (key == "port")
            port = o->val;
        else if (key == "dbname")
            dbname = o->val;
    }
    PQconninfoFree(options);
    where_ = (host.empty() ? std::string("localhost") : host) + (port.empty() ? "" : ":" + port) +
             "/" + dbname;
    try {
        migrate();
    } catch (...) {
        close_idle(); // no destructor runs for a database that never was
        throw;
    }
}

PostgresDatabase::~PostgresDatabase() {
    close_idle();
}

void PostgresDatabase::close_idle() {
    std::lock_guard lock(pool_mutex_);
    for (auto* conn : idle_)
        PQfinish(conn);
    idle_.clear();
}

PGconn* PostgresDatabase::connect() const {
    // The URL's own settings win over these defaults.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "tandrel-server", url_.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        const std::string message = error_of(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot connect to the database " + where_ + ": " + message);
    }
    // Notices ("already exists, skipping") are the server's chatter, not the service's log.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return conn;
}

PGconn* PostgresDatabase::lease() {
    std::unique_lock lock(pool_mutex_);
    pool_free_.wait(lock, [&] { return !idle_.empty() || open_ < max_connections_; });
    while (!idle_.empty()) {
        PGconn* conn = idle_.back();
        idle_.pop_back();
        // A connection that the database closed while it waited here (a restart, an
        // administrator) has its goodbye waiting in the socket, where an idle connection has
        // nothing: looking costs no round trip, and the request gets a fresh connection
        // instead of an error.
        pollfd waiting{PQsocket(conn), POLLIN, 0};
        if (PQstatus(conn) == CONNECTION_OK && waiting.fd >= 0 && ::poll(&waiting, 1, 0) == 0)
            return conn;
        PQfinish(conn);
        --open_;
    }
    ++open_;
    lock.unlock();
    try {
        return connect();
    } catch (...) {
        lock.lock();
        --open_;
        pool_free_.notify_one();
        throw;
    }
}

void PostgresDatabase::give_back(PGconn* conn) {
    // A connection that broke, or that is left inside a transaction, is not lent again; the next
    // lease opens a fresh one, so a database restart costs the requests under way only.
    const bool usable =
        PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
    {
        std::lock_guard lock(pool_mutex_);
        if (usable) {
            idle_.push_back(conn);
        } else {
            --open_;
        }
    }
    if (!usable)
        PQfinish(conn);
    pool_free_.notify_one();
}

PGconn* PostgresDatabase::current() const {
    for (const auto& [db, conn] : t_transactions)
        if (db == this)
            return conn;
    return nullptr;
}

SqlResult PostgresDatabase::run(std::string_view sql_in, const std::vector<SqlParam>& params) {
    const std::string sql = numbered_placeholders(sql_in);
    std::vector<std::string> numbers(params.size());
    std::vector<const char*> values;
    std::vector<Oid> types;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        switch (p.kind) {
        case SqlParam::Kind::Text:
            types.push_back(TEXT_OID);
            break;
        case SqlParam::Kind::Bytes:
            types.push_back(BYTEA_OID);
            break;
        case SqlParam::Kind::Number:
            types.push_back(INT8_OID);
            numbers[i] = std::to_string(p.number_value);
            break;
        case SqlParam::Kind::Null:
            types.push_back(0); // whatever the statement wants there
            break;
        }
        const bool number = p.kind == SqlParam::Kind::Number;
        const std::string& value = number ? numbers[i] : p.value;
        values.push_back(p.kind == SqlParam::Kind::Null ? nullptr : value.c_str());
        lengths.push_back(static_cast<int>(value.size()));
        // Texts and bytes go as they are: a text is never cut short or reinterpreted.
        formats.push_back(number ? 0 : 1);
    }
    // Outside a transaction the statement borrows a connection for itself alone.
    struct Borrowed {
        PostgresDatabase& db;
        PGconn* conn;
        bool leased;
        ~Borrowed() {
            if (leased)
                db.give_back(conn);
        }
    };
    PGconn* conn = current();
    const Borrowed borrowed{*this, conn ? conn : lease(), conn == nullptr};
    conn = borrowed.conn;
    PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(params.size()), types.data(),
                               values.data(), lengths.data(), formats.data(), 0);
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        const std::string message = r ? PQresultErrorMessage(r) : error_of(conn);
        PQclear(r);
        throw std::runtime_error("database: " + message);
    }
    SqlResult out;
    const int columns = PQnfields(r);
    for (int row = 0; row < PQntuples(r); ++row) {
        std::vector<std::optional<std::string>> cells;
        for (int col = 0; col < columns; ++col) {
            if (PQgetisnull(r, row, col)) {
                cells.emplace_back();
            } else if (PQftype(r, col) == BYTEA_OID) {
                std::size_t size = 0;
                unsigned char* bytes = PQunescapeBytea(
                    reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)), &size);
                cells.emplace_back(std::string(reinterpret_cast<const char*>(bytes), size));
                PQfreemem(bytes);
            } else {
                cells.emplace_back(std::string(PQgetvalue(r, row, col),
                                               static_cast<std::size_t>(PQgetlength(r, row, col))));
            }
        }
        out.rows.emplace_back(std::move(cells));
    }
    const char* changed = PQcmdTuples(r);
    out.changed = changed && *changed ? static_cast<std::size_t>(std::stoull(changed)) : 0;
    PQclear(r);
    return out;
}

void PostgresDatabase::transaction(const std::function<void()>& body) {
    if (current()) { // already inside one: the body belongs to it
        body();
        return;
    }
    PGconn* conn = lease();
    t_transactions.emplace_back(this, conn);
    const auto end = [&] {
        t_transactions.pop_back();
        give_back(conn);
    };
    try {
        exec_script(conn, "BEGIN");
        body();
        // A failed statement that the body let pass leaves the transaction aborted, and COMMIT
        // would then roll back without an error.
        if (PQtransactionStatus(conn) != PQTRANS_INTRANS)
            throw std::runtime_error("database: the transaction failed");
        exec_script(conn, "COMMIT");
    } catch (...) {
        if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE)
            PQclear(PQexec(conn, "ROLLBACK"));
        end();
        throw;
    }
    end();
}

void PostgresDatabase::migrate() {
    PGconn* conn = lease();
    t_transactions.emplace_back(this, conn);
    // A session lock: a second server starting at the same time waits here, then finds the
    // schema up to date.
    bool locked = false;
    try {
        const Schema& schema = postgres_schema();
        exec("SELECT pg_advisory_lock(?)", {SqlParam::number(MIGRATION_LOCK)});
        locked = true;
        exec("CREATE TABLE IF NOT EXISTS schema_version(version INTEGER PRIMARY KEY, "
             "applied_at BIGINT NOT NULL)");
        int version = static_cast<int>(
            exec("SELECT coalesce(max(version), 0) FROM schema_version").rows.at(0).number(0));
        const int latest = schema.latest();
        if (version > latest)
            throw std::runtime_error("the database was written by a newer tandrel-server (schema " +
                                     std::to_string(version) + ", this one knows up to " +
                                     std::to_string(latest) + ")");
        for (; version < latest; ++version) {
            exec_script(conn, "BEGIN");
            exec_script(conn, schema.migrations[static_cast<std::size_t>(version)]);
            exec("INSERT INTO schema_version(version, applied_at) VALUES(?, ?)",
                 {SqlParam::number(version + 1), SqlParam::number(now_seconds())});
            exec_script(conn, "COMMIT");
            log_line("database " + where_ + ": schema brought to version " +
                     std::to_string(version + 1));
        }
        exec("SELECT pg_advisory_unlock(?)", {SqlParam::number(MIGRATION_LOCK)});
    } catch (...) {
        if (PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) != PQTRANS_IDLE)
            PQclear(PQexec(conn, "ROLLBACK"));
        if (locked && PQstatus(conn) == CONNECTION_OK)
            PQclear(PQexec(conn, "SELECT pg_advisory_unlock_all()"));
        t_transactions.pop_back();
        give_back(conn);
        throw;
    }
    t_transactions.pop_back();
    give_back(conn);
}

std::string PostgresDatabase::insertion_order(std::string_view alias) const {
    std::string column(alias);
    if (!column.empty())
        column += '.';
    return column + "seq";
}

} // namespace tandrel::server
