#include "db/schema.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::server {

namespace {

// SQLite: the file in the data folder. Its tables as the first release made them; the
// migrations bring a file of any release up to date.
const char* const SQLITE_INITIAL = R"sql(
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

// The tables that both engines have, each written once. What the engines spell differently is
// a placeholder that dialect() fills in:
//   $KEY   a row ID that numbers itself
//   $INT   a 64-bit whole number (seconds, sizes); SQLite's INTEGER is 64-bit already
//   $BYTES bytes as they are
//   $SEQ   a line of its own: PostgreSQL's column that keeps the order of insertion, where
//          SQLite has the rowid
// The migrations below are made of these texts, so a table already shipped keeps them as they
// are: a change goes in a new migration of both lists.
const char* const WAITING_CODES = R"sql(CREATE TABLE waiting_codes(
    id $KEY,
    kind INTEGER NOT NULL,
    email TEXT NOT NULL,
    code_digest $BYTES NOT NULL,
    expires_at $INT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    first_name TEXT NOT NULL DEFAULT '',
    last_name TEXT NOT NULL DEFAULT '',
    password_hash TEXT NOT NULL DEFAULT '');
CREATE INDEX waiting_codes_by_email ON waiting_codes(kind, email);
)sql";

const char* const WRONG_CODES = R"sql(CREATE TABLE wrong_codes(
    email TEXT NOT NULL,
    at $INT NOT NULL);
CREATE INDEX wrong_codes_by_email ON wrong_codes(email, at);
CREATE INDEX wrong_codes_by_time ON wrong_codes(at);
)sql";

const char* const RELAY_TRANSFERS = R"sql(CREATE TABLE relay_transfers(
    file_id TEXT PRIMARY KEY,
    token_digest $BYTES NOT NULL,
    sender_device_id TEXT NOT NULL,
    receiver_device_id TEXT NOT NULL,
    state INTEGER NOT NULL DEFAULT 0,
    created_at $INT NOT NULL,
    stored_at $INT NOT NULL DEFAULT 0,
    size $INT NOT NULL DEFAULT 0);
)sql";

const char* const WORMHOLES = R"sql(CREATE TABLE wormholes(
    id TEXT PRIMARY KEY,
    topic TEXT NOT NULL UNIQUE,
    created_at $INT NOT NULL,
    expires_at $INT NOT NULL);
CREATE INDEX wormholes_by_expiry ON wormholes(expires_at);
CREATE TABLE wormhole_members(
    wormhole_id TEXT NOT NULL REFERENCES wormholes(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL REFERENCES devices(device_id) ON DELETE CASCADE,
    joined_at $INT NOT NULL,
$SEQ
    PRIMARY KEY(wormhole_id, device_id));
CREATE INDEX wormhole_members_by_device ON wormhole_members(device_id);
)sql";

const char* const BROKER_CHANGES = R"sql(CREATE TABLE broker_changes(
    id $KEY,
    kind INTEGER NOT NULL,
    subject TEXT NOT NULL,
    created_at $INT NOT NULL);
)sql";

// The first release's codes, one per address, become the first waiting codes.
const char* const SQLITE_CODES_MOVED =
    R"sql(INSERT INTO waiting_codes(kind, email, code_digest, expires_at, attempts, first_name, last_name,
                          password_hash)
    SELECT kind, email, code_digest, expires_at, attempts, first_name, last_name, password_hash
    FROM codes;
DROP TABLE codes;
)sql";

enum class Engine { Sqlite, Postgres };

// The texts one after the other (each begins a line), with the placeholders as `engine` spells
// them.
std::string dialect(Engine engine, std::initializer_list<const char*> parts) {
    const bool sqlite = engine == Engine::Sqlite;
    const std::pair<std::string, std::string> words[] = {
        {"$SEQ\n", sqlite ? "" : "    seq BIGINT GENERATED ALWAYS AS IDENTITY,\n"},
        {"$KEY",
         sqlite ? "INTEGER PRIMARY KEY" : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY"},
        {"$INT", sqlite ? "INTEGER" : "BIGINT"},
        {"$BYTES", sqlite ? "BLOB" : "BYTEA"},
    };
    std::string text = "\n";
    for (const char* part : parts)
        text += part;
    for (const auto& [word, spelled] : words)
        for (auto at = text.find(word); at != std::string::npos;
             at = text.find(word, at + spelled.size()))
            text.replace(at, word.size(), spelled);
    return text;
}

// Append only, in both lists: a release never edits a migration that has shipped. A file's
// version is its PRAGMA user_version.
std::vector<std::string> sqlite_migrations() {
    const auto sql = [](std::initializer_list<const char*> parts) {
        return dialect(Engine::Sqlite, parts);
    };
    return {
        // 1: several sign-ups may wait for one address, each with the password of its own
        // request; wrong codes are remembered per address beyond the life of a code.
        sql({WAITING_CODES, SQLITE_CODES_MOVED, WRONG_CODES}),
        // 2: files on their way through the relay, so that a restart keeps serving them.
        sql({RELAY_TRANSFERS}),
        // 3: wormholes, channels that devices of several accounts share until they expire. A
        // removed device leaves every wormhole with its row.
        sql({WORMHOLES}),
        // 4: changes the broker has not confirmed yet, for a sweep to tell it again.
        sql({BROKER_CHANGES}),
        // 5: a sign-up is bound to the client that asked for it, by a secret in its cookie.
        sql({"ALTER TABLE waiting_codes ADD COLUMN requester BLOB NOT NULL DEFAULT x'';\n"}),
    };
}

// PostgreSQL: the database that several servers share; its version is in schema_version.
std::vector<std::string> postgres_migrations() {
    const auto sql = [](std::initializer_list<const char*> parts) {
        return dialect(Engine::Postgres, parts);
    };
    return {
        // 1: the tables of the SQLite file (its schema 3) in PostgreSQL's types. `seq` keeps the
        // order of insertion where SQLite orders by rowid. rate_events holds the counts of the
        // limits that every server sharing the database must see.
        sql({R"sql(CREATE TABLE accounts(
    id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    email TEXT NOT NULL UNIQUE,
    first_name TEXT NOT NULL,
    last_name TEXT NOT NULL,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    mqtt_password BYTEA NOT NULL,
    created_at BIGINT NOT NULL);
CREATE TABLE devices(
    device_id TEXT PRIMARY KEY,
    account_id BIGINT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    operating_system TEXT NOT NULL,
    alias TEXT,
    created_at BIGINT NOT NULL,
    seq BIGINT GENERATED ALWAYS AS IDENTITY);
CREATE INDEX devices_by_account ON devices(account_id, created_at);
)sql",
             WAITING_CODES, WRONG_CODES, RELAY_TRANSFERS, WORMHOLES,
             R"sql(CREATE TABLE rate_events(
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    limiter TEXT NOT NULL,
    key TEXT NOT NULL,
    at TIMESTAMPTZ NOT NULL);
CREATE INDEX rate_events_by_key ON rate_events(limiter, key, at);
CREATE INDEX rate_events_by_time ON rate_events(limiter, at);
)sql"}),
        // 2: changes the broker has not confirmed yet, for a sweep to tell it again (the SQLite
        // file's schema 4).
        sql({BROKER_CHANGES}),
        // 3: a sign-up is bound to the client that asked for it, by a secret in its cookie (the
        // SQLite file's schema 5).
        sql({"ALTER TABLE waiting_codes ADD COLUMN requester BYTEA NOT NULL DEFAULT ''::bytea;\n"}),
    };
}

// The texts, kept for the life of the process, and the list of them that Schema points into.
struct Migrations {
    explicit Migrations(std::vector<std::string> made) : texts(std::move(made)) {
        for (const auto& t : texts)
            pointers.push_back(t.c_str());
    }
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
};

} // namespace

const Schema& sqlite_schema() {
    static const Migrations migrations(sqlite_migrations());
    static const Schema schema{SQLITE_INITIAL, migrations.pointers};
    return schema;
}

const Schema& postgres_schema() {
    static const Migrations migrations(postgres_migrations());
    static const Schema schema{nullptr, migrations.pointers};
    return schema;
}

} // namespace tandrel::server
