#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"

namespace tandrel::server {

// Everything the operator can set, all from the command line.
struct ServerSettings {
    std::filesystem::path data_dir;
    std::string listen_host = "127.0.0.1";
    int listen_port = 8443;
    std::string public_host = "localhost";
    // The port clients reach the listener at, when a front (a load balancer passing TLS
    // through) listens on another one; 0: the listener's own.
    int public_port = 0;
    int broker_port = 8883;
    std::string smtp_url;                        // empty: mails go to <data>/outbox
    std::string smtp_user;
    std::filesystem::path smtp_password_file;
    std::string mail_from;                       // empty: tandrel@<public host>
    std::filesystem::path tls_cert;              // empty: a certificate of the service's own CA
    std::filesystem::path tls_key;
    std::string tls_groups = "X25519:P-256";      // key exchange groups, preferred first
    std::uint64_t max_file_size = 100ull * 1024 * 1024;
    // How long the relay keeps a file that nobody downloads (from its upload's end), or a
    // token whose upload never ends (from its issue).
    std::int64_t relay_expiry_s = 60 * 60;
    // Bytes of one account's files that the relay holds at once; 0: twice max_file_size.
    std::uint64_t relay_quota = 0;
    // Free space that uploads leave on the relay's file system; 0: the smaller of 1 GiB and 5 %.
    std::uint64_t relay_disk_reserve = 0;
    LogLevel log_level = LogLevel::Info;
    std::size_t max_connections = 10000;
    std::size_t max_connections_per_address = 64;
    unsigned io_threads = 0;                     // 0: one per core available
    // The broker's front, per client address: seconds from accept to the TLS ClientHello, the
    // connections opened within that time, and the new connections a second.
    int broker_login_deadline_s = 10;
    int broker_pending_per_address = 64;
    int broker_connection_rate = 10;
    // A postgresql:// URL: the database that replicas share; empty: SQLite in the data folder.
    std::string database_url;
    // The folder of the files every replica of one service shares: the CA, the at-rest key and
    // the broker's admin password. They are read from there and never made; empty: each is made
    // in the data folder on the first start.
    std::filesystem::path secrets_dir;
    // A broker that runs on its own (several replicas share it); port 0: the server starts and
    // supervises its own mosquitto.
    std::string external_broker_host;
    int external_broker_port = 0;
    std::filesystem::path relay_dir;             // empty: <data>/relay
    // Where GET /metrics is served, apart from the service's listener; port 0: nowhere.
    std::string metrics_host;
    int metrics_port = 0;
    // Non-empty: write the external broker's configuration into this folder and exit.
    std::filesystem::path write_broker_config;

    // The address that mails carry in From.
    std::string sender_address() const;
    // The broker binds the same address as the HTTPS listener: loopback for a local service.
    const std::string& broker_bind_host() const { return listen_host; }
    // The base URL at which the service's HTTPS endpoints are reached from outside.
    std::string public_base_url() const;
    bool external_broker() const { return external_broker_port != 0; }
    // The broker address that devices are given in the remote configuration.
    const std::string& mqtt_host() const {
        return external_broker() ? external_broker_host : public_host;
    }
    int mqtt_port() const { return external_broker() ? external_broker_port : broker_port; }
    std::filesystem::path relay_folder() const {
        return relay_dir.empty() ? data_dir / "relay" : relay_dir;
    }
    // Replicas share state through something outside the data folder, so a key made by one of
    // them alone would split the service: the shared files must then come from --secrets-dir.
    bool needs_shared_secrets() const;
};

// A command line that cannot be run: the text says what is wrong.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedFlags {
    ServerSettings settings;
    bool help = false;
};

// Reads the flags (both "--flag value" and "--flag=value"). Throws UsageError.
ParsedFlags parse_flags(const std::vector<std::string>& args);

// The text of --help.
std::string help_text();

} // namespace tandrel::server
