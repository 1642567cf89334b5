/*
 * Keeps changes the broker may have missed as rows in broker_changes and repeats them until it
 * confirms. record() adds a row, settle() deletes it, and catch_up() works through the remaining
 * rows, oldest first. tell_topics() compares the database's wormhole topics with told_, the lists
 * last sent, and sends the differences. broker_mutex_ covers the catch-up and topics_mutex_ covers
 * told_; no method here holds both at once.
 */
#include "broker/broker_outbox.h"

#include "accounts/account_records.h"
#include "broker/broker_accounts.h"
#include "common/log.h"
#include "common/secrets.h"
#include "db/database.h"
#include "wormhole/wormhole_records.h"

#include <ctime>
#include <optional>
#include <set>

namespace tandrel::server {

namespace {

using P = SqlParam;

// What the broker holds of an account when it is in line with the database.
struct BrokerState {
    std::string sealed_password;
    std::vector<std::string> topics;
    bool operator==(const BrokerState&) const = default;
};

// Reads the database afresh and gives nothing when the account does not exist. Equality compares
// the topics in order, so the same topics listed differently count as a change.
std::optional<BrokerState> broker_state(Database& db, const std::string& username,
                                        std::int64_t now) {
    const auto account = AccountRecords(db).account_by_username(username);
    if (!account)
        return std::nullopt;
    BrokerState state{account->mqtt_password_sealed, {}};
    for (auto& [name, topic] : WormholeRecords(db).topics(now))
        if (name == username)
            state.topics.push_back(std::move(topic));
    return state;
}

} // namespace

BrokerOutbox::BrokerOutbox(Database& db, Secrets* secrets, Clock clock)
    : db_(db), secrets_(secrets), clock_(std::move(clock)) {}

// The timer's callback uses this object, so it has to be stopped before the members go.
BrokerOutbox::~BrokerOutbox() {
    stop();
}

std::int64_t BrokerOutbox::now() const {
    return clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

void BrokerOutbox::set_broker(BrokerAccounts* broker, BrokerTopics* topics) {
    {
        std::lock_guard lock(broker_mutex_);
        broker_ = broker;
    }
    std::lock_guard lock(topics_mutex_);
    topics_broker_ = topics;
    // told_ starts from the database because the broker's start wrote the same topics from there;
    // the next tell_topics() then sends only what differs.
    told_.clear();
    if (topics)
        for (auto& [username, topic] : WormholeRecords(db_).topics(now()))
            told_[username].push_back(std::move(topic));
}

// The kind is stored as the enum's number, so renumbering BrokerChangeKind would change the
// meaning of rows still waiting.
std::int64_t BrokerOutbox::record(BrokerChangeKind kind, const std::string& subject) {
    const auto r = db_.exec("INSERT INTO broker_changes(kind, subject, created_at) "
                            "VALUES(?, ?, ?) RETURNING id",
                            {P::number(static_cast<int>(kind)), P::text(subject),
                             P::number(now())});
    return r.rows.at(0).number(0);
}

void BrokerOutbox::settle(std::int64_t change, bool told) {
    // Nothing happens when another server's catch-up cleared it already.
    if (told && change != 0)
        db_.exec("DELETE FROM broker_changes WHERE id = ?", {P::number(change)});
}

std::vector<BrokerChange> BrokerOutbox::pending() {
    std::vector<BrokerChange> out;
    for (const auto& row :
         db_.exec("SELECT id, kind, subject FROM broker_changes ORDER BY id").rows)
        out.push_back({row.number(0), static_cast<BrokerChangeKind>(row.number(1)), row.text(2)});
    return out;
}

void BrokerOutbox::catch_up() {
    // Held for the whole pass: set_broker() waits for it to end, and afterwards no catch-up calls
    // the old broker.
    std::lock_guard lock(broker_mutex_);
    if (!broker_ || !secrets_)
        return;
    std::size_t done = 0;
    for (const auto& change : pending()) {
        // Stays true where there is nothing to tell, as for an account that is gone or a password
        // that cannot be opened. Such a row is settled, so it does not hold up those behind it.
        bool told = true;
        if (change.kind == BrokerChangeKind::Disconnect) {
            told = broker_->disconnect_device(change.subject);
        } else if (change.kind == BrokerChangeKind::Removal) {
            told = broker_->remove_account(change.subject);
        } else if (change.kind == BrokerChangeKind::Retained) {
            told = broker_->clear_retained(change.subject);
        } else if (const auto state = broker_state(db_, change.subject, now())) {
            const auto password = secrets_->open(state->sealed_password);
            if (!password) {
                log_line("account " + change.subject +
                         ": MQTT password unreadable with this "
                         "data folder's key; no broker login");
            } else {
                // Sends the account's present state, not the one at the time of the record. Only a
                // Password record forces the password, which closes connections.
                told = broker_->restore_account(change.subject, *password, state->topics,
                                                change.kind == BrokerChangeKind::Password);
                // Changed again meanwhile: what was told may be older than what another server
                // told, so the record stays for the next catch-up to tell the newest.
                if (told && broker_state(db_, change.subject, now()) != state)
                    continue;
            }
        }
        // The broker cannot be reached: the rest waits for the next catch-up, in order.
        if (!told)
            break;
        // Settled one by one: if rows 4, 5 and 6 wait and 5 fails, 4 is deleted, 5 and 6 stay, and
        // done is 1.
        settle(change.id, true);
        ++done;
    }
    if (done > 0)
        log_line("the broker has been told " + std::to_string(done) + " change(s) it missed");
}

// `changed` names an account to tell even if its topics look the same, and `change` is its record,
// or 0 for none. With an empty name only differences are sent.
void BrokerOutbox::tell_topics(const std::string& changed, std::int64_t change) {
    std::lock_guard lock(topics_mutex_);
    if (!topics_broker_)
        return;
    std::map<std::string, std::vector<std::string>> wanted;
    for (auto& [username, topic] : WormholeRecords(db_).topics(now()))
        wanted[username].push_back(std::move(topic));
    std::set<std::string> names;
    std::set<std::string> closed; // topics nobody may use any more
    // Example: told_ has u1 with a and b, while the database now gives a to u1 and u2. closed
    // starts as a and b and ends as b; names holds both accounts.
    for (const auto& [username, topics] : told_) {
        names.insert(username);
        closed.insert(topics.begin(), topics.end());
    }
    for (const auto& [username, topics] : wanted) {
        names.insert(username);
        for (const auto& topic : topics)
            closed.erase(topic);
    }
    if (!changed.empty())
        names.insert(changed);
    for (const auto& username : names) {
        const auto it = wanted.find(username);
        // An account found only in told_ gets an empty list, which withdraws its last shared
        // topics.
        const std::vector<std::string> topics =
            it == wanted.end() ? std::vector<std::string>{} : it->second;
        const auto told = told_.find(username);
        if (username != changed && told != told_.end() && told->second == topics)
            continue;
        // A broker that could not be told gets the database's topics from a record: the
        // catch-up of this server or another tells it again, or its restart writes them all.
        const bool taken = topics_broker_->set_shared_topics(username, topics);
        if (username == changed && change != 0) {
            settle(change, taken);
        } else if (!taken) {
            record(BrokerChangeKind::Account, username);
        }
        // Updated even when the call failed, since a record now carries the retry; otherwise each
        // later call would send the same list and could add another record.
        if (topics.empty())
            told_.erase(username);
        else
            told_[username] = topics;
    }
    // Comes after the loop, so the accounts have been told to give up a topic before its retained
    // message is cleared.
    for (const auto& topic : closed)
        topics_broker_->clear_retained(topic);
}

// A timed run and a direct catch_up() cannot overlap, because both take broker_mutex_.
void BrokerOutbox::start(std::chrono::seconds every) {
    timer_.start("broker catch-up", every, [this] { catch_up(); });
}

void BrokerOutbox::stop() {
    timer_.stop();
}

} // namespace tandrel::server
