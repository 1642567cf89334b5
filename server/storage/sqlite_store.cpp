#include "storage/sqlite_store.h"

#include "common/files.h"

#include <ctime>
#include <iterator>
#include <sqlite3.h>
#include <stdexcept>

namespace tandrel::server {

namespace {

// The tables as the first release made them; MIGRATIONS bring a file of any release up to date.
const char* const SCHEMA_V0 = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
    id INTEGER PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    mqtt_password BLOB NOT NULL,
    created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
    device_id TEXT PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    operating_system TEXT NOT NULL,
    alias TEXT,
    created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS devices_by_account ON devices(account_id, created_at);
CREATE TABLE IF NOT EXISTS codes(
    kind INTEGER NOT NULL,
    email TEXT NOT NULL,
    code_digest BLOB NOT NULL,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    first_name TEXT NOT NULL DEFAULT '',
    last_name TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL DEFAULT '',
    PRIMARY KEY(kind, email));
)sql";

// MIGRATIONS[i] takes a file from schema version i (PRAGMA user_version) to i + 1, inside one
// transaction. Append only: a release never edits a migration that has shipped.
const char* const MIGRATIONS[] = {
    // 1: several sign-ups may wait for one address, each with the password of its own request;
    // wrong codes are remembered per address beyond the life of a code.
    R"sql(
CREATE TABLE waiting_codes(
    id INTEGER PRIMARY KEY,
    kind INTEGER NOT NULL,
    email TEXT NOT NULL,
    code_digest BLOB NOT NULL,
    expires_at INTEGER NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    first_name TEXT NOT NULL DEFAULT '',
    last_name TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL DEFAULT '');
CREATE INDEX waiting_codes_by_email ON waiting_codes(kind, email);
INSERT INTO waiting_codes(kind, email, code_digest, expires_at, attempts, first_name, last_name,
                          password_hash)
    SELECT kind, email, code_digest, expires_at, attempts, first_name, last_name, password_hash
    FROM codes;
DROP TABLE codes;
CREATE TABLE wrong_codes(
    email TEXT NOT NULL,
    at INTEGER NOT NULL);
CREATE INDEX wrong_codes_by_email ON wrong_codes(email, at);
CREATE INDEX wrong_codes_by_time ON wrong_codes(at);
)sql",
    // 2: files on their way through the relay, so that a restart keeps serving them.
    R"sql(
CREATE TABLE relay_transfers(
    file_id TEXT PRIMARY KEY,
    token_digest BLOB NOT NULL,
    sender_device_id TEXT NOT NULL,
    receiver_device_id TEXT NOT NULL,
    state INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    stored_at INTEGER NOT NULL DEFAULT 0,
    size INTEGER NOT NULL DEFAULT 0);
)sql",
    // 3: wormholes, channels that devices of several accounts share until they expire. A
    // removed device leaves every wormhole with its row.
    R"sql(
CREATE TABLE wormholes(
    id TEXT PRIMARY KEY,
    topic TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL);
CREATE INDEX wormholes_by_expiry ON wormholes(expires_at);
CREATE TABLE wormhole_members(
    wormhole_id TEXT NOT NULL REFERENCES wormholes(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL REFERENCES devices(device_id) ON DELETE CASCADE,
    joined_at INTEGER NOT NULL,
    PRIMARY KEY(wormhole_id, device_id));
CREATE INDEX wormhole_members_by_device ON wormhole_members(device_id);
)sql",
    // 4: changes the broker has not confirmed yet, for a sweep to tell it again.
    R"sql(
CREATE TABLE broker_changes(
    id INTEGER PRIMARY KEY,
    kind INTEGER NOT NULL,
    subject TEXT NOT NULL,
    created_at INTEGER NOT NULL);
)sql",
    // 5: a sign-up is bound to the client that asked for it, by a secret in its cookie.
    R"sql(
ALTER TABLE waiting_codes ADD COLUMN requester BLOB NOT NULL DEFAULT x'';
)sql",
};

// A prepared statement that is finalised when it goes out of scope.
class Stmt {
public:
    // SQLite compiles just the first statement of the text, so scripts of several statements go
    // through exec() instead. If compiling fails, stmt_ stays null and there is nothing to
    // finalise, which matters because the destructor does not run after a throw here.
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
    }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters count from 1, while the col_ readers below count columns from 0. SQLITE_TRANSIENT
    // makes SQLite copy the bytes during the call, so a temporary string may be bound and the
    // statement stepped later.
    Stmt& text(int i, const std::string& v) {
        check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // An empty string is bound as a zero-length blob, not as NULL, since data() of a std::string
    // is never null. The NOT NULL blob columns therefore accept it.
    Stmt& blob(int i, const std::string& v) {
        check(sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& integer(int i, std::int64_t v) {
        check(sqlite3_bind_int64(stmt_, i, v));
        return *this;
    }
    Stmt& null(int i) {
        check(sqlite3_bind_null(stmt_, i));
        return *this;
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        // A constraint violation ends up here too: step() is meant for queries, and run() for
        // writes that may meet a taken key.
        throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    // Runs a statement that returns no rows; false on a constraint violation.
    bool run() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE)
            return true;
        // The low byte is the primary result code, and extended codes add detail above it: a
        // UNIQUE violation can arrive as 2067, which is 8 * 256 + 19, and 19 is SQLITE_CONSTRAINT.
        // The mask catches foreign key and NOT NULL violations in the same way, so false does not
        // say which constraint failed.
        if ((rc & 0xff) == SQLITE_CONSTRAINT)
            return false;
        throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    // The length is asked for after the text, so that it counts the bytes of the UTF-8 form just
    // fetched, and a text with a NUL inside keeps its full length. NULL reads as an empty string;
    // where the difference matters, ask col_null first.
    std::string col_text(int i) {
        const auto* p = sqlite3_column_text(stmt_, i);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
                 : std::string();
    }
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
    // as an empty string.
    std::string col_blob(int i) {
        const void* p = sqlite3_column_blob(stmt_, i);
        return p ? std::string(static_cast<const char*>(p),
                               static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
                 : std::string();
    }
    bool col_null(int i) { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    std::int64_t col_int(int i) { return sqlite3_column_int64(stmt_, i); }

private:
    // For the bind calls, which fail on an index outside the statement's parameters or on a value
    // that is too large.
    void check(int rc) {
        if (rc != SQLITE_OK)
            throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The indices follow the order of ACCOUNT_COLUMNS, so a column added or moved there must change
// here as well. The MQTT password is handed on sealed, exactly as stored.
Account read_account(Stmt& s) {
    Account a;
    a.id = s.col_int(0);
    a.email = s.col_text(1);
    a.first_name = s.col_text(2);
    a.last_name = s.col_text(3);
    a.username = s.col_text(4);
    a.password_hash = s.col_text(5);
    a.mqtt_password_sealed = s.col_blob(6);
    return a;
}

// Has no WHERE or ORDER BY, so that each caller can append its own. Only fixed text is appended;
// values are bound as parameters.
const char* const ACCOUNT_COLUMNS =
    "SELECT id, email, first_name, last_name, username, password_hash, mqtt_password FROM accounts";

} // namespace

SqliteStore::SqliteStore(const std::filesystem::path& file) {
    // FULLMUTEX has SQLite guard each call on the connection. That alone would not keep a
    // statement together with the sqlite3_changes or last_insert_rowid that follows it, which is
    // what mutex_ is for.
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still leaves a handle, which holds the message and has to be
        // closed; it is null only when SQLite could not allocate one. The message is copied first
        // because closing frees it, and closing a null handle does nothing.
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("cannot open " + file.string() + ": " + msg);
    }
    // A constructor that throws never reaches the destructor, so the handle is closed here before
    // the error goes on.
    try {
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA journal_mode=WAL");
        // With the write-ahead log, NORMAL keeps the file consistent after a power cut, though the
        // latest commits may be missing then.
        exec("PRAGMA synchronous=NORMAL");
        // SQLite applies foreign keys per connection, and changing the setting inside a
        // transaction has no effect, so it is set here at each opening. Without it, deleting an
        // account would leave its devices, and deleting a wormhole or a device would leave the
        // memberships.
        exec("PRAGMA foreign_keys=ON");
        migrate();
        make_private(file);
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

SqliteStore::~SqliteStore() {
    sqlite3_close(db_);
}

// Runs all the statements of a script in turn, without parameters and ignoring rows. It does not
// take mutex_: the callers are the constructor, before the object is shared, and transaction(),
// which holds the lock already.
void SqliteStore::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : "unknown error";
        // SQLite allocated the message, so SQLite's own function frees it, after the copy and
        // before the throw.
        sqlite3_free(err);
        throw std::runtime_error("database: " + msg);
    }
}

// Brings the file to the latest schema one version at a time. With the five entries of MIGRATIONS,
// LATEST is 5: a file at version 3 runs MIGRATIONS[3] and MIGRATIONS[4] and ends at 5, and a file
// at 5 runs nothing.
void SqliteStore::migrate() {
    constexpr int LATEST = static_cast<int>(std::size(MIGRATIONS));
    int version = 0;
    {
        // The inner block finalises this statement before the migrations start. Left open on its
        // row it would still be reading, and SQLite refuses to drop a table while a statement of
        // the same connection reads.
        Stmt s(db_, "PRAGMA user_version");
        if (s.step())
            version = static_cast<int>(s.col_int(0));
    }
    // Refused before anything is written, since there is no way back to an older schema.
    if (version > LATEST)
        throw std::runtime_error("the database was written by a newer tandrel-server (schema " +
                                 std::to_string(version) + ", this one knows up to " +
                                 std::to_string(LATEST) + ")");
    // Version 0 is a new file as well as one from the first release. IF NOT EXISTS covers both,
    // and also a start that stopped after this step and before the first migration.
    if (version == 0)
        exec(SCHEMA_V0);
    for (; version < LATEST; ++version) {
        transaction([&] {
            exec(MIGRATIONS[version]);
            exec(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
        });
    }
}

// Commits when the body returns and rolls back when it throws, passing the exception on. A body
// that calls other methods of this store locks mutex_ again on the same thread, which only a
// recursive mutex allows. Transactions do not nest: SQLite rejects a second BEGIN, and that error,
// thrown out of the outer body, undoes the outer transaction.
void SqliteStore::transaction(const std::function<void()>& body) {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take it at the first write,
    // which can fail when another connection has written since the body's first read.
    exec("BEGIN IMMEDIATE");
    try {
        body();
        exec("COMMIT");
    } catch (...) {
        // The result is ignored on purpose: SQLite may have rolled back by itself after some
        // errors, and the exception that led here is the one to report.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The email column is UNIQUE, so one step is enough. The comparison is exact, byte for byte: an
// address in another letter case is a different one.
std::optional<Account> SqliteStore::account_by_email(const std::string& email) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, (std::string(ACCOUNT_COLUMNS) + " WHERE email = ?").c_str());
    s.text(1, email);
    if (!s.step())
        return std::nullopt;
    return read_account(s);
}

std::optional<Account> SqliteStore::account_by_username(const std::string& username) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, (std::string(ACCOUNT_COLUMNS) + " WHERE username = ?").c_str());
    s.text(1, username);
    if (!s.step())
        return std::nullopt;
    return read_account(s);
}

std::vector<Account> SqliteStore::accounts() {
    std::lock_guard lock(mutex_);
    Stmt s(db_, (std::string(ACCOUNT_COLUMNS) + " ORDER BY id").c_str());
    std::vector<Account> out;
    while (s.step())
        out.push_back(read_account(s));
    return out;
}

// The last value is the account's latest sign of activity: the newest of its own creation, a
// device's, a relay transfer's that it sent, and a joining of a wormhole. COALESCE is needed
// because max() with several arguments is NULL as soon as one of them is. An account created at
// 100 with its newest device at 250 and nothing else gives max(100, 250, 0, 0) = 250. Rows deleted
// since no longer count.
std::vector<AccountSummary> SqliteStore::account_summaries() {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT a.email, a.username, "
                "(SELECT count(*) FROM devices d WHERE d.account_id = a.id), a.created_at, "
                "max(a.created_at, "
                "COALESCE((SELECT max(d.created_at) FROM devices d WHERE d.account_id = a.id), 0), "
                "COALESCE((SELECT max(r.created_at) FROM relay_transfers r JOIN devices d "
                "ON d.device_id = r.sender_device_id WHERE d.account_id = a.id), 0), "
                "COALESCE((SELECT max(m.joined_at) FROM wormhole_members m JOIN devices d "
                "ON d.device_id = m.device_id WHERE d.account_id = a.id), 0)) "
                "FROM accounts a ORDER BY a.id");
    std::vector<AccountSummary> out;
    while (s.step())
        out.push_back({s.col_text(0), s.col_text(1), static_cast<std::size_t>(s.col_int(2)),
                       s.col_int(3), s.col_int(4)});
    return out;
}

void SqliteStore::delete_account(std::int64_t account_id) {
    std::lock_guard lock(mutex_);
    // Must come before the account goes: wrong codes are stored by address, and the address is
    // looked up in the account's row.
    Stmt wrong(db_,
               "DELETE FROM wrong_codes WHERE email = (SELECT email FROM accounts WHERE id = ?)");
    wrong.integer(1, account_id).run();
    // The foreign keys take the account's devices along, and with these their wormhole
    // memberships, which is why the empty wormholes can be found right after. Relay transfers
    // carry no foreign key and stay.
    Stmt s(db_, "DELETE FROM accounts WHERE id = ?");
    s.integer(1, account_id).run();
    // A wormhole that only the account's devices were in is closed, as when its last member
    // leaves.
    Stmt empty(db_, "DELETE FROM wormholes WHERE NOT EXISTS "
                    "(SELECT 1 FROM wormhole_members m WHERE m.wormhole_id = wormholes.id)");
    // The statement is not limited to this account. It also removes a wormhole that was inserted
    // but has no member yet, so inserting one and adding its first member belong in one
    // transaction.
    empty.run();
}

// Reads a real table, so that a file that cannot be read makes step() throw. The count itself is
// of no interest.
void SqliteStore::ping() {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT count(*) FROM broker_changes");
    s.step();
}

bool SqliteStore::insert_account(Account& a) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO accounts(email, first_name, last_name, username, password_hash, "
                "mqtt_password, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)");
    s.text(1, a.email).text(2, a.first_name).text(3, a.last_name).text(4, a.username);
    s.text(5, a.password_hash).blob(6, a.mqtt_password_sealed).integer(7, now_seconds());
    // False when the address or the username is taken; the caller's object then keeps the ID it
    // came with.
    if (!s.run())
        return false;
    a.id = sqlite3_last_insert_rowid(db_);
    return true;
}

void SqliteStore::set_password_hash(std::int64_t account_id, const std::string& hash) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "UPDATE accounts SET password_hash = ? WHERE id = ?");
    s.text(1, hash).integer(2, account_id).run();
}

void SqliteStore::set_mqtt_password(std::int64_t account_id, const std::string& sealed) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "UPDATE accounts SET mqtt_password = ? WHERE id = ?");
    s.blob(1, sealed).integer(2, account_id).run();
}

// Several codes of one kind may wait for the same address, so the returned row ID is what tells
// them apart in count_wrong_try and delete_code. The count of tries starts at 0 whatever c
// carries.
std::int64_t SqliteStore::add_code(CodeKind kind, const PendingCode& c) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO waiting_codes(kind, email, code_digest, expires_at, attempts, "
                "first_name, last_name, password_hash, requester) VALUES(?, ?, ?, ?, 0, ?, ?, ?, ?)");
    s.integer(1, static_cast<int>(kind)).text(2, c.email).blob(3, c.code_digest);
    s.integer(4, c.expires_at).text(5, c.first_name).text(6, c.last_name).text(7, c.password_hash);
    s.blob(8, c.requester);
    s.run();
    return sqlite3_last_insert_rowid(db_);
}

void SqliteStore::delete_code(std::int64_t id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM waiting_codes WHERE id = ?");
    s.integer(1, id).run();
}

// Oldest first, and expired codes are included as long as delete_expired_codes has not removed
// them, so the caller has to compare expires_at itself.
std::vector<PendingCode> SqliteStore::codes(CodeKind kind, const std::string& email) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT id, email, code_digest, expires_at, attempts, first_name, last_name, "
                "password_hash, requester FROM waiting_codes WHERE kind = ? AND email = ? ORDER BY id");
    s.integer(1, static_cast<int>(kind)).text(2, email);
    std::vector<PendingCode> out;
    while (s.step()) {
        PendingCode c;
        c.id = s.col_int(0);
        c.email = s.col_text(1);
        c.code_digest = s.col_blob(2);
        c.expires_at = s.col_int(3);
        c.attempts = static_cast<int>(s.col_int(4));
        c.first_name = s.col_text(5);
        c.last_name = s.col_text(6);
        c.password_hash = s.col_text(7);
        c.requester = s.col_blob(8);
        out.push_back(std::move(c));
    }
    return out;
}

void SqliteStore::count_wrong_try(std::int64_t id) {
    std::lock_guard lock(mutex_);
    // The addition happens inside the statement, so two wrong tries at the same moment both count.
    Stmt s(db_, "UPDATE waiting_codes SET attempts = attempts + 1 WHERE id = ?");
    s.integer(1, id).run();
}

void SqliteStore::delete_codes(CodeKind kind, const std::string& email) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM waiting_codes WHERE kind = ? AND email = ?");
    s.integer(1, static_cast<int>(kind)).text(2, email).run();
}

// A code is already over in the second named by expires_at: one with 1000 is deleted when now is
// 1000.
void SqliteStore::delete_expired_codes(std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM waiting_codes WHERE expires_at <= ?");
    s.integer(1, now).run();
}

void SqliteStore::add_wrong_code(const std::string& email, std::int64_t at) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO wrong_codes(email, at) VALUES(?, ?)");
    s.text(1, email).integer(2, at).run();
}

// Counts what is strictly later than `since`, the counterpart of the <= in forget_wrong_codes.
// With 500 given to both, an entry at 500 is deleted and was not counted, and one at 501 stays and
// counts, so forgetting up to the start of a window never changes its count.
std::size_t SqliteStore::wrong_codes_since(const std::string& email, std::int64_t since) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT count(*) FROM wrong_codes WHERE email = ? AND at > ?");
    s.text(1, email).integer(2, since);
    s.step();
    return static_cast<std::size_t>(s.col_int(0));
}

void SqliteStore::forget_wrong_codes(std::int64_t until) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM wrong_codes WHERE at <= ?");
    s.integer(1, until).run();
}

void SqliteStore::insert_device(std::int64_t account_id, const Device& d) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO devices(device_id, account_id, operating_system, alias, created_at) "
                "VALUES(?, ?, ?, ?, ?)");
    s.text(1, d.device_id).integer(2, account_id).text(3, d.operating_system);
    // A device without an alias is stored as NULL, which devices() reads back as no value,
    // distinct from an empty alias.
    if (d.alias)
        s.text(4, *d.alias);
    else
        s.null(4);
    s.integer(5, now_seconds());
    // Device IDs are the primary key over all accounts. A clash is thrown rather than returned as
    // false, so it also rolls back a transaction around this call.
    if (!s.run())
        throw std::runtime_error("database: device ID already taken");
}

std::vector<Device> SqliteStore::devices(std::int64_t account_id) {
    std::lock_guard lock(mutex_);
    // Creation times are whole seconds, so devices added within the same second are ordered by
    // rowid.
    Stmt s(db_, "SELECT device_id, operating_system, alias FROM devices WHERE account_id = ? "
                "ORDER BY created_at, rowid");
    s.integer(1, account_id);
    std::vector<Device> out;
    while (s.step()) {
        Device d;
        d.device_id = s.col_text(0);
        d.operating_system = s.col_text(1);
        if (!s.col_null(2))
            d.alias = s.col_text(2);
        out.push_back(std::move(d));
    }
    return out;
}

std::size_t SqliteStore::device_count(std::int64_t account_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT count(*) FROM devices WHERE account_id = ?");
    s.integer(1, account_id);
    s.step();
    return static_cast<std::size_t>(s.col_int(0));
}

// The account is part of the condition, so a device of another account is left alone and gives
// false, just like an unknown one. A matching row counts as changed even when the alias was the
// same before.
bool SqliteStore::set_alias(std::int64_t account_id, const std::string& device_id,
                            const std::string& alias) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "UPDATE devices SET alias = ? WHERE account_id = ? AND device_id = ?");
    s.text(1, alias).integer(2, account_id).text(3, device_id).run();
    return sqlite3_changes(db_) > 0;
}

// The device's wormhole memberships go with it through the foreign key. sqlite3_changes does not
// count such cascaded rows, so the result speaks of the device alone.
bool SqliteStore::delete_device(std::int64_t account_id, const std::string& device_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM devices WHERE account_id = ? AND device_id = ?");
    s.integer(1, account_id).text(2, device_id).run();
    return sqlite3_changes(db_) > 0;
}

namespace {

// The order of these columns is what read_relay's indices rely on.
const char* const RELAY_COLUMNS = "SELECT file_id, token_digest, sender_device_id, receiver_device_id, "
                                  "state, created_at, stored_at, size FROM relay_transfers";

RelayTransfer read_relay(Stmt& s) {
    RelayTransfer t;
    t.file_id = s.col_text(0);
    t.token_digest = s.col_blob(1);
    t.sender_device_id = s.col_text(2);
    t.receiver_device_id = s.col_text(3);
    t.state = static_cast<RelayState>(s.col_int(4));
    t.created_at = s.col_int(5);
    t.stored_at = s.col_int(6);
    t.size = static_cast<std::uint64_t>(s.col_int(7));
    return t;
}

} // namespace

// Returns false when the file ID already has a transfer. The size and the storing time are not
// taken from t: both start at the column default 0 and are set by change_relay_state.
bool SqliteStore::insert_relay(const RelayTransfer& t) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO relay_transfers(file_id, token_digest, sender_device_id, "
                "receiver_device_id, state, created_at) VALUES(?, ?, ?, ?, ?, ?)");
    s.text(1, t.file_id).blob(2, t.token_digest).text(3, t.sender_device_id);
    s.text(4, t.receiver_device_id).integer(5, static_cast<int>(t.state)).integer(6, t.created_at);
    return s.run();
}

std::optional<RelayTransfer> SqliteStore::relay(const std::string& file_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, (std::string(RELAY_COLUMNS) + " WHERE file_id = ?").c_str());
    s.text(1, file_id);
    if (!s.step())
        return std::nullopt;
    return read_relay(s);
}

// Every transfer in whatever state, expired ones too; what has expired is for the caller to judge.
std::vector<RelayTransfer> SqliteStore::relays() {
    std::lock_guard lock(mutex_);
    Stmt s(db_, RELAY_COLUMNS);
    std::vector<RelayTransfer> out;
    while (s.step())
        out.push_back(read_relay(s));
    return out;
}

// Moves a transfer only if it is still in the state `from`. When two callers try the same move,
// the first update changes the row, the second finds no match and gets false, so exactly one of
// them wins. Size and time are overwritten by every successful move, also by one back to an
// earlier state.
bool SqliteStore::change_relay_state(const std::string& file_id, RelayState from, RelayState to,
                                     std::uint64_t size, std::int64_t at) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "UPDATE relay_transfers SET state = ?, size = ?, stored_at = ? "
                "WHERE file_id = ? AND state = ?");
    s.integer(1, static_cast<int>(to)).integer(2, static_cast<std::int64_t>(size)).integer(3, at);
    s.text(4, file_id).integer(5, static_cast<int>(from)).run();
    return sqlite3_changes(db_) > 0;
}

// Counts transfers in every state by the account that owns the sending device. Once that device is
// removed the join finds no row, and the transfer counts for nobody.
std::size_t SqliteStore::relay_count(std::int64_t account_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT count(*) FROM relay_transfers r JOIN devices d "
                "ON d.device_id = r.sender_device_id WHERE d.account_id = ?");
    s.integer(1, account_id);
    return s.step() ? static_cast<std::size_t>(s.col_int(0)) : 0;
}

std::uint64_t SqliteStore::relay_bytes(std::int64_t account_id) {
    std::lock_guard lock(mutex_);
    // SUM over no rows is NULL, which COALESCE turns into 0. Only stored files are added up, so
    // bytes of an upload still arriving are not in the result.
    Stmt s(db_, "SELECT COALESCE(SUM(r.size), 0) FROM relay_transfers r JOIN devices d "
                "ON d.device_id = r.sender_device_id WHERE d.account_id = ? AND r.state = ?");
    s.integer(1, account_id).integer(2, static_cast<int>(RelayState::Stored));
    return s.step() ? static_cast<std::uint64_t>(s.col_int(0)) : 0;
}

std::optional<std::int64_t> SqliteStore::device_account(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT account_id FROM devices WHERE device_id = ?");
    s.text(1, device_id);
    if (!s.step())
        return std::nullopt;
    return s.col_int(0);
}

// Removes the row only, not the file on disk. An unknown file ID is no error.
void SqliteStore::delete_relay(const std::string& file_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM relay_transfers WHERE file_id = ?");
    s.text(1, file_id).run();
}

// Wormholes. Every read takes the time, so that a wormhole past its expiry is gone for every
// caller even before the sweep deletes it.

bool SqliteStore::insert_wormhole(const Wormhole& w) {
    // False when the ID or the topic is taken, as both are unique. The new wormhole has no members
    // until add_wormhole_member is called.
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO wormholes(id, topic, created_at, expires_at) VALUES(?, ?, ?, ?)");
    return s.text(1, w.id).text(2, w.topic).integer(3, w.created_at).integer(4, w.expires_at).run();
}

// Alive means expires_at > now, the exact opposite of the condition in delete_expired_wormholes: a
// wormhole that expires at 1000 is found at 999 and gone at 1000.
std::optional<Wormhole> SqliteStore::wormhole(const std::string& id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT id, topic, created_at, expires_at FROM wormholes WHERE id = ? AND expires_at > ?");
    s.text(1, id).integer(2, now);
    if (!s.step())
        return std::nullopt;
    return Wormhole{s.col_text(0), s.col_text(1), s.col_int(2), s.col_int(3)};
}

void SqliteStore::delete_wormhole(const std::string& id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM wormholes WHERE id = ?");
    s.text(1, id).run();
}

// OR IGNORE turns a repeated joining into a statement that changes nothing: the result is false
// and the first joined_at stays, so the member keeps its place in the order.
bool SqliteStore::add_wormhole_member(const std::string& wormhole_id, const std::string& device_id,
                                      std::int64_t at) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT OR IGNORE INTO wormhole_members(wormhole_id, device_id, joined_at) "
                "VALUES(?, ?, ?)");
    s.text(1, wormhole_id).text(2, device_id).integer(3, at).run();
    return sqlite3_changes(db_) > 0;
}

bool SqliteStore::remove_wormhole_member(const std::string& wormhole_id,
                                         const std::string& device_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM wormhole_members WHERE wormhole_id = ? AND device_id = ?");
    s.text(1, wormhole_id).text(2, device_id).run();
    return sqlite3_changes(db_) > 0;
}

// In order of joining, with the rowid deciding within one second. The query does not look at
// expires_at; wormhole() is what tells whether the wormhole is still alive.
std::vector<WormholeMember> SqliteStore::wormhole_members(const std::string& wormhole_id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT m.device_id, d.account_id FROM wormhole_members m JOIN devices d "
                "ON d.device_id = m.device_id WHERE m.wormhole_id = ? ORDER BY m.joined_at, m.rowid");
    s.text(1, wormhole_id);
    std::vector<WormholeMember> out;
    while (s.step())
        out.push_back({s.col_text(0), s.col_int(1)});
    return out;
}

// DISTINCT because the joins give one row per member device: an account with two devices in the
// same wormhole has two rows there but counts it once.
std::size_t SqliteStore::wormhole_count(std::int64_t account_id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT count(DISTINCT w.id) FROM wormholes w JOIN wormhole_members m "
                "ON m.wormhole_id = w.id JOIN devices d ON d.device_id = m.device_id "
                "WHERE d.account_id = ? AND w.expires_at > ?");
    s.integer(1, account_id).integer(2, now);
    return s.step() ? static_cast<std::size_t>(s.col_int(0)) : 0;
}

// Joins the membership table with itself, looking for one live wormhole that holds both devices.
// Given the same device twice, it is true if that device is in any live wormhole.
bool SqliteStore::share_wormhole(const std::string& device_a, const std::string& device_b,
                                 std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT 1 FROM wormhole_members a JOIN wormhole_members b "
                "ON b.wormhole_id = a.wormhole_id JOIN wormholes w ON w.id = a.wormhole_id "
                "WHERE a.device_id = ? AND b.device_id = ? AND w.expires_at > ? LIMIT 1");
    s.text(1, device_a).text(2, device_b).integer(3, now);
    return s.step();
}

// One pair for each account and topic, however many of the account's devices are members.
std::vector<std::pair<std::string, std::string>> SqliteStore::wormhole_topics(std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT DISTINCT a.username, w.topic FROM wormholes w JOIN wormhole_members m "
                "ON m.wormhole_id = w.id JOIN devices d ON d.device_id = m.device_id "
                "JOIN accounts a ON a.id = d.account_id WHERE w.expires_at > ? "
                "ORDER BY a.username, w.topic");
    s.integer(1, now);
    std::vector<std::pair<std::string, std::string>> out;
    while (s.step())
        out.emplace_back(s.col_text(0), s.col_text(1));
    return out;
}

std::size_t SqliteStore::delete_expired_wormholes(std::int64_t now) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM wormholes WHERE expires_at <= ?");
    s.integer(1, now).run();
    // Counts wormholes only; their memberships are deleted by the foreign key and do not show in
    // this number.
    return static_cast<std::size_t>(sqlite3_changes(db_));
}

std::int64_t SqliteStore::add_broker_change(BrokerChangeKind kind, const std::string& subject) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "INSERT INTO broker_changes(kind, subject, created_at) VALUES(?, ?, ?)");
    s.integer(1, static_cast<int>(kind)).text(2, subject).integer(3, now_seconds()).run();
    return sqlite3_last_insert_rowid(db_);
}

// Ordered by ID, so the remaining changes come in the order in which they were recorded.
std::vector<BrokerChange> SqliteStore::broker_changes() {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "SELECT id, kind, subject FROM broker_changes ORDER BY id");
    std::vector<BrokerChange> out;
    while (s.step())
        out.push_back({s.col_int(0), static_cast<BrokerChangeKind>(s.col_int(1)), s.col_text(2)});
    return out;
}

// To be called once per ID: the column has no AUTOINCREMENT, so after the newest row is deleted
// SQLite may give its ID to the next change, and a second call would then remove that one.
void SqliteStore::delete_broker_change(std::int64_t id) {
    std::lock_guard lock(mutex_);
    Stmt s(db_, "DELETE FROM broker_changes WHERE id = ?");
    s.integer(1, id).run();
}

// The name is not used, and each call makes a separate limiter. Two calls with the same name
// therefore do not count together, and a caller has to keep the one it got.
std::unique_ptr<RateLimiter> SqliteStore::limiter(const std::string&, std::size_t limit,
                                                  std::chrono::seconds window) {
    // Nobody else uses this file: the counts of this process are all there are.
    return std::make_unique<MemoryRateLimiter>(limit, window);
}

} // namespace tandrel::server
