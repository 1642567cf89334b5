#pragma once

#include "broker/broker_supervisor.h"
#include "broker/dynsec_admin.h"
#include "common/pki.h"

#include <filesystem>
#include <string>
#include <vector>

// A mosquitto that runs on its own, shared by the replicas of one service (--external-broker).
// The server starts no broker: it connects as the admin over TLS, brings the broker's logins and
// rights in line with the database at its start, and then tells it each change as it happens,
// as it tells its own broker. Nothing here restarts that broker: a change it could not be told
// stays recorded in the database, and the periodic sweep of whichever server comes first tells
// it again from the database's state.
namespace tandrel::server {

class ExternalBroker : public BrokerAccounts, public BrokerTopics {
public:
    ExternalBroker(TlsEndpoint endpoint, std::string admin_password, AccountLogins logins,
                   std::string topic_template, SharedTopics shared);
    ~ExternalBroker() override;
    ExternalBroker(const ExternalBroker&) = delete;
    ExternalBroker& operator=(const ExternalBroker&) = delete;

    // Connects and writes every account's login and rights; throws with the reason when the
    // broker does not take the admin connection in time.
    void start();
    void stop();

    bool ensure_account(const std::string& username, const std::string& password) override;
    bool change_password(const std::string& username, const std::string& password) override;
    bool disconnect_device(const std::string& device_id) override;
    bool restore_account(const std::string& username, const std::string& password,
                         const std::vector<std::string>& topics, bool new_password) override;
    bool remove_account(const std::string& username) override;
    bool answering() { return admin_.ping(); }
    std::optional<long> connected_clients() const { return admin_.connected_clients(); }
    bool set_shared_topics(const std::string& username,
                           const std::vector<std::string>& topics) override;
    bool clear_retained(const std::string& topic) override;

private:
    TlsEndpoint endpoint_;
    DynsecAdmin admin_;
    AccountLogins logins_;
    SharedTopics shared_;
};

// What the operator's mosquitto needs to serve as the external broker, written into `dir`:
// mosquitto.conf, the CA (ca.pem), a certificate of that CA for `host` (broker.pem, broker.key),
// and dynamic-security.json holding only the admin login (kept when it exists: the plugin
// writes the accounts into it). `database` is where the server's plugin reads the devices
// from: the SQLite file, or the postgresql:// URL that the replicas share.
struct ExternalBrokerConfig {
    std::filesystem::path dir;
    std::string host;
    int port = 0;
    std::string ca_pem;
    PemPair broker_cert;
    std::string admin_password;
    std::string topic_template;
    std::string database;
    BrokerLimits limits;
};
void write_external_broker_config(const ExternalBrokerConfig& config);

} // namespace tandrel::server
