/*
 * Turns account operations into SQL statements with bound parameters and copies the result rows
 * back into plain structs. Rows are read by column position, so each SELECT list and the code that
 * reads it must change together. No transaction is started here: the row locks taken by some
 * methods guard a read and a later write only when the caller wraps both in one transaction. A
 * missing row shows up as an empty optional, an empty list, false or a statement that changes
 * nothing, while a device ID that is already taken throws.
 */
#include "accounts/account_records.h"

#include "db/database.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace tandrel::server {

namespace {

using P = SqlParam;

// read_account() picks these columns by number, so adding or moving one here shifts what it reads.
// The text ends without a space, which is why the clauses appended to it start with one.
const char* const ACCOUNT_COLUMNS =
    "SELECT id, email, first_name, last_name, username, password_hash, mqtt_password FROM accounts";

Account read_account(const SqlRow& row) {
    Account a;
    a.id = row.number(0);
    a.email = row.text(1);
    a.first_name = row.text(2);
    a.last_name = row.text(3);
    a.username = row.text(4);
    a.password_hash = row.text(5);
    a.mqtt_password_sealed = row.text(6);
    return a;
}

// Looks at the first row and ignores further ones, so it suits lookups by a value that one account
// holds.
std::optional<Account> one_account(const SqlResult& r) {
    if (r.rows.empty())
        return std::nullopt;
    return read_account(r.rows[0]);
}

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The enumerator's number is what the table stores: SignUp is 0 and Reset is 1. Reordering
// CodeKind would make codes already waiting count as the other kind.
P kind_of(CodeKind kind) {
    return P::number(static_cast<int>(kind));
}

} // namespace

// The address is compared as given, so the caller must pass it trimmed and lower-cased, as
// Account::email holds it.
std::optional<Account> AccountRecords::account_by_email(const std::string& email) {
    return one_account(
        db_.exec(std::string(ACCOUNT_COLUMNS) + " WHERE email = ?", {P::text(email)}));
}

std::optional<Account> AccountRecords::account_by_username(const std::string& username) {
    return one_account(
        db_.exec(std::string(ACCOUNT_COLUMNS) + " WHERE username = ?", {P::text(username)}));
}

std::vector<Account> AccountRecords::accounts() {
    std::vector<Account> out;
    for (const auto& row : db_.exec(std::string(ACCOUNT_COLUMNS) + " ORDER BY id").rows)
        out.push_back(read_account(row));
    return out;
}

// Devices, transfers and memberships are each aggregated in their own subquery; joining them all
// in one query would multiply the rows and inflate the device count. COALESCE turns the NULL of an
// empty max() into 0, which can't win the final maximum. An account created at 1000 with one
// device registered at 1500 and nothing else compares 1000, 1500, 0 and 0, so its last_seen is
// 1500. A transfer counts for the sender's account, not the receiver's.
std::vector<AccountSummary> AccountRecords::summaries() {
    const auto r = db_.exec(
        "SELECT a.email, a.username, "
        "(SELECT count(*) FROM devices d WHERE d.account_id = a.id), a.created_at, "
        "COALESCE((SELECT max(d.created_at) FROM devices d WHERE d.account_id = a.id), 0), "
        "COALESCE((SELECT max(r.created_at) FROM relay_transfers r JOIN devices d "
        "ON d.device_id = r.sender_device_id WHERE d.account_id = a.id), 0), "
        "COALESCE((SELECT max(m.joined_at) FROM wormhole_members m JOIN devices d "
        "ON d.device_id = m.device_id WHERE d.account_id = a.id), 0) "
        "FROM accounts a ORDER BY a.id");
    std::vector<AccountSummary> out;
    for (const auto& row : r.rows)
        out.push_back({row.text(0), row.text(1), static_cast<std::size_t>(row.number(2)),
                       row.number(3),
                       std::max({row.number(3), row.number(4), row.number(5), row.number(6)})});
    return out;
}

bool AccountRecords::insert_account(Account& a) {
    // ON CONFLICT: a taken address or name is an answer, not an error that would abort the
    // transaction around it.
    const auto r = db_.exec(
        "INSERT INTO accounts(email, first_name, last_name, username, password_hash, "
        "mqtt_password, created_at) VALUES(?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING RETURNING id",
        {P::text(a.email), P::text(a.first_name), P::text(a.last_name), P::text(a.username),
         P::text(a.password_hash), P::bytes(a.mqtt_password_sealed), P::number(now_seconds())});
    // A skipped insert returns no row, and the caller's struct is then left untouched. On success
    // a.id receives the new row's id, whatever it held before.
    if (r.rows.empty())
        return false;
    a.id = r.rows[0].number(0);
    return true;
}

void AccountRecords::delete_account(std::int64_t account_id) {
    // wrong_codes is keyed by address, not by account id, so this must run while the account row
    // still exists. After the second DELETE the subquery would find no address and the entries
    // would stay behind.
    db_.exec("DELETE FROM wrong_codes WHERE email = (SELECT email FROM accounts WHERE id = ?)",
             {P::number(account_id)});
    db_.exec("DELETE FROM accounts WHERE id = ?", {P::number(account_id)});
}

void AccountRecords::set_password_hash(std::int64_t account_id, const std::string& hash) {
    db_.exec("UPDATE accounts SET password_hash = ? WHERE id = ?",
             {P::text(hash), P::number(account_id)});
}

void AccountRecords::set_mqtt_password(std::int64_t account_id, const std::string& sealed) {
    db_.exec("UPDATE accounts SET mqtt_password = ? WHERE id = ?",
             {P::bytes(sealed), P::number(account_id)});
}

void AccountRecords::lock_account(std::int64_t account_id) {
    db_.lock_row("accounts", "id", P::number(account_id));
}

// The attempts column starts at 0 and the database assigns the id, so c.attempts and c.id are
// ignored.
std::int64_t AccountRecords::add_code(CodeKind kind, const PendingCode& c) {
    const auto r = db_.exec("INSERT INTO waiting_codes(kind, email, code_digest, expires_at, "
                            "attempts, first_name, last_name, password_hash, requester) "
                            "VALUES(?, ?, ?, ?, 0, ?, ?, ?, ?) RETURNING id",
                            {kind_of(kind), P::text(c.email), P::bytes(c.code_digest),
                             P::number(c.expires_at), P::text(c.first_name), P::text(c.last_name),
                             P::text(c.password_hash), P::bytes(c.requester)});
    return r.rows.at(0).number(0);
}

// Expired codes are returned too, because the query doesn't look at expires_at; the caller must
// compare it or run delete_expired_codes() first. The result is oldest first by id and empty when
// nothing waits.
std::vector<PendingCode> AccountRecords::codes(CodeKind kind, const std::string& email) {
    // Locked: a second transaction reading these codes waits for the first to end, and then no
    // longer sees the ones it deleted; so two servers never both use one code.
    const auto r = db_.exec(
        std::string("SELECT id, email, code_digest, expires_at, attempts, first_name, last_name, "
                    "password_hash, requester FROM waiting_codes WHERE kind = ? AND email = ? "
                    "ORDER BY id") +
            std::string(db_.for_update()),
        {kind_of(kind), P::text(email)});
    std::vector<PendingCode> out;
    for (const auto& row : r.rows) {
        PendingCode c;
        c.id = row.number(0);
        c.email = row.text(1);
        c.code_digest = row.text(2);
        c.expires_at = row.number(3);
        c.attempts = static_cast<int>(row.number(4));
        c.first_name = row.text(5);
        c.last_name = row.text(6);
        c.password_hash = row.text(7);
        c.requester = row.text(8);
        out.push_back(std::move(c));
    }
    return out;
}

void AccountRecords::count_wrong_try(std::int64_t id) {
    // The database does the addition, so two tries counted at the same time both register; writing
    // back a number read earlier could lose one.
    db_.exec("UPDATE waiting_codes SET attempts = attempts + 1 WHERE id = ?", {P::number(id)});
}

void AccountRecords::delete_code(std::int64_t id) {
    db_.exec("DELETE FROM waiting_codes WHERE id = ?", {P::number(id)});
}

void AccountRecords::delete_codes(CodeKind kind, const std::string& email) {
    db_.exec("DELETE FROM waiting_codes WHERE kind = ? AND email = ?",
             {kind_of(kind), P::text(email)});
}

// The limit is inclusive: a code with expires_at 1000 is still kept at 999 and goes at 1000.
void AccountRecords::delete_expired_codes(std::int64_t now) {
    db_.exec("DELETE FROM waiting_codes WHERE expires_at <= ?", {P::number(now)});
}

void AccountRecords::add_wrong_code(const std::string& email, std::int64_t at) {
    db_.exec("INSERT INTO wrong_codes(email, at) VALUES(?, ?)", {P::text(email), P::number(at)});
}

// The strict comparison complements the inclusive one in forget_wrong_codes(). With a cutoff of
// 1000, an entry at 1000 is neither counted nor kept, while one at 1001 is both, so forgetting up
// to the start of the counting window doesn't change the count.
std::size_t AccountRecords::wrong_codes_since(const std::string& email, std::int64_t since) {
    const auto r = db_.exec("SELECT count(*) FROM wrong_codes WHERE email = ? AND at > ?",
                            {P::text(email), P::number(since)});
    return static_cast<std::size_t>(r.rows.at(0).number(0));
}

void AccountRecords::forget_wrong_codes(std::int64_t until) {
    db_.exec("DELETE FROM wrong_codes WHERE at <= ?", {P::number(until)});
}

void AccountRecords::insert_device(std::int64_t account_id, const Device& d) {
    const auto r =
        db_.exec("INSERT INTO devices(device_id, account_id, operating_system, alias, created_at) "
                 "VALUES(?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                 {P::text(d.device_id), P::number(account_id), P::text(d.operating_system),
                  d.alias ? P::text(*d.alias) : P::null(), P::number(now_seconds())});
    // ON CONFLICT DO NOTHING reports a taken ID as zero changed rows instead of a database error,
    // and this check turns that into the exception.
    if (r.changed == 0)
        throw std::runtime_error("database: device ID already taken");
}

// created_at has whole seconds, so devices registered within the same second tie;
// insertion_order() then decides between them and keeps the list stable. A device without an alias
// comes back with an empty optional, not an empty text.
std::vector<Device> AccountRecords::devices(std::int64_t account_id) {
    const auto r = db_.exec("SELECT device_id, operating_system, alias FROM devices "
                            "WHERE account_id = ? ORDER BY created_at, " +
                                db_.insertion_order(""),
                            {P::number(account_id)});
    std::vector<Device> out;
    for (const auto& row : r.rows)
        out.push_back({row.text(0), row.text(1), row.optional_text(2)});
    return out;
}

std::size_t AccountRecords::device_count(std::int64_t account_id) {
    // The lock has to come before the count. Counting first would let another transaction add a
    // device between the two steps, and the caller would compare an outdated number with its
    // limit.
    lock_account(account_id);
    const auto r =
        db_.exec("SELECT count(*) FROM devices WHERE account_id = ?", {P::number(account_id)});
    return static_cast<std::size_t>(r.rows.at(0).number(0));
}

// The account is part of the condition, so a device of another account gives false just as an
// unknown ID does, and its alias stays as it was.
bool AccountRecords::set_alias(std::int64_t account_id, const std::string& device_id,
                               const std::string& alias) {
    return db_.exec("UPDATE devices SET alias = ? WHERE account_id = ? AND device_id = ?",
                    {P::text(alias), P::number(account_id), P::text(device_id)})
               .changed > 0;
}

// Deletes under the same condition as set_alias(), so one account can't remove another's device. A
// second call for the same device returns false.
bool AccountRecords::delete_device(std::int64_t account_id, const std::string& device_id) {
    return db_.exec("DELETE FROM devices WHERE account_id = ? AND device_id = ?",
                    {P::number(account_id), P::text(device_id)})
               .changed > 0;
}

std::optional<std::int64_t> AccountRecords::device_account(const std::string& device_id) {
    const auto r =
        db_.exec("SELECT account_id FROM devices WHERE device_id = ?", {P::text(device_id)});
    if (r.rows.empty())
        return std::nullopt;
    return r.rows[0].number(0);
}

} // namespace tandrel::server
