/*
 * Generates an HAProxy configuration, runs HAProxy on it as a child process and keeps that process
 * supervised. start() makes the first launch itself through spawn() and bring_up(), then hands the
 * pid to child_, which was given the same two functions as callbacks for later launches. Each
 * launch rewrites the configuration and pid files, after the log thread of the previous one has
 * been joined. stop() ends the child first, then joins that thread and removes the pid file.
 */
#include "broker/broker_front.h"

#include "broker/child_process.h"
#include "common/files.h"
#include "common/log.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::server {

namespace {

using namespace std::chrono_literals;

constexpr auto START_TIMEOUT = 10s;
constexpr auto STOP_TIMEOUT = 5s;
// Descriptors HAProxy needs beside its connections: listener, log, pollers, threads.
constexpr int SPARE_FILES = 128;

// Whether something accepts TCP connections on the front's address, as a device reaches it.
bool accepts(const std::string& bind_host, int port) {
    // A wildcard is an address to listen on, so the probe goes to a loopback address instead; any
    // other host is probed as given.
    std::string host = bind_host;
    if (host == "0.0.0.0" || host.empty())
        host = "127.0.0.1";
    else if (host == "::")
        host = "::1";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool ok = false;
    // The connect blocks, so one probe can outlast the pause between probes in bring_up(), which
    // checks its deadline only between them.
    for (addrinfo* a = found; a && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

} // namespace

// One socket faces the client and one faces mosquitto: 10000 connections give 2 * 10000 + 128 =
// 20128.
int front_open_files(int max_connections) { return 2 * max_connections + SPARE_FILES; }

std::string find_haproxy() {
    return find_program("haproxy", {"/usr/sbin/haproxy", "/usr/local/sbin/haproxy"});
}

std::string front_config(const FrontSetup& s) {
    const auto n = [](auto v) { return std::to_string(v); };
    const FrontLimits& l = s.limits;
    // An IPv6 address is told from its port by the prefix; HAProxy takes the last colon as the
    // port's.
    const std::string bind =
        (s.bind_host.find(':') != std::string::npos ? "ipv6@" : "") + s.bind_host + ":" + n(s.port);
    // Long enough for both windows; an entry in use is never dropped.
    const std::string expire = n(std::max(l.login_deadline_s, 1) + 60) + "s";
    std::string c;
    c += "# Written by tandrel-server at each start of the broker's front; changes here are lost.\n";
    c += "global\n";
    c += "    maxconn " + n(s.max_connections) + "\n";
    // Warnings and errors only: a line per connection would be a log an attacker writes.
    c += "    log stderr format raw daemon notice\n";
    c += "\ndefaults\n";
    c += "    mode tcp\n";
    c += "    log global\n";
    c += "    timeout connect 5s\n";
    // A connected device may be quiet for a keep-alive period and more; mosquitto closes one
    // that misses its pings, so the front does not time connections out on its own.
    c += "    timeout client 1h\n";
    // Equal to the client timeout, because a quiet connection is quiet on both sides and the
    // shorter of the two would decide.
    c += "    timeout server 1h\n";
    c += "\n# Devices: MQTT over TLS, passed through to mosquitto.\n";
    c += "frontend devices\n";
    c += "    bind " + bind + "\n";
    c += "    maxconn " + n(s.max_connections) + "\n";
    c += "    stick-table type ipv6 size 200k expire " + expire + " store conn_rate(1s)\n";
    // Both track lines stand before the rejects, so a refused connection has still been counted in
    // both tables.
    c += "    tcp-request connection track-sc0 src,ipmask(32,64)\n";
    c += "    tcp-request connection track-sc1 src,ipmask(32,64) table pending\n";
    // "gt" admits the limit itself: with the default of 10, the tenth connection within a second
    // passes and the eleventh is refused.
    c += "    tcp-request connection reject if { sc0_conn_rate gt " + n(l.new_per_second) + " }\n";
    c += "    tcp-request connection reject if { sc1_conn_rate gt " + n(l.pending_per_address) +
         " }\n";
    c += "    tcp-request inspect-delay " + n(l.login_deadline_s) + "s\n";
    // Order matters: HAProxy waits at this rule, up to the inspect delay, while the bytes are too
    // few to judge. The bare reject after it then catches whatever is not a ClientHello or came
    // too late.
    c += "    tcp-request content accept if { req.ssl_hello_type 1 }\n";
    c += "    tcp-request content reject\n";
    c += "    default_backend broker\n";
    c += "\n# Connections opened within one login deadline, per address.\n";
    // Has no server and takes no traffic. It exists because a proxy section holds only one stick
    // table, and the frontend's own already counts per second.
    c += "backend pending\n";
    c += "    stick-table type ipv6 size 200k expire " + expire + " store conn_rate(" +
         n(l.login_deadline_s) + "s)\n";
    c += "\nbackend broker\n";
    c += "    server mosquitto " + s.backend + "\n";
    return c;
}

BrokerFront::BrokerFront(FrontSetup setup)
    : setup_(std::move(setup)),
      child_({"the broker's front", [this] { return spawn(); },
              [this](pid_t pid, std::string* why) { return bring_up(pid, why); }}) {
    haproxy_ = find_haproxy();
    if (haproxy_.empty())
        throw std::runtime_error("haproxy is not installed (Debian package: haproxy); the server "
                                 "runs it in front of the broker");
}

BrokerFront::~BrokerFront() { stop(); }

pid_t BrokerFront::spawn() {
    end_log_pump();
    write_private_file(config_path(), front_config(setup_));
    // With -db HAProxy stays in the foreground, so this pid is the process that waitpid() and the
    // signals must reach.
    const pid_t pid = start_child(haproxy_, {"-db", "-f", config_path().string()},
                                  front_open_files(setup_.max_connections), log_path(),
                                  setup_.log_cap_bytes, log_pump_);
    write_private_file(pid_path(), std::to_string(pid) + "\n");
    return pid;
}

void BrokerFront::end_log_pump() {
    if (log_pump_.joinable())
        log_pump_.join();
}

// On false the child has already been reaped and `why` is set, so a caller must not signal or wait
// for the pid again. On true it is left running.
bool BrokerFront::bring_up(pid_t pid, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    for (;;) {
        int status = 0;
        // Checked before the probe, so a haproxy that has ended is reported even if something else
        // accepts on the port.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            *why = "haproxy ended at start (" + describe_status(status) + ")";
            return false;
        }
        if (accepts(setup_.bind_host, setup_.port))
            return true;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            *why = "haproxy did not listen within " + std::to_string(START_TIMEOUT.count()) + " s";
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

void BrokerFront::start() {
    const pid_t pid = spawn();
    std::string why;
    if (!bring_up(pid, &why)) {
        std::filesystem::remove(pid_path());
        // Joined before the log is read, so that the message includes what the thread was still
        // writing.
        end_log_pump();
        throw std::runtime_error(why + "; see " + log_path().string() + ":\n" +
                                 read_file(log_path()).value_or("").substr(0, 2000));
    }
    // Handed over only now, because bring_up() waits on the pid itself and a failed first start
    // must reach the caller as an exception.
    child_.watch(pid);
}

void BrokerFront::stop() {
    if (!child_.watching())
        return;
    child_.stop(STOP_TIMEOUT);
    end_log_pump();
    std::filesystem::remove(pid_path());
}

} // namespace tandrel::server
