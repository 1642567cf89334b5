/*
 * Carries out the wormhole calls: each one checks the login, then works on the records under
 * `mutex_`, which is held until the broker has been told of the change. A membership change and
 * its outbox entry are written in one transaction, and tell_topics() follows after it, so the
 * broker never hears of a change that was rolled back. create(), join() and members() build their
 * reply in answer(), which reads the database afresh. A periodic sweep deletes expired wormholes
 * and takes the same mutex.
 */
#include "wormhole/wormhole_service.h"

#include "common/api_error.h"
#include "common/client_network.h"
#include "common/log.h"
#include "common/secrets.h"
#include "accounts/account_records.h"
#include "broker/broker_outbox.h"
#include "db/database.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <sodium.h>

namespace tandrel::server {

namespace {

using nlohmann::json;

// randombytes_uniform() picks each letter without the bias that a plain remainder by 31 would
// bring. Uniqueness is not checked here; the insert in create() finds a clash.
std::string new_wormhole_id() {
    std::string id;
    for (std::size_t i = 0; i < WORMHOLE_ID_LENGTH; ++i)
        id += WORMHOLE_ID_LETTERS[randombytes_uniform(
            static_cast<std::uint32_t>(WORMHOLE_ID_LETTERS.size()))];
    return id;
}

// The ID as people pass it on: surrounding blanks and lower case are forgiven.
std::string normalized_id(const std::string& text) {
    // An empty result means "no usable ID", and callers must treat it as unknown. The 64-character
    // limit applies to the text before trimming. Letters and length are not checked, as a
    // malformed ID simply matches no row.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text.size() > 64)
        return {};
    // For two blanks, "abc" and one blank, first is 2 and the last match is 4, so 4 - 2 + 1 = 3
    // characters are kept and become "ABC".
    std::string id = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    for (char& c : id)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return id;
}

// Gives UTC whatever the server's time zone: 0 becomes 1970-01-01T00:00:00Z.
std::string iso_utc(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The minutes asked for, cut to the cap; ApiError 400 for anything but a positive whole number.
std::int64_t ttl_of(const json& ttl, std::int64_t cap) {
    // Compared as unsigned before the cast, so that a number beyond the int64 range is cut to the
    // cap instead of turning negative. With a cap of 60, 90 gives 60 and 15 stays 15.
    if (ttl.is_number_unsigned() && ttl.get<std::uint64_t>() > 0)
        return static_cast<std::int64_t>(std::min<std::uint64_t>(ttl.get<std::uint64_t>(),
                                                                 static_cast<std::uint64_t>(cap)));
    // Covers a positive value that the JSON object holds as a signed integer. Zero, negative
    // numbers, fractions such as 1.5 and strings such as "30" fall through to the error.
    if (ttl.is_number_integer() && ttl.get<std::int64_t>() > 0)
        return std::min(ttl.get<std::int64_t>(), cap);
    throw ApiError(400, "ttl_minutes must be a whole number of minutes above 0");
}

const char* const NO_SUCH_WORMHOLE = "no such wormhole (it may have expired)";

} // namespace

WormholeService::WormholeService(Database& db, BrokerOutbox& outbox,
                                 const DeviceLoginCheck& logins, WormholePolicy policy, Clock clock)
    : db_(db), records_(db), outbox_(outbox), logins_(logins), policy_(policy),
      clock_(std::move(clock)),
      failed_joins_by_account_(
          make_rate_limiter(db, "failed_joins_by_account", policy.failed_joins_per_account, policy.window)),
      failed_joins_by_network_(make_rate_limiter(db, "failed_joins_by_network",
                                             policy.failed_joins_per_network, policy.window)) {}

// The sweep task captures `this`, so it is stopped before the members it uses are destroyed.
WormholeService::~WormholeService() {
    stop_sweeping();
}

// An empty Clock means system time.
std::int64_t WormholeService::now() const {
    return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

// Returns the account's ID once the login has been accepted and the device found among the
// account's devices. The login comes first, so the 403 about the device goes only to someone who
// knows the password.
std::int64_t WormholeService::account_device(const std::string& username,
                                             const std::string& password,
                                             const std::string& device_id,
                                             const std::string& client) {
    const std::int64_t account = logins_.account(username, password, client);
    for (const auto& d : AccountRecords(db_).devices(account))
        if (d.device_id == device_id)
            return account;
    throw ApiError(403, "device_id is not a device of this account");
}

// The callers hold `mutex_`, which is not recursive, so it must not be locked here. Expiry is
// checked against a new reading of the clock: a wormhole that ran out since the caller's own check
// ends in 404.
json WormholeService::answer(const std::string& wormhole_id, std::int64_t viewer) {
    const auto w = records_.wormhole(wormhole_id, now());
    if (!w)
        throw ApiError(404, NO_SUCH_WORMHOLE);
    // Other accounts learn a member's device ID, which they need to send it a file, and
    // nothing else about it; the viewer's own devices come with the names it gave them.
    std::map<std::string, std::string> own_aliases;
    for (const Device& d : AccountRecords(db_).devices(viewer))
        if (d.alias && !d.alias->empty())
            own_aliases.emplace(d.device_id, *d.alias);
    json members = json::array();
    for (const auto& m : records_.members(wormhole_id)) {
        json member = {{"device_id", m.device_id}};
        if (const auto alias = own_aliases.find(m.device_id);
            m.account_id == viewer && alias != own_aliases.end())
            member["alias"] = alias->second;
        members.push_back(std::move(member));
    }
    return {{"wormhole_id", w->id},
            {"topic", w->topic},
            {"expires_at", iso_utc(w->expires_at)},
            {"members", std::move(members)}};
}

// The time to live is checked before the login, so a malformed request costs no password check.
// The mutex is taken only after the login, which therefore holds up no other call.
json WormholeService::create(const std::string& username, const std::string& password,
                             const std::string& device_id, const json& ttl_minutes,
                             const std::string& client) {
    const std::int64_t minutes = ttl_of(ttl_minutes, policy_.max_ttl_minutes);
    const std::int64_t account = account_device(username, password, device_id, client);
    std::lock_guard lock(mutex_);
    const std::int64_t t = now();
    Wormhole w;
    w.created_at = t;
    // Minutes to seconds: opened at 1000 with 60 minutes, it expires at 4600.
    w.expires_at = t + minutes * 60;
    bool made = false;
    std::int64_t change = 0;
    // A clash of two random IDs is rare; a few tries make it a non-event.
    for (int attempt = 0; attempt < 8 && !made; ++attempt) {
        w.id = new_wormhole_id();
        w.topic = WORMHOLE_TOPIC_PREFIX + random_hex(16);
        db_.transaction([&] {
            // Counted in the transaction that adds the wormhole, which holds the account until
            // it ends: another server at the cap waits, then counts this one.
            if (records_.count(account, t) >= policy_.max_per_account)
                throw ApiError(429, "this account is in " +
                                        std::to_string(policy_.max_per_account) +
                                        " wormholes already; leave one first");
            // Returning leaves `made` false, so the loop draws a new ID and topic in a new
            // transaction. An ApiError, by contrast, leaves the loop at once.
            if (!records_.insert_wormhole(w))
                return;
            // Fails only for a device removed meanwhile; the throw takes the wormhole back.
            if (!records_.add_member(w.id, device_id, t))
                throw ApiError(403, "device_id is not a device of this account");
            change = outbox_.record(BrokerChangeKind::Account, username);
            made = true;
        });
    }
    if (!made)
        throw std::runtime_error("no free wormhole ID found");
    outbox_.tell_topics(username, change);
    // The log gets the lifetime but not the ID, since whoever has the ID and an account can join.
    log_line("a wormhole was opened for " + std::to_string(minutes) + " min");
    return answer(w.id, account);
}

json WormholeService::join(const std::string& username, const std::string& password,
                           const std::string& wormhole_id, const std::string& device_id,
                           const std::string& client) {
    const std::int64_t account = account_device(username, password, device_id, client);
    const std::string account_key = std::to_string(account);
    const std::string network = client_network(client);
    // Refused before the ID is looked at, so that a blocked guesser learns nothing more.
    if (failed_joins_by_account_->blocked(account_key) ||
        failed_joins_by_network_->blocked(network))
        throw ApiError(429, "too many wrong wormhole IDs; try again later");
    const std::string id = normalized_id(wormhole_id);
    std::lock_guard lock(mutex_);
    const std::int64_t t = now();
    // Both limiters are charged for an unknown, expired or unusable ID alike. Later refusals, such
    // as a full wormhole, do not count as wrong guesses.
    if (id.empty() || !records_.wormhole(id, t)) {
        failed_joins_by_account_->add(account_key);
        failed_joins_by_network_->add(network);
        throw ApiError(404, NO_SUCH_WORMHOLE);
    }
    const auto members = records_.members(id);
    const auto in = [&](auto pred) { return std::any_of(members.begin(), members.end(), pred); };
    // A device that is a member already skips the caps and the write and just gets the answer
    // again, so a repeated join does no harm, even in a full wormhole.
    if (!in([&](const WormholeMember& m) { return m.device_id == device_id; })) {
        if (members.size() >= policy_.max_members)
            throw ApiError(409, "the wormhole is full (" + std::to_string(policy_.max_members) +
                                    " devices)");
        // A further device of an account that is already in does not raise the account's number of
        // wormholes, so the cap is not applied to it.
        const bool account_in = in([&](const WormholeMember& m) { return m.account_id == account; });
        std::int64_t change = 0;
        db_.transaction([&] {
            // As in create(): the count and the join it allows in one transaction.
            if (!account_in && records_.count(account, t) >= policy_.max_per_account)
                throw ApiError(429, "this account is in " +
                                        std::to_string(policy_.max_per_account) +
                                        " wormholes already; leave one first");
            // No row is added if the device or wormhole went meanwhile; then nothing is recorded,
            // and answer() gives 404 if it was the wormhole.
            if (records_.add_member(id, device_id, t))
                change = outbox_.record(BrokerChangeKind::Account, username);
        });
        outbox_.tell_topics(username, change);
    }
    return answer(id, account);
}

// Expiry is not checked, so a device can also leave a wormhole that has run out but is not swept
// yet.
json WormholeService::leave(const std::string& username, const std::string& password,
                            const std::string& wormhole_id, const std::string& device_id,
                            const std::string& client) {
    account_device(username, password, device_id, client);
    const std::string id = normalized_id(wormhole_id);
    std::lock_guard lock(mutex_);
    // The same answer whether the device was in it or not, so that leaving tells nobody which
    // IDs exist; a wormhole nobody is left in is closed.
    std::int64_t change = 0;
    if (!id.empty()) {
        db_.transaction([&] {
            if (!records_.remove_member(id, device_id))
                return;
            // Done in the transaction of the removal, so that no wormhole without members is left
            // behind if a later step fails.
            if (records_.members(id).empty())
                records_.delete_wormhole(id);
            change = outbox_.record(BrokerChangeKind::Account, username);
        });
    }
    if (change != 0)
        outbox_.tell_topics(username, change);
    return {{"message", "Left the wormhole."}};
}

json WormholeService::members(const std::string& username, const std::string& password,
                              const std::string& wormhole_id, const std::string& client) {
    // No device is named in this call: one member device of the account is enough to see the list.
    const std::int64_t account = logins_.account(username, password, client);
    const std::string id = normalized_id(wormhole_id);
    std::lock_guard lock(mutex_);
    // Outsiders get the answer of an unknown ID, so the call is no way to test IDs.
    const auto members = id.empty() ? std::vector<WormholeMember>{} : records_.members(id);
    if (std::none_of(members.begin(), members.end(),
                     [&](const WormholeMember& m) { return m.account_id == account; }))
        throw ApiError(404, NO_SUCH_WORMHOLE);
    // For an expired wormhole that still has its member rows, answer() throws the same 404 as
    // above.
    json out = answer(id, account);
    // The topic is given out in the answers of create() and join(), not here.
    out.erase("topic");
    return out;
}

bool WormholeService::shared(const std::string& device_a, const std::string& device_b) {
    return records_.shared(device_a, device_b, now());
}

std::vector<std::pair<std::string, std::string>> WormholeService::shared_topics() {
    return records_.topics(now());
}

// The mutex keeps a sweep from running between another call's check and its write. The broker is
// told even when nothing expired.
void WormholeService::sweep() {
    std::lock_guard lock(mutex_);
    const std::size_t expired = records_.delete_expired(now());
    if (expired > 0)
        log_line(std::to_string(expired) + " wormhole(s) expired");
    // Also takes back the topics of devices removed meanwhile.
    outbox_.tell_topics();
}

void WormholeService::start_sweeping() {
    sweeper_.start("wormhole sweep", policy_.sweep_every, [this] { sweep(); });
}

void WormholeService::stop_sweeping() { sweeper_.stop(); }

} // namespace tandrel::server
