#include "app/server_app.h"

#include "accounts/account_routes.h"
#include "app/operations.h"
#include "accounts/account_service.h"
#include "broker/broker_outbox.h"
#include "broker/broker_supervisor.h"
#include "broker/external_broker.h"
#include "common/files.h"
#include "http/http_api.h"
#include "common/log.h"
#include "accounts/mailer.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "common/secrets_dir.h"
#include "db/database.h"
#include "relay/relay_records.h"
#include "relay/relay_routes.h"
#include "relay/relay_service.h"
#include "wormhole/wormhole_records.h"
#include "wormhole/wormhole_routes.h"
#include "wormhole/wormhole_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <curl/curl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

namespace tandrel::server {

namespace {

using namespace std::chrono_literals;

// Library set-up that must happen once, before any thread starts.
struct Libraries {
    Libraries() {
        init_crypto();
        curl_global_init(CURL_GLOBAL_DEFAULT);
        mosquitto_lib_init();
    }
    ~Libraries() {
        mosquitto_lib_cleanup();
        curl_global_cleanup();
    }
};

// Waits for SIGTERM, SIGINT or SIGHUP on a thread of its own (the signals are blocked in every
// other thread). SIGTERM and SIGINT stop the HTTPS layer, which lets run_server shut down in
// order; SIGHUP reloads the TLS certificate, which is also reloaded when its files change.
// The metrics listener, when there is one, serves the same certificate and reloads it alike.
class SignalWatch {
public:
    SignalWatch(http::Server& server, http::Server* metrics) : server_(server), metrics_(metrics) {
        thread_ = std::thread([this] { run(); });
    }
    ~SignalWatch() {
        done_ = true;
        thread_.join();
    }
    bool stop_requested() const { return stop_requested_; }

    static void block_signals() {
        sigset_t set = signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
    }

private:
    static sigset_t signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        return set;
    }

    void run() {
        const sigset_t set = signals();
        const timespec tick{0, 200 * 1000 * 1000};
        // Renewal tools replace the files in place: look at them now and then (two stat calls).
        constexpr auto look_every = 5s;
        auto next_look = std::chrono::steady_clock::now() + look_every;
        while (!done_) {
            const int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGHUP) {
                server_.reload_tls();
                if (metrics_)
                    metrics_->reload_tls();
            } else if (sig > 0) {
                log_line(std::string("stopping on ") + strsignal(sig));
                stop_requested_ = true;
                // Safe before the server runs too: it then stops as soon as it starts.
                server_.stop();
                return;
            } else if (std::chrono::steady_clock::now() >= next_look) {
                next_look = std::chrono::steady_clock::now() + look_every;
                server_.reload_tls_if_changed();
                if (metrics_)
                    metrics_->reload_tls_if_changed();
            }
        }
    }

    http::Server& server_;
    http::Server* metrics_;
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_requested_{false};
    std::thread thread_;
};

std::vector<std::string> certificate_names(const ServerSettings& s) {
    std::vector<std::string> names = {s.public_host, "localhost", "127.0.0.1", "::1"};
    if (s.listen_host != "0.0.0.0" && s.listen_host != "::")
        names.push_back(s.listen_host);
    std::vector<std::string> unique;
    for (const auto& n : names)
        if (std::find(unique.begin(), unique.end(), n) == unique.end())
            unique.push_back(n);
    return unique;
}

// The CPUs this process may run on (a container or taskset may allow fewer than the machine has).
unsigned cores_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The admin's client certificate for the external broker, made afresh at each start from the
// shared CA: the broker takes the admin login over TLS only with it.
TlsEndpoint external_admin_endpoint(const ServerSettings& s, Pki& pki) {
    const auto dir = s.data_dir / "broker-admin";
    ensure_private_dir(dir);
    const PemPair pair = pki.issue_client(DYNSEC_ADMIN_USER);
    write_private_file(dir / "admin.key", pair.key);
    write_private_file(dir / "admin.pem", pair.cert);
    return {s.external_broker_host, s.external_broker_port, pki.ca_path(), dir / "admin.pem",
            dir / "admin.key"};
}

// The values that the metrics read at each scrape.
void add_metric_values(ServiceMetrics& metrics, Database& db, AccountService& accounts,
                       RelayService& relay) {
    metrics.add_value("tandrel_hash_queue_waiting",
                      "Sign-ins and verifications waiting for a turn to hash a password.", false,
                      [&] { return double(accounts.hashes_waiting()); });
    metrics.add_value("tandrel_relay_received_bytes_total", "Bytes the relay took in from uploads.",
                      true, [&] { return double(relay.bytes_received()); });
    metrics.add_value("tandrel_relay_sent_bytes_total", "Bytes the relay handed out to downloads.",
                      true, [&] { return double(relay.bytes_sent()); });
    const auto stored = [&db](bool bytes) {
        double total = 0;
        for (const auto& t : RelayRecords(db).transfers())
            if (t.state == RelayState::Stored)
                total += bytes ? double(t.size) : 1.0;
        return total;
    };
    metrics.add_value("tandrel_relay_files_waiting",
                      "Files stored in the relay, not downloaded yet.", false,
                      [stored] { return stored(false); });
    metrics.add_value("tandrel_relay_bytes_waiting", "Bytes of the files waiting in the relay.",
                      false, [stored] { return stored(true); });
    metrics.add_value("tandrel_wormholes_open", "Wormholes open now.", false, [&db] {
        std::set<std::string> topics;
        for (auto& [user, topic] : WormholeRecords(db).topics(std::time(nullptr)))
            topics.insert(std::move(topic));
        return double(topics.size());
    });
}

// --write-broker-config: what the operator's mosquitto needs, then the server ends.
int write_broker_config(const ServerSettings& s, const SecretsDir& shared, Pki& pki) {
    std::vector<std::string> names = {s.external_broker_host};
    write_external_broker_config({s.write_broker_config, s.external_broker_host,
                                  s.external_broker_port, pki.ca_pem(),
                                  pki.issue_server(names), shared.admin_password(),
                                  TOPIC_TEMPLATE,
                                  s.database_url.empty() ? (s.data_dir / "tandrel.db").string()
                                                         : s.database_url,
                                  {}});
    log_line("wrote the broker's configuration into " + s.write_broker_config.string() +
             "; start it with: mosquitto -c " + (s.write_broker_config / "mosquitto.conf").string());
    return 0;
}

} // namespace

int run_server(const ServerSettings& s) {
    ::umask(077);
    SignalWatch::block_signals();
    Libraries libraries;

    // Shared files are looked at before anything is made: a replica that lacks one stops here.
    std::optional<SecretsDir> shared;
    if (!s.secrets_dir.empty()) {
        shared.emplace(s.secrets_dir);
        shared->check();
    }
    claim_data_dir(s.data_dir);
    Secrets secrets = shared ? Secrets::load_shared(shared->at_rest_key())
                             : Secrets::load_or_create(s.data_dir / "secret.key");
    Pki pki = shared ? Pki::load_shared(shared->ca_cert(), shared->ca_key(), s.data_dir)
                     : Pki::load_or_create(s.data_dir);
    if (!s.write_broker_config.empty())
        return write_broker_config(s, *shared, pki);
    const auto server_files = pki.ensure_server_cert(certificate_names(s));
    const std::unique_ptr<Database> database = open_database(s.database_url, s.data_dir);
    Database& db = *database;
    BrokerOutbox outbox(db, &secrets);
    if (!std::filesystem::exists(s.data_dir / "news.txt"))
        create_private_file(s.data_dir / "news.txt", "");
    auto mailer = make_mailer(s);
    AccountService accounts(db, outbox, secrets, pki, *mailer);
    WormholeService wormholes(db, outbox, accounts.device_logins());
    RelayService relay(db, {s.relay_folder(), s.relay_expiry_s, s.max_file_size, {},
                            s.relay_disk_reserve, 1000, s.relay_quota,
                            s.database_url.empty() ? s.data_dir : std::filesystem::path()},
                       accounts.device_logins(),
                       [&](const std::string& sender, const std::string& receiver) {
                           return wormholes.shared(sender, receiver);
                       });
    relay.start_sweeping();
    // With a certificate of its own choosing, HTTPS is verified with whatever CA signed it (the
    // public ones, usually); the service's CA then verifies only the broker.
    if (s.tls_cert.empty())
        log_line("data folder " + s.data_dir.string() + "; clients trust " + pki.ca_path().string());
    else
        log_line("data folder " + s.data_dir.string() + "; HTTPS uses " + s.tls_cert.string() +
                 " (clients verify it with the CA that signed it); clients verify the broker with " +
                 pki.ca_path().string() + ", which every sign-in hands out");

    const auto tls_cert = s.tls_cert.empty() ? server_files.cert : s.tls_cert;
    const auto tls_key = s.tls_key.empty() ? server_files.key : s.tls_key;
    http::Limits limits;
    limits.max_connections = s.max_connections;
    limits.max_connections_per_address = s.max_connections_per_address;
    // Account calls block: a few hash (AccountService lets 2 run and 4 wait, and answers 503
    // beyond that), the rest read or write the database. Eight workers leave room for calls
    // without a hash while every hashing place is taken.
    limits.worker_threads = 8;
    limits.tls_groups = s.tls_groups;
    limits.io_threads = s.io_threads ? s.io_threads : cores_available();
    std::unique_ptr<http::Server> https;
    try {
        https = std::make_unique<http::Server>(limits, http::TlsFiles{tls_cert, tls_key},
                                               error_answer, log_request);
    } catch (const std::exception& e) {
        log_error("cannot use the TLS certificate " + tls_cert.string() + " with the key " +
                 tls_key.string() + " (" + e.what() + ")");
        return 1;
    }
    install_account_routes(*https, accounts, s);
    // Set once the broker runs, before the listener opens.
    BrokerCheck broker_answers;
    install_health_route(*https, db, broker_answers);
    ServiceMetrics metrics;
    std::unique_ptr<http::Server> metrics_server;
    if (s.metrics_port != 0) {
        http::Limits small;
        small.max_connections = 64;
        small.max_connections_per_address = 16;
        small.io_threads = 1;
        small.worker_threads = 1;
        metrics_server =
            std::make_unique<http::Server>(small, http::TlsFiles{tls_cert, tls_key}, error_answer,
                                           [](const http::Request&, int) {});
        install_metrics_route(*metrics_server, metrics);
        add_metric_values(metrics, db, accounts, relay);
        https->set_observer(&metrics);
    }
    install_relay_routes(*https, relay);
    install_wormhole_routes(*https, wormholes);
    SignalWatch signals(*https, metrics_server.get());

    // Wormholes that expired while the server was down are gone before the broker reads the
    // topics that accounts share.
    wormholes.sweep();
    const AccountLogins logins = [&] { return accounts.broker_logins(); };
    const SharedTopics shared_topics = [&] { return wormholes.shared_topics(); };
    std::unique_ptr<BrokerSupervisor> supervised;
    std::unique_ptr<ExternalBroker> external;
    if (s.external_broker()) {
        external = std::make_unique<ExternalBroker>(external_admin_endpoint(s, pki),
                                                    shared->admin_password(), logins,
                                                    TOPIC_TEMPLATE, shared_topics);
        external->start();
        accounts.set_broker(external.get());
        outbox.set_broker(external.get(), external.get());
    } else {
        supervised = std::make_unique<BrokerSupervisor>(
            BrokerSetup{s.data_dir / "broker", s.broker_bind_host(), s.broker_port, pki.ca_path(),
                        server_files.cert, server_files.key,
                        shared ? shared->admin_password() : std::string(), s.database_url,
                        FrontLimits{s.broker_login_deadline_s, s.broker_pending_per_address,
                                    s.broker_connection_rate}},
            logins, TOPIC_TEMPLATE, BrokerLimits{}, shared_topics);
        supervised->start();
        accounts.set_broker(&supervised->accounts());
        outbox.set_broker(&supervised->accounts(), supervised.get());
    }
    broker_answers = [&] { return supervised ? supervised->answering() : external->answering(); };
    if (metrics_server)
        metrics.add_value("tandrel_broker_connected_clients",
                          "Clients the broker holds, as it last reported them (its admin "
                          "connections included).",
                          false, [&] {
                              const auto n = supervised ? supervised->connected_clients()
                                                        : external->connected_clients();
                              return n ? double(*n) : std::nan("");
                          });
    wormholes.start_sweeping();
    // What any server recorded and could not tell the broker, told as often as the wormholes
    // are swept.
    outbox.start(WormholePolicy{}.sweep_every);

    int code = 0;
    try {
        https->listen(s.listen_host, s.listen_port);
    } catch (const std::exception& e) {
        log_error("cannot listen on " + s.listen_host + ":" + std::to_string(s.listen_port) +
                 " (" + e.what() + ")");
        code = 1;
    }
    std::thread metrics_thread;
    if (code == 0 && metrics_server) {
        try {
            metrics_server->listen(s.metrics_host, s.metrics_port);
            log_line("metrics on https://" + url_host(s.metrics_host) + ":" +
                     std::to_string(s.metrics_port) + "/metrics");
            metrics_thread = std::thread([&] { metrics_server->run(); });
        } catch (const std::exception& e) {
            log_error("cannot listen on " + s.metrics_host + ":" + std::to_string(s.metrics_port) +
                      " for the metrics (" + e.what() + ")");
            code = 1;
        }
    }
    if (code == 0 && !signals.stop_requested()) {
        log_line("holding up to " + std::to_string(https->connection_limit()) + " connections, " +
                 std::to_string(limits.max_connections_per_address) + " per client address");
        log_line("listening on https://" + url_host(s.listen_host) + ":" +
                 std::to_string(s.listen_port));
        https->run();
    }
    // Connections the layer drops as it goes report to nobody.
    https->set_observer(nullptr);
    if (metrics_thread.joinable()) {
        metrics_server->stop();
        metrics_thread.join();
    }
    wormholes.stop_sweeping();
    outbox.stop();
    outbox.set_broker(nullptr);
    accounts.set_broker(nullptr);
    if (supervised)
        supervised->stop();
    if (external)
        external->stop();
    log_line("stopped");
    return code;
}

} // namespace tandrel::server
