#include "app/server_app.h"

#include "accounts/account_service.h"
#include "broker/broker_supervisor.h"
#include "common/files.h"
#include "http/http_api.h"
#include "common/log.h"
#include "accounts/mailer.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "relay/relay_routes.h"
#include "relay/relay_store.h"
#include "storage/store.h"
#include "wormhole/wormhole_routes.h"
#include "wormhole/wormhole_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <curl/curl.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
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
class SignalWatch {
public:
    explicit SignalWatch(http::Server& server) : server_(server) {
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
            } else if (sig > 0) {
                log_line(std::string("stopping on ") + strsignal(sig));
                stop_requested_ = true;
                // Safe before the server runs too: it then stops as soon as it starts.
                server_.stop();
                return;
            } else if (std::chrono::steady_clock::now() >= next_look) {
                next_look = std::chrono::steady_clock::now() + look_every;
                server_.reload_tls_if_changed();
            }
        }
    }

    http::Server& server_;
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

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

int run_server(const ServerSettings& s) {
    ::umask(077);
    SignalWatch::block_signals();
    Libraries libraries;

    claim_data_dir(s.data_dir);
    Secrets secrets = Secrets::load_or_create(s.data_dir / "secret.key");
    Pki pki = Pki::load_or_create(s.data_dir);
    const auto server_files = pki.ensure_server_cert(certificate_names(s));
    const std::unique_ptr<Store> database = open_store(s.database_url, s.data_dir);
    Store& store = *database;
    if (!std::filesystem::exists(s.data_dir / "news.txt"))
        create_private_file(s.data_dir / "news.txt", "");
    auto mailer = make_mailer(s);
    AccountService accounts(store, secrets, pki, *mailer);
    RelayStore relay(store, {s.data_dir / "relay", s.relay_expiry_s, s.max_file_size, {}, 0, 1000});
    relay.start_sweeping();
    WormholeService wormholes(store, secrets);
    log_line("data folder " + s.data_dir.string() + "; clients trust " + pki.ca_path().string());

    const auto tls_cert = s.tls_cert.empty() ? server_files.cert : s.tls_cert;
    const auto tls_key = s.tls_key.empty() ? server_files.key : s.tls_key;
    http::Limits limits;
    limits.max_connections = s.max_connections;
    limits.max_connections_per_address = s.max_connections_per_address;
    // Account calls block: a few hash (AccountService lets 2 run and 4 wait, and answers 503
    // beyond that), the rest read or write the database. Eight workers leave room for calls
    // without a hash while every hashing place is taken.
    limits.worker_threads = 8;
    std::unique_ptr<http::Server> https;
    try {
        https = std::make_unique<http::Server>(limits, http::TlsFiles{tls_cert, tls_key},
                                               error_answer, log_request);
    } catch (const std::exception& e) {
        log_error("cannot use the TLS certificate " + tls_cert.string() + " with the key " +
                 tls_key.string() + " (" + e.what() + ")");
        return 1;
    }
    install_routes(*https, accounts, s);
    install_relay_routes(*https, relay, store, secrets,
                         [&](const std::string& sender, const std::string& receiver) {
                             return wormholes.shared(sender, receiver);
                         });
    install_wormhole_routes(*https, wormholes);
    SignalWatch signals(*https);

    // Wormholes that expired while the server was down are gone before the broker reads the
    // topics that accounts share.
    wormholes.sweep();
    BrokerSupervisor broker({s.data_dir / "broker", s.broker_bind_host(), s.broker_port,
                             pki.ca_path(), server_files.cert, server_files.key},
                            [&] { return accounts.broker_logins(); }, TOPIC_TEMPLATE, {},
                            [&] { return wormholes.shared_topics(); });
    broker.start();
    accounts.set_broker(&broker.accounts());
    wormholes.set_broker(&broker);
    wormholes.start_sweeping();

    int code = 0;
    try {
        https->listen(s.listen_host, s.listen_port);
    } catch (const std::exception& e) {
        log_error("cannot listen on " + s.listen_host + ":" + std::to_string(s.listen_port) +
                 " (" + e.what() + ")");
        code = 1;
    }
    if (code == 0 && !signals.stop_requested()) {
        log_line("holding up to " + std::to_string(https->connection_limit()) + " connections, " +
                 std::to_string(limits.max_connections_per_address) + " per client address");
        log_line("listening on https://" + url_host(s.listen_host) + ":" +
                 std::to_string(s.listen_port));
        https->run();
    }
    wormholes.stop_sweeping();
    wormholes.set_broker(nullptr);
    accounts.set_broker(nullptr);
    broker.stop();
    log_line("stopped");
    return code;
}

} // namespace tandrel::server
