/*
 * Maps wormholes and their member devices onto SQL statements with bound values, keeping no state
 * but the database reference. Nothing here opens a transaction, so a caller whose steps must hold
 * together, such as count(), insert_wormhole() and add_member(), wraps them in one itself.
 * insert_wormhole(), add_member() and remove_member() derive their bool from the number of changed
 * rows. A wormhole is live while expires_at > now, and delete_expired() uses the exact complement.
 */
#include "wormhole/wormhole_records.h"

#include "accounts/account_records.h"
#include "db/database.h"

namespace tandrel::server {

using P = SqlParam;

// A taken ID or topic shows as zero changed rows rather than an SQL error, so the caller can try
// again with fresh values.
bool WormholeRecords::insert_wormhole(const Wormhole& w) {
    return db_.exec("INSERT INTO wormholes(id, topic, created_at, expires_at) VALUES(?, ?, ?, ?) "
                    "ON CONFLICT DO NOTHING",
                    {P::text(w.id), P::text(w.topic), P::number(w.created_at),
                     P::number(w.expires_at)})
               .changed > 0;
}

std::optional<Wormhole> WormholeRecords::wormhole(const std::string& id, std::int64_t now) {
    const auto r = db_.exec("SELECT id, topic, created_at, expires_at FROM wormholes "
                            "WHERE id = ? AND expires_at > ?",
                            {P::text(id), P::number(now)});
    if (r.rows.empty())
        return std::nullopt;
    const auto& row = r.rows[0];
    return Wormhole{row.text(0), row.text(1), row.number(2), row.number(3)};
}

void WormholeRecords::delete_wormhole(const std::string& id) {
    db_.exec("DELETE FROM wormholes WHERE id = ?", {P::text(id)});
}

void WormholeRecords::delete_unjoined() {
    db_.exec("DELETE FROM wormholes WHERE NOT EXISTS "
             "(SELECT 1 FROM wormhole_members m WHERE m.wormhole_id = wormholes.id)");
}

// Expiry is not looked at here: the caller has to check beforehand that the wormhole is live.
bool WormholeRecords::add_member(const std::string& wormhole_id, const std::string& device_id,
                                 std::int64_t at) {
    // A device or wormhole that is gone makes no row instead of an error, which would abort the
    // transaction around it.
    return db_.exec("INSERT INTO wormhole_members(wormhole_id, device_id, joined_at) "
                    "SELECT w.id, d.device_id, ? FROM wormholes w, devices d "
                    "WHERE w.id = ? AND d.device_id = ? ON CONFLICT DO NOTHING",
                    {P::number(at), P::text(wormhole_id), P::text(device_id)})
               .changed > 0;
}

bool WormholeRecords::remove_member(const std::string& wormhole_id, const std::string& device_id) {
    return db_.exec("DELETE FROM wormhole_members WHERE wormhole_id = ? AND device_id = ?",
                    {P::text(wormhole_id), P::text(device_id)})
               .changed > 0;
}

// Takes no time, so an expired wormhole that is not deleted yet still lists its members; callers
// check expiry through wormhole(). insertion_order() settles ties between equal joined_at values.
std::vector<WormholeMember> WormholeRecords::members(const std::string& wormhole_id) {
    const auto r =
        db_.exec("SELECT m.device_id, d.account_id FROM wormhole_members m JOIN devices d "
                 "ON d.device_id = m.device_id WHERE m.wormhole_id = ? "
                 "ORDER BY m.joined_at, " +
                     db_.insertion_order("m"),
                 {P::text(wormhole_id)});
    std::vector<WormholeMember> out;
    for (const auto& row : r.rows)
        out.push_back({row.text(0), row.number(1)});
    return out;
}

std::size_t WormholeRecords::count(std::int64_t account_id, std::int64_t now) {
    // Locked before counting; otherwise two transactions could both read a number below the cap
    // and both add a wormhole.
    AccountRecords(db_).lock_account(account_id);
    // An account with two devices in one wormhole and one in another gives three joined rows, but
    // DISTINCT makes the count 2.
    const auto r = db_.exec("SELECT count(DISTINCT w.id) FROM wormholes w JOIN wormhole_members m "
                            "ON m.wormhole_id = w.id JOIN devices d ON d.device_id = m.device_id "
                            "WHERE d.account_id = ? AND w.expires_at > ?",
                            {P::number(account_id), P::number(now)});
    return static_cast<std::size_t>(r.rows.at(0).number(0));
}

bool WormholeRecords::shared(const std::string& device_a, const std::string& device_b,
                             std::int64_t now) {
    return !db_.exec("SELECT 1 FROM wormhole_members a JOIN wormhole_members b "
                     "ON b.wormhole_id = a.wormhole_id JOIN wormholes w ON w.id = a.wormhole_id "
                     "WHERE a.device_id = ? AND b.device_id = ? AND w.expires_at > ? LIMIT 1",
                     {P::text(device_a), P::text(device_b), P::number(now)})
                .rows.empty();
}

std::vector<std::pair<std::string, std::string>> WormholeRecords::topics(std::int64_t now) {
    // The same suffix goes on both selected columns, so DISTINCT and ORDER BY 1, 2 compare them
    // the same way. Two devices of one account in a wormhole give one pair.
    const std::string bytes(db_.byte_order());
    const auto r =
        db_.exec("SELECT DISTINCT a.username" + bytes + ", w.topic" + bytes +
                     " FROM wormholes w JOIN wormhole_members m "
                     "ON m.wormhole_id = w.id JOIN devices d ON d.device_id = m.device_id "
                     "JOIN accounts a ON a.id = d.account_id WHERE w.expires_at > ? "
                     "ORDER BY 1, 2",
                 {P::number(now)});
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : r.rows)
        out.emplace_back(row.text(0), row.text(1));
    return out;
}

// With expires_at 1000, a wormhole is still found at 999 and is deleted from 1000 on.
std::size_t WormholeRecords::delete_expired(std::int64_t now) {
    return db_.exec("DELETE FROM wormholes WHERE expires_at <= ?", {P::number(now)}).changed;
}

} // namespace tandrel::server
