#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

#include "broker/dynsec_admin.h"

// Runs mosquitto as a child process: writes its configuration into <data>/broker, starts it,
// waits until the admin connection is up and every account has its broker login, restarts it
// when it dies, and stops it on exit.
namespace tandrel::server {

struct BrokerSetup {
    std::filesystem::path dir;       // <data>/broker
    std::string bind_host;
    int port = 0;
    std::filesystem::path ca_file;   // client certificates must be signed by this CA
    std::filesystem::path cert_file; // the broker's own certificate and key
    std::filesystem::path key_file;
};

using AccountLogins = std::function<std::vector<std::pair<std::string, std::string>>()>;

class BrokerSupervisor {
public:
    BrokerSupervisor(BrokerSetup setup, AccountLogins logins, std::string topic_template);
    ~BrokerSupervisor();
    BrokerSupervisor(const BrokerSupervisor&) = delete;
    BrokerSupervisor& operator=(const BrokerSupervisor&) = delete;

    // Starts the broker and returns once it serves; throws with the reason when it does not.
    void start();
    // Stops the broker: SIGTERM, then SIGKILL after a few seconds.
    void stop();

    BrokerAccounts& accounts() { return *admin_; }
    std::filesystem::path socket_path() const { return setup_.dir / "admin.sock"; }
    std::filesystem::path log_path() const { return setup_.dir / "mosquitto.log"; }
    std::filesystem::path pid_path() const { return setup_.dir / "mosquitto.pid"; }

private:
    void write_files();
    pid_t spawn();
    // Waits for the admin connection and brings the account logins over. False when the broker
    // exited meanwhile (then it has been reaped) or did not answer in time (then it was killed).
    bool bring_up(pid_t pid, std::string* why);
    void supervise();
    std::string log_tail() const;

    BrokerSetup setup_;
    AccountLogins logins_;
    std::unique_ptr<DynsecAdmin> admin_;
    std::string mosquitto_;
    std::string plugin_;

    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t pid_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace tandrel::server
