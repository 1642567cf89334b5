/*
 * Runs the server's SQL on a single SQLite connection and brings an older database file up to the
 * current schema when it opens. A call to run() takes the lock, prepares a Statement, binds the
 * parameters and copies the rows out before the lock is released. transaction() holds the same
 * recursive lock around its whole body, so run() calls made inside it on the same thread go
 * through while other threads wait. A failed statement is thrown as std::runtime_error.
 */
#include "db/sqlite_database.h"

#include "common/files.h"
#include "db/schema.h"

#include <sqlite3.h>
#include <stdexcept>

namespace tandrel::server {

namespace {

// SQLite keeps just the latest error of a connection, so this must be called before another call
// on the same handle replaces the text.
std::runtime_error failure(sqlite3* db) {
    return std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
}

// A prepared statement that is finalised when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : db_(db) {
        // On failure SQLite leaves stmt_ null, so nothing leaks although the destructor does not
        // run for a constructor that throws.
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
            SQLITE_OK)
            throw failure(db);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int i, const SqlParam& p) {
        int rc = SQLITE_OK;
        switch (p.kind) {
        case SqlParam::Kind::Text:
            // SQLITE_TRANSIENT has SQLite copy the bytes at once, so the parameter need not
            // outlive the bind.
            rc = sqlite3_bind_text(stmt_, i, p.value.data(), static_cast<int>(p.value.size()),
                                   SQLITE_TRANSIENT);
            break;
        case SqlParam::Kind::Bytes:
            rc = sqlite3_bind_blob(stmt_, i, p.value.data(), static_cast<int>(p.value.size()),
                                   SQLITE_TRANSIENT);
            break;
        case SqlParam::Kind::Number:
            rc = sqlite3_bind_int64(stmt_, i, p.number_value);
            break;
        case SqlParam::Kind::Null:
            rc = sqlite3_bind_null(stmt_, i);
            break;
        }
        if (rc != SQLITE_OK)
            throw failure(db_);
    }

    SqlResult run() {
        SqlResult out;
        const int columns = sqlite3_column_count(stmt_);
        for (;;) {
            const int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                throw failure(db_);
            std::vector<std::optional<std::string>> cells;
            cells.reserve(static_cast<std::size_t>(columns));
            for (int col = 0; col < columns; ++col)
                cells.push_back(cell(col));
            out.rows.emplace_back(std::move(cells));
        }
        // sqlite3_changes() keeps the count of the last INSERT, UPDATE or DELETE on the
        // connection, so after a SELECT it would report an earlier statement's rows.
        if (!sqlite3_stmt_readonly(stmt_))
            out.changed = static_cast<std::size_t>(sqlite3_changes(db_));
        return out;
    }

private:
    std::optional<std::string> cell(int col) {
        switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_INTEGER:
            return std::to_string(sqlite3_column_int64(stmt_, col));
        default: {
            // The pointer is fetched before the size because fetching it may convert the value, as
            // with a floating-point number that becomes text. A zero-length blob gives a null
            // pointer, which becomes an empty string and so stays distinct from NULL.
            const void* p = sqlite3_column_blob(stmt_, col);
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
            return p ? std::string(static_cast<const char*>(p), size) : std::string();
        }
        }
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

} // namespace

SqliteDatabase::SqliteDatabase(const std::filesystem::path& file) : file_(file) {
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle that must be closed; its message is copied
        // first because closing frees it.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + file.string() + ": " + msg);
    }
    try {
        sqlite3_busy_timeout(db_, 5000);
        exec_script("PRAGMA journal_mode=WAL");
        exec_script("PRAGMA synchronous=NORMAL");
        // Enforcement is a per-connection setting that SQLite ignores inside a transaction, so it
        // is switched on at every open and ahead of migrate().
        exec_script("PRAGMA foreign_keys=ON");
        migrate();
        make_private(file);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // closed here.
        sqlite3_close(db_);
        throw;
    }
}

SqliteDatabase::~SqliteDatabase() {
    sqlite3_close(db_);
}

void SqliteDatabase::exec_script(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("database: " + msg);
    }
}

void SqliteDatabase::migrate() {
    const Schema& schema = sqlite_schema();
    // user_version is 0 in a new file. At version 3 with latest() 5, the loop below runs
    // migrations[3] and migrations[4] and leaves 5.
    int version = static_cast<int>(run("PRAGMA user_version", {}).rows.at(0).number(0));
    if (version > schema.latest())
        throw std::runtime_error("the database was written by a newer tandrel-server (schema " +
                                 std::to_string(version) + ", this one knows up to " +
                                 std::to_string(schema.latest()) + ")");
    if (version == 0)
        exec_script(schema.initial);
    for (; version < schema.latest(); ++version) {
        // The schema change and its version number commit together, so a step that fails leaves
        // the old number and is tried again at the next start.
        transaction([&] {
            exec_script(schema.migrations[static_cast<std::size_t>(version)]);
            exec_script(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
        });
    }
}

bool SqliteDatabase::in_transaction() const {
    // Only this thread sets owner_ to its own id.
    return owner_.load() == std::this_thread::get_id();
}

void SqliteDatabase::transaction(const std::function<void()>& body) {
    std::lock_guard lock(mutex_);
    if (depth_ > 0) { // already inside one (this thread holds the lock): the body belongs to it
        // An exception from a nested body is not rolled back at this level; that happens once it
        // reaches the outermost call.
        body();
        return;
    }
    // IMMEDIATE takes the write lock now, so any wait for another process comes before the body
    // has done work. If this throws, depth_ and owner_ are still unset.
    exec_script("BEGIN IMMEDIATE");
    owner_ = std::this_thread::get_id();
    depth_ = 1;
    try {
        body();
        depth_ = 0;
        owner_ = std::thread::id();
        exec_script("COMMIT");
    } catch (...) {
        depth_ = 0;
        owner_ = std::thread::id();
        // Called directly with its result ignored, since exec_script() could throw and hide the
        // error being passed on. A failed COMMIT ends up here too.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteDatabase::ping() {
    std::lock_guard lock(mutex_);
    // The open file goes on answering when it was deleted or moved away (a data folder removed
    // by mistake, a backup moved over it): what is written then is lost at the next start.
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved)
        throw std::runtime_error("database: " + file_.string() +
                                 " is no longer the file in use (deleted or moved away)");
    // A table's count reads the file, where a constant would not.
    run("SELECT count(*) FROM broker_changes", {});
    // Reads go on while another process (an sqlite3 shell left in a transaction, say) holds the
    // write lock, but every change waits for it and fails after the busy timeout: so does this.
    if (depth_ == 0) {
        // Skipped inside a transaction, which already holds the write lock and in which SQLite
        // refuses a second BEGIN.
        exec_script("BEGIN IMMEDIATE");
        exec_script("ROLLBACK");
    }
}

std::string SqliteDatabase::insertion_order(std::string_view alias) const {
    std::string column(alias);
    if (!column.empty())
        column += '.';
    return column + "rowid";
}

SqlResult SqliteDatabase::run(std::string_view sql, const std::vector<SqlParam>& params) {
    std::lock_guard lock(mutex_);
    // Declared after the lock and so destroyed before it: the statement is finalised while no
    // other thread can use the connection through this class.
    Statement s(db_, sql);
    for (std::size_t i = 0; i < params.size(); ++i)
        s.bind(static_cast<int>(i + 1), params[i]);
    return s.run();
}

} // namespace tandrel::server
