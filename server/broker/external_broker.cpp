/*
 * Administers a broker that runs on its own and may be shared by several servers, through one
 * admin connection over TLS. start() has to come first: it opens the connection, then brings the
 * broker in line with the accounts and shared topics that the two callbacks return. Later changes
 * go straight to admin_, which answers false while the connection is down; nothing is queued here,
 * so catching up is left to the caller. Apart from that, write_external_broker_config() fills a
 * folder with the files such a broker runs from, and needs no connection.
 */
#include "broker/external_broker.h"

#include "common/files.h"
#include "common/log.h"

#include <arpa/inet.h>
#include <stdexcept>
#include <unistd.h>

namespace tandrel::server {

namespace {

using namespace std::chrono_literals;

// start() prints count() followed by "s", so the unit has to stay seconds.
constexpr auto START_TIMEOUT = 30s;

// A host with a colon is an IPv6 address and gets brackets, to keep the port apart: "::1" and 8883
// give "[::1]:8883".
std::string endpoint_text(const TlsEndpoint& e) {
    return (e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host) + ":" +
           std::to_string(e.port);
}

// Only literal addresses count; inet_pton() looks up no names. The 16 bytes fit the larger of the
// two families, IPv6.
bool is_ip_address(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Passes the result through and logs only a failure. `what` has to complete the sentence "could
// not be told ...".
bool told(bool ok, const std::string& what) {
    if (!ok)
        log_error("the broker could not be told " + what +
                  "; the next sweep of any server tells it again");
    return ok;
}

} // namespace

// endpoint_ takes a copy because the parameter itself is moved into admin_. Members are
// initialised in the order of their declaration, so endpoint_ has to be declared before admin_.
ExternalBroker::ExternalBroker(TlsEndpoint endpoint, std::string admin_password,
                               AccountLogins logins, std::string topic_template,
                               SharedTopics shared)
    : endpoint_(endpoint),
      admin_(std::move(endpoint), std::move(admin_password), std::move(topic_template)),
      logins_(std::move(logins)), shared_(std::move(shared)) {}

ExternalBroker::~ExternalBroker() {
    stop();
}

void ExternalBroker::start() {
    if (!admin_.connect(START_TIMEOUT))
        throw std::runtime_error("the broker at " + endpoint_text(endpoint_) +
                                 " did not take the admin connection within " +
                                 std::to_string(START_TIMEOUT.count()) +
                                 " s (is it running with the configuration of "
                                 "--write-broker-config, and the same broker-admin.password?)");
    // Read after the wait for the connection, which can take 30 s, so that the lists are current.
    // Without a shared_ callback the list is empty, and the sync then leaves each role only the
    // account's own topics.
    const auto accounts = logins_();
    const auto shared = shared_ ? shared_() : std::vector<std::pair<std::string, std::string>>{};
    if (!admin_.sync_accounts(accounts, shared))
        throw std::runtime_error("the broker at " + endpoint_text(endpoint_) +
                                 " refused the accounts' logins (see the warnings above)");
    log_line("broker (external) on mqtts://" + endpoint_text(endpoint_) + "; " +
             std::to_string(accounts.size()) + " account login(s) in place");
}

// May be called repeatedly, or after a start() that threw: disconnect() returns at once when no
// connection loop runs.
void ExternalBroker::stop() {
    admin_.disconnect();
}

// A login or role that exists already counts as success, and an existing login keeps its old
// password.
bool ExternalBroker::ensure_account(const std::string& username, const std::string& password) {
    return told(admin_.ensure_account(username, password), "a new account's login");
}

// False can also mean that the password was set but closing the login's connections failed, so a
// caller may have to repeat a change that is half done.
bool ExternalBroker::change_password(const std::string& username, const std::string& password) {
    return told(admin_.change_password(username, password), "an account's new MQTT password");
}

bool ExternalBroker::disconnect_device(const std::string& device_id) {
    return told(admin_.disconnect_device(device_id), "to close a removed device's connection");
}

bool ExternalBroker::restore_account(const std::string& username, const std::string& password,
                                     const std::vector<std::string>& topics, bool new_password) {
    // Quietly: the sweep that calls this says what it caught up, and the change's first
    // failure has been logged.
    return admin_.restore_account(username, password, topics, new_password);
}

// `topics` is the complete list: what it leaves out is taken from the role.
bool ExternalBroker::set_shared_topics(const std::string& username,
                                       const std::vector<std::string>& topics) {
    return told(admin_.set_shared_topics(username, topics), "an account's wormhole topics");
}

bool ExternalBroker::remove_account(const std::string& username) {
    return told(admin_.remove_account(username), "to remove a deleted account's login");
}

// Not through told(), whose message promises that a sweep will repeat the change.
bool ExternalBroker::clear_retained(const std::string& topic) {
    return admin_.clear_retained(topic);
}

// The plugins and paths are checked before anything is written, so a failed check leaves the
// folder as it was.
void write_external_broker_config(const ExternalBrokerConfig& c) {
    const std::string dynsec_plugin = find_dynsec_plugin();
    if (dynsec_plugin.empty())
        throw std::runtime_error("mosquitto's dynamic-security plugin is not installed");
    const std::string own_plugin = find_own_broker_plugin();
    if (own_plugin.empty())
        throw std::runtime_error("the broker plugin tandrel-broker-plugin.so is missing beside "
                                 "the tandrel-server binary");
    // Line breaks are refused too, since each would start a new setting in mosquitto.conf.
    for (const auto& value : {c.dir.string(), c.database, dynsec_plugin, own_plugin})
        if (value.find_first_of(" \t\r\n") != std::string::npos)
            throw std::runtime_error("mosquitto cannot use a path with spaces: " + value);
    ensure_private_dir(c.dir);
    write_private_file(c.dir / "ca.pem", c.ca_pem);
    write_private_file(c.dir / "broker.pem", c.broker_cert.cert);
    write_private_file(c.dir / "broker.key", c.broker_cert.key);
    // The plugin keeps every login in this file from then on: writing it again would drop
    // them until the next server start.
    const auto security = c.dir / "dynamic-security.json";
    // A new file holds the admin login alone; the accounts follow with the first start(). As an
    // existing file is kept, running this again with another admin password does not change the
    // one stored there.
    if (!std::filesystem::exists(security))
        write_private_file(security, dynsec_config(c.admin_password, c.topic_template, {}));

    const std::string d = c.dir.string();
    std::string conf;
    conf += "# For the broker that tandrel-server replicas share (--external-broker " + c.host +
            ":" + std::to_string(c.port) +
            ").\n# Written by tandrel-server --write-broker-config; "
            "run it as: mosquitto -c " +
            d + "/mosquitto.conf\n";
    conf += "per_listener_settings false\n";
    conf += "allow_anonymous false\n";
    conf += "persistence true\n";
    conf += "persistence_location " + d + "/\n";
    conf += "autosave_interval 300\n";
    // A persistent client away for longer than this loses its session, with its subscriptions and
    // queued messages.
    conf += "persistent_client_expiration 7d\n";
    conf += "log_dest stderr\n";
    conf += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    conf += "log_timestamp_format %Y-%m-%dT%H:%M:%S\n";
    conf += "\n# What one client may cost.\n" + broker_limit_lines(c.limits);
    conf +=
        "\n# The server's plugin first: the client ID must be a registered device of the login\n"
        "# (read from the server's database), and the admin login needs the admin's client\n"
        "# certificate, which only the holder of the service's CA key can make.\n";
    // Each plugin_opt_ line belongs to the plugin line before it, so these groups must stay
    // together when lines are moved.
    conf += "plugin " + own_plugin + "\n";
    conf += "plugin_opt_database " + c.database + "\n";
    conf += std::string("plugin_opt_admin_user ") + DYNSEC_ADMIN_USER + "\n";
    conf += "plugin_opt_admin_certificate true\n";
    conf += "plugin " + dynsec_plugin + "\n";
    conf += "plugin_opt_config_file " + security.string() + "\n";
    conf += "\n# Devices and the servers: TLS with a client certificate of the service's CA, plus\n"
            "# user name and password.\n";
    conf +=
        "listener " + std::to_string(c.port) + (is_ip_address(c.host) ? " " + c.host : "") + "\n";
    conf += "protocol mqtt\n";
    conf += "max_connections " + std::to_string(c.limits.max_connections) + "\n";
    conf += "cafile " + d + "/ca.pem\n";
    conf += "certfile " + d + "/broker.pem\n";
    conf += "keyfile " + d + "/broker.key\n";
    conf += "require_certificate true\n";
    // Were this true, the certificate's name would replace the user name sent by the client.
    conf += "use_identity_as_username false\n";
    conf += std::string("ciphers ") + BROKER_TLS12_CIPHERS + "\n";
    conf += std::string("ciphers_tls1.3 ") + BROKER_TLS13_CIPHERS + "\n";
    if (::geteuid() == 0) {
        conf +=
            "\n# Written as root: mosquitto started as root would switch to its own user, which\n"
            "# cannot read these 0600 files. Run it as the files' owner instead, or chown\n"
            "# the folder to mosquitto and delete this line.\n";
        conf += "user root\n";
    }
    // Comes after the files it names, so an exception on the way leaves no new configuration that
    // points to missing ones.
    write_private_file(c.dir / "mosquitto.conf", conf);
}

} // namespace tandrel::server
