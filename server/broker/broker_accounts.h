#pragma once

#include <string>

namespace tandrel::server {

// What the account logic needs from the broker: that an account's MQTT login exists and may
// use its own user topic. Best effort: the broker supervisor brings every account over again
// after each broker start, so a call that fails while the broker is down is made good later.
class BrokerAccounts {
public:
    virtual ~BrokerAccounts() = default;
    virtual bool ensure_account(const std::string& username, const std::string& password) = 0;
};

// The user topic of an account: the template with every "{username}" replaced.
std::string user_topic(const std::string& topic_template, const std::string& username);

} // namespace tandrel::server
