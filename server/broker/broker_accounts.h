#pragma once

#include <string>
#include <vector>

namespace tandrel::server {

// What the account logic needs from the broker. Every call comes after the database holds the
// change, which stays the one source of truth: the broker's logins are written from it at each
// broker start, and a change the broker has not confirmed stays recorded there until a sweep
// tells the broker again (restore_account), so a call that cannot reach it is made good later.
class BrokerAccounts {
public:
    virtual ~BrokerAccounts() = default;
    // The account's MQTT login exists and may use its own user topic. Best effort.
    virtual bool ensure_account(const std::string& username, const std::string& password) = 0;
    // The account's MQTT login takes only this password from now on, and every connection made
    // with the old one is closed.
    virtual bool change_password(const std::string& username, const std::string& password) = 0;
    // The device's connection, if any, is closed. The broker refuses its client ID from then on
    // by itself, since the device is no longer registered.
    virtual bool disconnect_device(const std::string& device_id) = 0;
    // The account's login and role as a broker start writes them from the database, with
    // these shared topics; `new_password`: the password is set even on a login that exists,
    // which closes its connections. For changes the broker missed; false when it still cannot
    // be told.
    virtual bool restore_account(const std::string& username, const std::string& password,
                                 const std::vector<std::string>& topics, bool new_password) = 0;
    // A deleted account: its login and role are gone and every connection made with the login
    // is closed. True as well when the broker holds no such login.
    virtual bool remove_account(const std::string& username) = 0;
    // The topic holds no retained message any more (a deleted account's own topics).
    virtual bool clear_retained(const std::string& topic) = 0;
};

// What wormholes need from the broker: an account may use, beside its user topic, exactly the
// topics of the wormholes that one of its devices is in. The database is the source of truth
// here too; the broker's start writes these topics from it.
class BrokerTopics {
public:
    virtual ~BrokerTopics() = default;
    // The account may publish, subscribe and receive on these topics (and its user topic) and
    // on no other from now on. False when the broker could not be told.
    virtual bool set_shared_topics(const std::string& username,
                                   const std::vector<std::string>& topics) = 0;
    // The topic holds no retained message any more (a wormhole that closed). Best effort: the
    // broker refuses retained messages on wormhole topics, so only one kept from before that
    // could be there.
    virtual bool clear_retained(const std::string& topic) = 0;
};

// The user topic of an account: the template with every "{username}" replaced.
std::string user_topic(const std::string& topic_template, const std::string& username);

} // namespace tandrel::server
