#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/periodic.h"

// What the broker still has to be told after a change in the database. A change is recorded in
// the transaction that makes it and settled once the broker confirms it, so a server that stops
// before it reaches the broker leaves the work to the catch-up of any server sharing the
// database; the catch-up tells the broker the database's state as it is then. The outbox is also
// the one place that knows which wormhole topics this server last told the broker of.
namespace tandrel::server {

class BrokerAccounts;
class BrokerTopics;
class Database;
class Secrets;

enum class BrokerChangeKind {
    Account = 0,    // the account's login and role (its topics) as the database has them
    Password = 1,   // the same, and the login's current password, closing its connections
    Disconnect = 2, // the removed device's connection is closed
    Removal = 3,    // the deleted account's login and role go, and its connections close
    Retained = 4,   // the topic (the subject) keeps no retained message
};

struct BrokerChange {
    std::int64_t id = 0;
    BrokerChangeKind kind = BrokerChangeKind::Account;
    std::string subject; // the account's user name, the device ID (Disconnect) or the topic
                         // (Retained)
};

class BrokerOutbox {
public:
    using Clock = std::function<std::int64_t()>; // seconds since the epoch

    // `secrets` open the MQTT passwords that catch_up() tells the broker; without them the
    // outbox only records and settles (an admin command that leaves the rest to the server).
    explicit BrokerOutbox(Database& db, Secrets* secrets = nullptr, Clock clock = {});
    ~BrokerOutbox();
    BrokerOutbox(const BrokerOutbox&) = delete;
    BrokerOutbox& operator=(const BrokerOutbox&) = delete;

    // The broker that catch_up() tells; until it is set, changes only wait. `topics`: where
    // tell_topics() goes. Its last start wrote the topics of the database, so that is what it
    // holds now.
    void set_broker(BrokerAccounts* broker, BrokerTopics* topics = nullptr);

    // Records a change; inside the caller's transaction when there is one, so that it stands or
    // falls with the change. The record's id.
    std::int64_t record(BrokerChangeKind kind, const std::string& subject);
    // Clears the record `change` (0: none) once the broker has confirmed it (`told`); otherwise
    // it waits for the catch-up.
    void settle(std::int64_t change, bool told);
    // The records not settled yet, by any server; oldest first.
    std::vector<BrokerChange> pending();

    // Tells the broker the recorded changes, each from the database's state as it is now, in
    // order until the broker's first refusal, and clears those it confirms. Several servers may
    // do this at once: telling the same state twice changes nothing.
    void catch_up();
    // catch_up() every `every` on a thread of the outbox's own, until stop().
    void start(std::chrono::seconds every);
    void stop();

    // Tells the topics broker every account whose wormhole topics in the database differ from
    // what it was last told, and clears the retained message of each topic nobody may use any
    // more. `changed`: an account whose membership just changed, told even when this server
    // believes the broker knows already, since another server sharing the broker may have told
    // it what this one never knew of. `change`: its record, settled once the broker takes it.
    // An account the broker does not take gets a record for the catch-up.
    void tell_topics(const std::string& changed = {}, std::int64_t change = 0);

private:
    std::int64_t now() const;

    Database& db_;
    Secrets* secrets_;
    Clock clock_;
    std::mutex broker_mutex_; // the broker pointer, and one catch-up at a time
    BrokerAccounts* broker_ = nullptr;
    std::mutex topics_mutex_; // the topics broker and what it was told
    BrokerTopics* topics_broker_ = nullptr;
    std::map<std::string, std::vector<std::string>> told_; // user name -> topics the broker has
    Periodic timer_;
};

} // namespace tandrel::server
