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
    int broker_port = 8883;
    std::string smtp_url;                        // empty: mails go to <data>/outbox
    std::string smtp_user;
    std::filesystem::path smtp_password_file;
    std::string mail_from;                       // empty: tandrel@<public host>
    std::filesystem::path tls_cert;              // empty: a certificate of the service's own CA
    std::filesystem::path tls_key;
    std::uint64_t max_file_size = 100ull * 1024 * 1024;
    // How long the relay keeps a file that nobody downloads (from its upload's end), or a
    // token whose upload never ends (from its issue).
    std::int64_t relay_expiry_s = 60 * 60;
    LogLevel log_level = LogLevel::Info;
    std::size_t max_connections = 10000;
    std::size_t max_connections_per_address = 64;
    // A postgresql:// URL: the database that replicas share; empty: SQLite in the data folder.
    std::string database_url;

    // The address that mails carry in From.
    std::string sender_address() const;
    // The broker binds the same address as the HTTPS listener: loopback for a local service.
    const std::string& broker_bind_host() const { return listen_host; }
    // The base URL at which the service's HTTPS endpoints are reached from outside.
    std::string public_base_url() const;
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
