/*
 * Turns the command line into a ServerSettings and derives a few values from it, such as the
 * public base URL. parse_flags walks the arguments once, checks each value by itself with the
 * small parsers above it, and stores it; a bad value throws UsageError. Checks that involve
 * several settings come after the loop, because flags may stand in any order. Several settings use
 * 0 or an empty string for "not given", so the branches that fill them refuse that value from the
 * operator.
 */
#include "common/flags.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <tuple>

namespace tandrel::server {

namespace {

// The whole text must be one decimal number. "8443x" parses as 8443 but `end` stops at the x;
// "70000" fits an int but fails the range; a number too long for an int sets `ec`. Port 0 is
// refused too, which keeps 0 free to mean "not set" in public_port, metrics_port and
// external_broker_port.
int parse_port(const std::string& text, const std::string& flag) {
    int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
        throw UsageError(flag + ": not a port number: " + text);
    return port;
}

// Splits an address into host and port, and returns an IPv6 host without its brackets.
// "[::1]:8443" has its bracket at index 4, so the host is the 3 characters from index 1, "::1",
// and the port starts at index 6.
std::pair<std::string, int> parse_host_port(const std::string& text, const std::string& flag) {
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The size test comes before text[close + 1] is read; "[::1]" alone ends here because no
        // port follows.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            throw UsageError(flag + ": expected HOST:PORT or [IPV6]:PORT, got " + text);
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // The first and the last colon must be the same one. In "::1:8443" nothing tells the
        // address from the port, so IPv6 needs the brackets.
        if (colon == std::string::npos || text.find(':') != colon)
            throw UsageError(flag + ": expected HOST:PORT or [IPV6]:PORT, got " + text);
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Reached with an empty host by ":8443" and by "[]:8443". An empty port, as in "localhost:",
    // is left to parse_port, which refuses it.
    if (host.empty())
        throw UsageError(flag + ": the host is missing in " + text);
    return {host, parse_port(port, flag)};
}

// Tests length and characters only. A colon passes so that a bare IPv6 address such as "::1" is
// accepted, while "[::1]" is not: public_base_url adds the brackets itself. Spaces, slashes and
// "@" are refused, as the name is put unescaped into a URL and a mail address.
bool is_host_name(const std::string& host) {
    if (host.empty() || host.size() > 253)
        return false;
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

// What in the settings makes replicas share state: the text of the refusal.
std::string shared_secrets_reason(const ServerSettings& s) {
    // Meant for settings where needs_shared_secrets() holds: without an external broker, the
    // database must be the cause. With both given, the broker is named.
    return s.external_broker() ? "--external-broker" : "--database";
}

// Called only when --data is absent, so a service without HOME can still run with an explicit
// folder. An empty HOME counts as unset; otherwise the path would be relative and the data would
// land under the current directory.
std::filesystem::path default_data_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        throw UsageError("HOME is not set; give the data folder with --data DIR");
    return std::filesystem::path(home) / ".local" / "share" / "tandrel-server";
}

} // namespace

// Worked out at each call, so it follows public_host wherever that flag stood on the command line.
// With the defaults it gives "tandrel@localhost".
std::string ServerSettings::sender_address() const {
    return mail_from.empty() ? "tandrel@" + public_host : mail_from;
}

// Either setting is enough; --relay-dir alone does not count. parse_flags demands --secrets-dir
// when this is true.
bool ServerSettings::needs_shared_secrets() const {
    return external_broker() || !database_url.empty();
}

std::string ServerSettings::public_base_url() const {
    const bool v6 = public_host.find(':') != std::string::npos;
    std::string url("https://");
    url += v6 ? "[" + public_host + "]" : public_host;
    const int port = public_port != 0 ? public_port : listen_port;
    if (port != 443) {
        url += ':';
        url += std::to_string(port);
    }
    return url;
}

std::string help_text() {
    // The defaults in this text are written by hand, so a changed default in ServerSettings must
    // be changed here as well. For example, 104857600 is the 100 * 1024 * 1024 of max_file_size.
    return R"(Usage: tandrel-server [OPTIONS]

The Tandrel service: account and device endpoints over HTTPS and an MQTT broker (mosquitto)
that it starts and supervises. Local mode by default: everything on loopback, mails written
to <data>/outbox, certificates from the service's own CA (<data>/ca.pem).

Options:
  --data DIR               data folder (default ~/.local/share/tandrel-server)
  --listen HOST:PORT       HTTPS address (default 127.0.0.1:8443); the broker binds the same host
  --public-host NAME       name in the certificates and the remote configuration (default localhost)
  --public-port N          port of the service's address in the remote configuration, when a
                           front that passes TLS through listens on another (default: --listen's)
  --broker-port N          MQTT over TLS port of the broker (default 8883)
  --smtp-url URL           send mails by SMTP, e.g. smtps://mail.example.com:465
                           (without it: mails are written to <data>/outbox)
  --smtp-user USER         SMTP user name
  --smtp-password-file FILE  file whose first line is the SMTP password
  --mail-from ADDR         sender address of the mails (default tandrel@<public host>)
  --tls-cert FILE          PEM certificate chain for HTTPS instead of the local CA's
  --tls-key FILE           PEM private key for --tls-cert
  --tls-groups LIST        TLS key exchange groups in the order preferred, e.g. X25519:P-256:P-384
                           (default X25519:P-256, whatever the system's OpenSSL configuration says)
  --max-file-size BYTES    largest file a client may send (default 104857600)
  --relay-expiry SECONDS   the relay deletes a file nobody downloaded this long after its
                           upload ended, and a token whose upload never ended (with its
                           partial file) this long after it was issued (default 3600)
  --relay-quota BYTES      bytes of one account's files that the relay holds at once,
                           stored and arriving (default twice --max-file-size)
  --relay-disk-reserve BYTES  free space that uploads leave on the relay's file system
                           (default the smaller of 1 GiB and 5 % of it)
  --log-level LEVEL        error, warn, info or debug (default info)
  --max-connections N      HTTPS connections held at once (default 10000, or fewer when the
                           descriptor limit is lower)
  --max-connections-per-address N  of those, per client address or IPv6 /64 (default 64)
  --io-threads N           threads that hold the HTTPS connections, each its own share of them
                           (default: one per core available)
  --broker-login-deadline SECONDS  the broker's front closes a connection that has not begun
                           its TLS handshake by then (default 10)
  --broker-pending-per-address N  connections one client address or IPv6 /64 may open at the
                           broker within one login deadline (default 64)
  --broker-connection-rate N  new broker connections a second per client address (default 10)
  --database URL           keep the records in PostgreSQL instead of <data>/tandrel.db, e.g.
                           postgresql://tandrel@db.example.org:5432/tandrel (a password goes
                           in ~/.pgpass or PGPASSWORD, where no process list shows it)
  --metrics-listen HOST:PORT  serve GET /metrics (Prometheus text format, over HTTPS with the
                           same certificate) on this address; off by default

Several replicas of one service:
  --secrets-dir DIR        read the files every replica shares from DIR instead of making
                           them in the data folder: ca.pem and ca.key (the service's CA),
                           secret.key (the at-rest key, 32 bytes) and broker-admin.password
                           (the broker's admin password); a missing one stops the start
  --external-broker HOST:PORT  use a mosquitto that runs on its own (needs --secrets-dir)
                           instead of starting one; devices are sent there too
  --relay-dir DIR          the relay's files (default <data>/relay); replicas share it
  --write-broker-config DIR  write that mosquitto's configuration, its certificate and its
                           dynamic-security file for --external-broker into DIR, and exit
  --help                   show this text

tandrel-server admin COMMAND ... lists and deletes accounts, removes devices, sets the news
and backs up the records (tandrel-server admin --help).

SIGTERM or SIGINT stops the server and its broker. SIGHUP reloads --tls-cert and --tls-key
(they are also reloaded when the files change), for the metrics listener too; new connections
use the new certificate.
)";
}

// `args` must start with the first option, not the program's name, as index 0 is read like the
// others. A flag given twice keeps its last value. The settings are built in a local object, so an
// exception leaves the caller with nothing half filled.
ParsedFlags parse_flags(const std::vector<std::string>& args) {
    ParsedFlags out;
    ServerSettings& s = out.settings;
    bool data_given = false;
    // Maps each flag to whether it takes a value. A new flag needs an entry here and a branch
    // below; with the entry alone, its value would be accepted and ignored.
    static const std::map<std::string, bool> known = {
        {"--data", true},         {"--listen", true},      {"--public-host", true},
        {"--public-port", true},
        {"--broker-port", true},  {"--smtp-url", true},    {"--smtp-user", true},
        {"--smtp-password-file", true}, {"--mail-from", true}, {"--tls-cert", true},
        {"--tls-key", true},      {"--tls-groups", true},  {"--max-file-size", true}, {"--log-level", true},
        {"--relay-expiry", true}, {"--relay-quota", true}, {"--relay-disk-reserve", true},
        {"--max-connections", true}, {"--max-connections-per-address", true},
        {"--io-threads", true},
        {"--broker-login-deadline", true}, {"--broker-pending-per-address", true},
        {"--broker-connection-rate", true},
        {"--database", true},
        {"--secrets-dir", true},  {"--external-broker", true}, {"--relay-dir", true},
        {"--write-broker-config", true}, {"--metrics-listen", true},
        {"--help", false},        {"-h", false}};
    for (size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::string value;
        bool has_inline = false;
        if (const auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            // Kept apart from the value because "--smtp-user=" gives an empty one on purpose;
            // testing value.empty() would then swallow the next argument.
            has_inline = true;
        }
        const auto it = known.find(flag);
        if (it == known.end())
            throw UsageError("unknown option " + flag + " (see --help)");
        if (!it->second) {
            if (has_inline)
                throw UsageError(flag + " takes no value");
            // The only flags without a value are --help and -h, so no name is tested here; another
            // such flag would need its own branch. The loop goes on, so a wrong argument after
            // --help still throws.
            out.help = true;
            continue;
        }
        if (!has_inline) {
            if (i + 1 >= args.size())
                throw UsageError(flag + " needs a value");
            // Moves the index past the value, so the loop does not read it as a flag. The next
            // argument is taken whatever it looks like: "--data --help" names a folder "--help".
            value = args[++i];
        }
        if (flag == "--data") {
            if (value.empty())
                throw UsageError("--data: empty folder name");
            // A relative folder is resolved against the current directory now, so a later change
            // of directory does not move it.
            s.data_dir = std::filesystem::absolute(value);
            data_given = true;
        } else if (flag == "--listen") {
            std::tie(s.listen_host, s.listen_port) = parse_host_port(value, flag);
        } else if (flag == "--public-host") {
            if (!is_host_name(value))
                throw UsageError("--public-host: not a host name: " + value);
            s.public_host = value;
        } else if (flag == "--public-port") {
            s.public_port = parse_port(value, flag);
        } else if (flag == "--broker-port") {
            s.broker_port = parse_port(value, flag);
        } else if (flag == "--smtp-url") {
            // rfind with position 0 can match only at the start, so this is a prefix test. Nothing
            // after the scheme is checked here.
            if (value.rfind("smtp://", 0) != 0 && value.rfind("smtps://", 0) != 0)
                throw UsageError("--smtp-url: expected smtp://HOST[:PORT] or smtps://HOST[:PORT]");
            s.smtp_url = value;
        } else if (flag == "--smtp-user") {
            s.smtp_user = value;
        } else if (flag == "--smtp-password-file") {
            s.smtp_password_file = value;
        } else if (flag == "--mail-from") {
            s.mail_from = value;
        } else if (flag == "--tls-cert") {
            s.tls_cert = value;
        } else if (flag == "--tls-key") {
            s.tls_key = value;
        } else if (flag == "--tls-groups") {
            // An empty value would replace the default list with nothing. The group names
            // themselves are not checked here.
            if (value.empty())
                throw UsageError("--tls-groups: expected a list such as X25519:P-256");
            s.tls_groups = value;
        } else if (flag == "--max-file-size") {
            // For an unsigned type from_chars accepts no minus sign, so "-1" is an error and does
            // not wrap to a huge number.
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The value travels as a JSON number: keep it exact in a double.
            if (ec != std::errc() || end != value.data() + value.size() || n == 0 ||
                n > (1ull << 53))
                throw UsageError("--max-file-size: not a positive number of bytes: " + value);
            s.max_file_size = n;
        } else if (flag == "--relay-quota" || flag == "--relay-disk-reserve") {
            // 0 is refused because in both settings it selects the computed default; leaving the
            // flag out is the way to get that.
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n == 0)
                throw UsageError(flag + ": not a positive number of bytes: " + value);
            (flag == "--relay-quota" ? s.relay_quota : s.relay_disk_reserve) = n;
        } else if (flag == "--relay-expiry") {
            // Signed, so "-5" parses and is then stopped by the lower bound. The upper bound is
            // seven days, 604800 seconds.
            std::int64_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n < 1 ||
                n > 7 * 24 * 60 * 60)
                throw UsageError("--relay-expiry: not a number of seconds (1 to 604800): " + value);
            s.relay_expiry_s = n;
        } else if (flag == "--secrets-dir" || flag == "--relay-dir" ||
                   flag == "--write-broker-config") {
            // In all three settings an empty path means that the flag was not given, so an empty
            // value would silently turn the option off.
            if (value.empty())
                throw UsageError(flag + ": empty folder name");
            (flag == "--secrets-dir"   ? s.secrets_dir
             : flag == "--relay-dir"   ? s.relay_dir
                                       : s.write_broker_config) = std::filesystem::absolute(value);
        } else if (flag == "--metrics-listen") {
            // The port is never 0 after this, and a non-zero metrics_port is what marks the
            // metrics listener as wanted.
            std::tie(s.metrics_host, s.metrics_port) = parse_host_port(value, flag);
        } else if (flag == "--external-broker") {
            std::tie(s.external_broker_host, s.external_broker_port) = parse_host_port(value, flag);
            // This host is what mqtt_host() returns for the devices, so it passes the same test as
            // --public-host. The port just stored is non-zero, which makes external_broker() true.
            if (!is_host_name(s.external_broker_host))
                throw UsageError(flag + ": not a host name: " + s.external_broker_host);
        } else if (flag == "--database") {
            // The value is not repeated: it may hold a password.
            if (value.rfind("postgresql://", 0) != 0 && value.rfind("postgres://", 0) != 0)
                throw UsageError("--database: expected a postgresql:// URL");
            s.database_url = value;
        } else if (flag == "--log-level") {
            // Names match exactly and in lower case: "Info" is refused.
            const auto level = parse_log_level(value);
            if (!level)
                throw UsageError("--log-level: expected error, warn, info or debug, got " + value);
            s.log_level = *level;
        } else if (flag == "--io-threads") {
            // 0 stands for one thread per core and is reached only by leaving the flag out.
            unsigned n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 1024)
                throw UsageError("--io-threads: not a number of threads (1 to 1024): " + value);
            s.io_threads = n;
        } else if (flag == "--max-connections" || flag == "--max-connections-per-address") {
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n == 0 || n > 1000000)
                throw UsageError(flag + ": not a number of connections (1 to 1000000): " + value);
            (flag == "--max-connections" ? s.max_connections : s.max_connections_per_address) = n;
        } else if (flag == "--broker-login-deadline" || flag == "--broker-pending-per-address" ||
                   flag == "--broker-connection-rate") {
            // Three flags share this branch; `seconds` picks both the limit and the wording. 601
            // is refused for --broker-login-deadline with "(1 to 600)", but accepted for
            // --broker-connection-rate.
            const bool seconds = flag == "--broker-login-deadline";
            const int most = seconds ? 600 : 100000;
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > most)
                throw UsageError(flag + ": not a number of " +
                                 (seconds ? "seconds" : "connections") + " (1 to " +
                                 std::to_string(most) + "): " + value);
            (seconds                                  ? s.broker_login_deadline_s
             : flag == "--broker-pending-per-address" ? s.broker_pending_per_address
                                                      : s.broker_connection_rate) = n;
        }
    }
    // Returns before the checks below, so help works without HOME and beside incomplete options.
    // The settings are then unchecked, and data_dir is empty unless --data was given.
    if (out.help)
        return out;
    if (!data_given)
        s.data_dir = default_data_dir();
    // True when exactly one of the two is empty.
    if (s.tls_cert.empty() != s.tls_key.empty())
        throw UsageError("--tls-cert and --tls-key go together");
    if (s.broker_port == s.listen_port)
        throw UsageError("--broker-port must differ from the HTTPS port");
    // Without --smtp-url a user name is let through, since mails then go to the outbox and no
    // login takes place.
    if (!s.smtp_url.empty() && !s.smtp_user.empty() && s.smtp_password_file.empty())
        throw UsageError("--smtp-user needs --smtp-password-file");
    if (s.needs_shared_secrets() && s.secrets_dir.empty())
        throw UsageError(shared_secrets_reason(s) + " needs --secrets-dir: every replica must use "
                         "the same CA, at-rest key and broker admin password, which one "
                         "replica must not make on its own");
    // Port 0 means no metrics listener. The same port on a different host is allowed, so both
    // parts must match for a refusal.
    if (s.metrics_port != 0 && s.metrics_port == s.listen_port && s.metrics_host == s.listen_host)
        throw UsageError("--metrics-listen must differ from --listen");
    // The configuration written is that of the external broker, so its address must be known.
    // --secrets-dir is certain to be set once this passes, as an external broker already required
    // it above.
    if (!s.write_broker_config.empty() && !s.external_broker())
        throw UsageError("--write-broker-config needs --external-broker");
    return out;
}

} // namespace tandrel::server
