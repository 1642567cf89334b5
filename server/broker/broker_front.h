#pragma once

#include "broker/child_process.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>

// HAProxy in TCP mode in front of the broker's device listener, run and restarted by the server
// like mosquitto. mosquitto ends the TLS itself (it needs the client certificate), so the front
// sees no MQTT: it holds each new connection until the client's TLS ClientHello, at most the
// login deadline, and only then opens the way to mosquitto. Per client address (IPv4, or the
// /64 of IPv6) it caps the connections opened within one deadline, which every connection the
// front still holds is one of, and the new connections a second; mosquitto takes more
// connections than the front lets through, so its own limit is never what refuses a device.
namespace tandrel::server {

struct FrontLimits {
    int login_deadline_s = 10;       // from accept to the TLS ClientHello
    int pending_per_address = 64;    // connections opened within one deadline, per address
    int new_per_second = 10;         // new connections a second, per address
};

struct FrontSetup {
    std::filesystem::path dir;       // <data>/broker: haproxy.cfg and haproxy.log
    std::string bind_host;
    int port = 0;
    std::string backend;             // where mosquitto listens, in HAProxy's form (HOST:PORT)
    int max_connections = 10000;     // admitted at once
    FrontLimits limits;
    std::uintmax_t log_cap_bytes = 10 * 1024 * 1024;
};

// The descriptors HAProxy needs for `max_connections`: two a connection and a few to spare.
int front_open_files(int max_connections);
// haproxy.cfg for the setup.
std::string front_config(const FrontSetup& setup);
// HAProxy's binary; empty when it is not installed.
std::string find_haproxy();

class BrokerFront {
public:
    explicit BrokerFront(FrontSetup setup);
    ~BrokerFront();
    BrokerFront(const BrokerFront&) = delete;
    BrokerFront& operator=(const BrokerFront&) = delete;

    // Starts HAProxy and returns once it accepts connections; throws with the reason when it
    // does not. From then on it is started again whenever it ends.
    void start();
    void stop();

    std::filesystem::path config_path() const { return setup_.dir / "haproxy.cfg"; }
    std::filesystem::path log_path() const { return setup_.dir / "haproxy.log"; }
    std::filesystem::path pid_path() const { return setup_.dir / "haproxy.pid"; }

private:
    pid_t spawn();
    bool bring_up(pid_t pid, std::string* why);
    void end_log_pump();

    FrontSetup setup_;
    std::string haproxy_;
    std::thread log_pump_;
    SupervisedChild child_;
};

} // namespace tandrel::server
