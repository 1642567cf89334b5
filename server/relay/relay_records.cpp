/*
 * Keeps relay transfers as rows of one table and turns them back into structs. Single lookups and
 * the full listing share one column list and one row reader. Inserts and state changes tell from
 * the number of changed rows whether they took effect, so the database decides between competing
 * requests. The per-account totals find the account through the sender's row in devices, so a
 * transfer whose sender has no row there counts for nobody.
 */
#include "relay/relay_records.h"

#include "accounts/account_records.h"
#include "db/database.h"

namespace tandrel::server {

namespace {

using P = SqlParam;

// read_transfer takes these columns by position, so the order here and its indexes must change
// together.
const char* const RELAY_COLUMNS =
    "SELECT file_id, token_digest, sender_device_id, receiver_device_id, "
    "state, created_at, stored_at, size FROM relay_transfers";

RelayTransfer read_transfer(const SqlRow& row) {
    RelayTransfer t;
    t.file_id = row.text(0);
    t.token_digest = row.text(1);
    t.sender_device_id = row.text(2);
    t.receiver_device_id = row.text(3);
    t.state = static_cast<RelayState>(row.number(4));
    t.created_at = row.number(5);
    t.stored_at = row.number(6);
    t.size = static_cast<std::uint64_t>(row.number(7));
    return t;
}

// The table holds the enum's integer, so renumbering RelayState would change what existing rows
// mean.
P state_of(RelayState state) {
    return P::number(static_cast<int>(state));
}

} // namespace

// A conflict changes no row and so gives false instead of an error; size and stored_at are left to
// the table's defaults.
bool RelayRecords::insert(const RelayTransfer& t) {
    return db_.exec("INSERT INTO relay_transfers(file_id, token_digest, sender_device_id, "
                    "receiver_device_id, state, created_at) VALUES(?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT DO NOTHING",
                    {P::text(t.file_id), P::bytes(t.token_digest), P::text(t.sender_device_id),
                     P::text(t.receiver_device_id), state_of(t.state), P::number(t.created_at)})
               .changed > 0;
}

std::optional<RelayTransfer> RelayRecords::transfer(const std::string& file_id) {
    const auto r = db_.exec(std::string(RELAY_COLUMNS) + " WHERE file_id = ?", {P::text(file_id)});
    if (r.rows.empty())
        return std::nullopt;
    return read_transfer(r.rows[0]);
}

std::vector<RelayTransfer> RelayRecords::transfers() {
    std::vector<RelayTransfer> out;
    for (const auto& row : db_.exec(RELAY_COLUMNS).rows)
        out.push_back(read_transfer(row));
    return out;
}

// Size and time are written on every move, so a caller that leaves them out sets both to 0.
bool RelayRecords::change_state(const std::string& file_id, RelayState from, RelayState to,
                                std::uint64_t size, std::int64_t at) {
    // One statement that checks and changes: of two requests, the second finds no row in `from`.
    return db_.exec("UPDATE relay_transfers SET state = ?, size = ?, stored_at = ? "
                    "WHERE file_id = ? AND state = ?",
                    {state_of(to), P::number(static_cast<std::int64_t>(size)), P::number(at),
                     P::text(file_id), state_of(from)})
               .changed > 0;
}

void RelayRecords::remove(const std::string& file_id) {
    db_.exec("DELETE FROM relay_transfers WHERE file_id = ?", {P::text(file_id)});
}

std::size_t RelayRecords::count(std::int64_t account_id) {
    // Two servers at the cap take turns, so neither goes one over.
    AccountRecords(db_).lock_account(account_id);
    const auto r = db_.exec("SELECT count(*) FROM relay_transfers r JOIN devices d "
                            "ON d.device_id = r.sender_device_id WHERE d.account_id = ?",
                            {P::number(account_id)});
    return static_cast<std::size_t>(r.rows.at(0).number(0));
}

// Takes no account lock, unlike count(). SUM over no rows is NULL, which COALESCE turns into 0;
// with one file of 100 bytes Stored and another still Uploading, the result is 100.
std::uint64_t RelayRecords::bytes(std::int64_t account_id) {
    const auto r = db_.exec("SELECT COALESCE(SUM(r.size), 0) FROM relay_transfers r JOIN devices d "
                            "ON d.device_id = r.sender_device_id "
                            "WHERE d.account_id = ? AND r.state = ?",
                            {P::number(account_id), state_of(RelayState::Stored)});
    return static_cast<std::uint64_t>(r.rows.at(0).number(0));
}

} // namespace tandrel::server
