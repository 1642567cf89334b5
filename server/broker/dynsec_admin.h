#pragma once

#include "broker/broker_accounts.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;

// The server's administrative MQTT connection to its broker: over the broker's unix socket in
// the data folder, or over TLS with the admin's client certificate to a broker that runs on its
// own. It drives mosquitto's dynamic-security plugin (one broker client per
// account, with a role that allows exactly the account's user topic) and the server's own
// broker plugin (which closes connections on request).
namespace tandrel::server {

// The admin's login name on the broker; the server's plugin takes it only over the socket.
inline constexpr const char* DYNSEC_ADMIN_USER = "tandrel-admin";

// An account's broker login: user name and MQTT password.
using AccountLogin = std::pair<std::string, std::string>;

// The dynamic-security plugin's whole configuration, written before each broker start: the
// admin login, every account's login and role, and a default of "deny" for everything a role
// does not allow. Passwords are stored as the plugin's own PBKDF2-SHA512 hashes.
// `shared` adds topics to an account's role: (user name, topic) pairs, from the wormholes.
std::string dynsec_config(const std::string& admin_password, const std::string& topic_template,
                          const std::vector<AccountLogin>& accounts,
                          const std::vector<std::pair<std::string, std::string>>& shared = {});

// A broker reached over TLS: its address, the CA that verifies it (and signed the client
// certificate), and the admin's client certificate, whose name is DYNSEC_ADMIN_USER.
struct TlsEndpoint {
    std::string host;
    int port = 0;
    std::filesystem::path ca_file;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};

class DynsecAdmin : public BrokerAccounts, public BrokerTopics {
public:
    // `client_id`: another program than the server (the admin commands) takes one of its own,
    // so that the server's connection is not pushed off.
    DynsecAdmin(std::filesystem::path socket_path, std::string admin_password,
                std::string topic_template, const std::string& client_id = "tandrel-server-admin");
    DynsecAdmin(TlsEndpoint endpoint, std::string admin_password, std::string topic_template);
    ~DynsecAdmin() override;
    DynsecAdmin(const DynsecAdmin&) = delete;
    DynsecAdmin& operator=(const DynsecAdmin&) = delete;

    // Opens the connection (the library reconnects by itself afterwards) and waits until it is
    // up, at most `timeout`. False when the broker did not answer in time.
    bool connect(std::chrono::milliseconds timeout);
    // Waits until the connection is up again (after a broker restart), at most `timeout`.
    bool wait_connected(std::chrono::milliseconds timeout);
    void disconnect();

    bool ensure_account(const std::string& username, const std::string& password) override;
    bool change_password(const std::string& username, const std::string& password) override;
    bool disconnect_device(const std::string& device_id) override;
    bool restore_account(const std::string& username, const std::string& password,
                         const std::vector<std::string>& topics, bool new_password) override;
    bool remove_account(const std::string& username) override;
    bool set_shared_topics(const std::string& username,
                           const std::vector<std::string>& topics) override;
    bool clear_retained(const std::string& topic) override;

    // Brings a broker that keeps its own logins in line with the database: "deny" for whatever
    // a role does not allow, every account's login and role (made when missing, left as they
    // are when there), and each role's topics. `shared` as for dynsec_config(). Safe to run
    // from several servers at once; false when a command failed.
    // Whether the broker answers a request now.
    bool ping();
    // The clients the broker holds, as it last reported them (its own admin connections
    // included); nothing before its first report.
    std::optional<long> connected_clients() const {
        const long n = connected_clients_;
        return n < 0 ? std::nullopt : std::optional<long>(n);
    }

    bool sync_accounts(const std::vector<AccountLogin>& accounts,
                       const std::vector<std::pair<std::string, std::string>>& shared);

private:
    void init_client(const std::string& client_id);
    static void on_connect(mosquitto* m, void* self, int rc);
    static void on_disconnect(mosquitto* m, void* self, int rc);
    static void on_subscribe(mosquitto* m, void* self, int mid, int qos_count, const int* granted);
    static void on_message(mosquitto* m, void* self, const mosquitto_message* msg);

    nlohmann::json account_commands(const std::string& username, const std::string& password) const;
    // One account's part of sync_accounts().
    nlohmann::json sync_commands(const std::string& username, const std::string& password,
                                 const std::vector<std::string>& topics) const;
    // Sends the commands to a plugin's control topic and returns its responses, or nothing on
    // a timeout.
    std::optional<nlohmann::json> request(const char* topic, nlohmann::json commands);
    // Like request(), and true when no command failed; failures are logged. `gone_is_done`: a
    // command on a login or role that does not exist counts as done.
    bool run(const char* topic, nlohmann::json commands, bool gone_is_done = false);

    std::filesystem::path socket_path_;
    std::optional<TlsEndpoint> tls_;
    std::string admin_password_;
    std::string topic_template_;
    mosquitto* mosq_ = nullptr;
    bool loop_running_ = false;

    std::mutex request_mutex_; // one request at a time
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false; // connected and subscribed to the responses
    std::string waiting_for_;
    std::optional<nlohmann::json> response_;
    unsigned long next_id_ = 0;
    std::atomic<long> connected_clients_{-1};
};

} // namespace tandrel::server
