#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "broker/broker_front.h"
#include "broker/child_process.h"
#include "broker/dynsec_admin.h"

// Runs mosquitto as a child process: writes its configuration and every account's login into
// <data>/broker, starts it, waits until the admin connection is up, keeps its log within a size,
// restarts it when it dies, and stops it on exit. Devices reach it through HAProxy on the
// broker's port (broker_front.h), which the supervisor runs the same way; mosquitto's own
// device listener is on a loopback port chosen at start.
namespace tandrel::server {

struct BrokerSetup {
    std::filesystem::path dir;       // <data>/broker
    std::string bind_host;
    int port = 0;
    std::filesystem::path ca_file;   // client certificates must be signed by this CA
    std::filesystem::path cert_file; // the broker's own certificate and key
    std::filesystem::path key_file;
    // The admin login's password; empty: made once and kept in `dir`.
    std::string admin_password;
    // The server's PostgreSQL database (--database); empty: the SQLite file.
    std::string database_url;
    // What the front lets through from one client address.
    FrontLimits front;

    // The server's database, whose device table the broker reads: the PostgreSQL URL, or the
    // SQLite file in the data folder, the parent of `dir`.
    std::string database() const {
        return database_url.empty() ? (dir.parent_path() / "tandrel.db").string() : database_url;
    }
};

// What the broker takes, and how much of it. The largest clipboard text the service is meant to
// carry is 1 MiB (UTF-8): its sync message, where every character may be written as a six-byte
// \u escape, stays under 6.1 MiB, so a packet of 8 MiB holds any such message with room to
// spare (and plain text up to almost 8 MiB).
struct BrokerLimits {
    std::uint32_t max_packet_size = 8 * 1024 * 1024;
    int max_connections = 10000;         // devices' connections the front admits at once
    int max_inflight_messages = 20;      // per client, QoS 1 on the way out
    std::uint64_t max_inflight_bytes = 16 * 1024 * 1024;
    int max_queued_messages = 100;       // per client, beyond those in flight
    std::uint64_t max_queued_bytes = 32 * 1024 * 1024;
    std::uintmax_t log_cap_bytes = 10 * 1024 * 1024; // mosquitto.log, and as much in .log.1
};

// The TLS 1.2 suites the broker offers: forward secret (ECDHE) and authenticated encryption
// only. TLS 1.3 suites are all of that kind.
inline constexpr const char* BROKER_TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* BROKER_TLS13_CIPHERS =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// The broker's settings of what one client may cost, as mosquitto.conf lines.
std::string broker_limit_lines(const BrokerLimits& limits);
// mosquitto's dynamic-security plugin and the server's own (beside the tandrel-server binary);
// empty when not found.
std::string find_dynsec_plugin();
std::string find_own_broker_plugin();

using AccountLogins = std::function<std::vector<AccountLogin>()>;
// (user name, topic) pairs that accounts share beyond their user topics, read at each start.
using SharedTopics = std::function<std::vector<std::pair<std::string, std::string>>()>;

class BrokerSupervisor : public BrokerAccounts, public BrokerTopics {
public:
    BrokerSupervisor(BrokerSetup setup, AccountLogins logins, std::string topic_template,
                     BrokerLimits limits = {}, SharedTopics shared = {});
    ~BrokerSupervisor() override;
    BrokerSupervisor(const BrokerSupervisor&) = delete;
    BrokerSupervisor& operator=(const BrokerSupervisor&) = delete;

    // Starts the broker and returns once it serves; throws with the reason when it does not.
    void start();
    // Stops the broker: SIGTERM, then SIGKILL after a few seconds.
    void stop();

    // The account side, through the admin connection. A revocation that cannot be told to the
    // running broker restarts it, which rebuilds its logins from the database and drops every
    // connection.
    BrokerAccounts& accounts() { return *this; }
    bool ensure_account(const std::string& username, const std::string& password) override;
    bool change_password(const std::string& username, const std::string& password) override;
    bool disconnect_device(const std::string& device_id) override;
    bool restore_account(const std::string& username, const std::string& password,
                         const std::vector<std::string>& topics, bool new_password) override;
    bool remove_account(const std::string& username) override;
    // Whether the broker answers its admin connection now.
    bool answering() { return admin_->ping(); }
    std::optional<long> connected_clients() const { return admin_->connected_clients(); }
    // A change that cannot be told to the running broker restarts it, like a revocation.
    bool set_shared_topics(const std::string& username,
                           const std::vector<std::string>& topics) override;
    bool clear_retained(const std::string& topic) override { return admin_->clear_retained(topic); }

    std::filesystem::path socket_path() const { return setup_.dir / "admin.sock"; }
    std::filesystem::path log_path() const { return setup_.dir / "mosquitto.log"; }
    std::filesystem::path pid_path() const { return setup_.dir / "mosquitto.pid"; }

private:
    void write_files();
    pid_t spawn();
    // Waits for the admin connection. False when the broker exited meanwhile (then it has been
    // reaped) or did not answer in time (then it was killed).
    bool bring_up(pid_t pid, std::string* why);
    void end_log_pump();
    void restart(const std::string& why);
    std::string log_tail() const;

    BrokerSetup setup_;
    AccountLogins logins_;
    SharedTopics shared_;
    std::string topic_template_;
    BrokerLimits limits_;
    std::unique_ptr<DynsecAdmin> admin_;
    std::unique_ptr<BrokerFront> front_;
    std::string admin_password_;
    std::string mosquitto_;
    std::string dynsec_plugin_;
    std::string own_plugin_;
    int open_files_ = 0; // the file limit the broker gets
    // mosquitto's device listener on 127.0.0.1, which the front passes connections to. A TCP
    // socket and not a unix one: through a unix socket the front's relaying met the devices'
    // delayed acknowledgements and messages took 40 ms instead of a fraction of one.
    int device_port_ = 0;

    std::thread log_pump_; // copies the running broker's output into the rotating log

    SupervisedChild child_;
};

} // namespace tandrel::server
