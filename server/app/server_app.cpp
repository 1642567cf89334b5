#include "app/server_app.h"

#include "accounts/account_service.h"
#include "broker/broker_supervisor.h"
#include "common/files.h"
#include "http/http_api.h"
#include "common/log.h"
#include "accounts/mailer.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "storage/store.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <curl/curl.h>
#include <httplib.h>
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
// other thread) and then stops the HTTPS server, which lets run_server shut down in order.
class SignalWatch {
public:
    explicit SignalWatch(httplib::Server& server) : server_(server) {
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
        while (!done_) {
            const int sig = sigtimedwait(&set, nullptr, &tick);
            if (sig == SIGHUP)
                continue; // news and settings are read where they are used; nothing to reload
            if (sig > 0) {
                log_line(std::string("stopping on ") + strsignal(sig));
                stop_requested_ = true;
                break;
            }
        }
        // The server may not be listening yet; stop it as soon as it does.
        while (stop_requested_ && !done_) {
            if (server_.is_running()) {
                server_.stop();
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    httplib::Server& server_;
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
    Store store(s.data_dir / "tandrel.db");
    if (!std::filesystem::exists(s.data_dir / "news.txt"))
        create_private_file(s.data_dir / "news.txt", "");
    auto mailer = make_mailer(s);
    AccountService accounts(store, secrets, pki, *mailer);
    log_line("data folder " + s.data_dir.string() + "; clients trust " + pki.ca_path().string());

    const auto tls_cert = s.tls_cert.empty() ? server_files.cert : s.tls_cert;
    const auto tls_key = s.tls_key.empty() ? server_files.key : s.tls_key;
    httplib::SSLServer https([&](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        return SSL_CTX_use_certificate_chain_file(&ctx, tls_cert.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(&ctx, tls_key.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(&ctx) == 1;
    });
    if (!https.is_valid()) {
        log_line("error: cannot use the TLS certificate " + tls_cert.string() + " with the key " +
                 tls_key.string());
        return 1;
    }
    install_routes(https, accounts, s);
    SignalWatch signals(https);

    BrokerSupervisor broker({s.data_dir / "broker", s.broker_bind_host(), s.broker_port,
                             pki.ca_path(), server_files.cert, server_files.key},
                            [&] { return accounts.broker_logins(); }, TOPIC_TEMPLATE);
    broker.start();
    accounts.set_broker(&broker.accounts());

    // The library's default binds with SO_REUSEPORT, which lets a second server share a port
    // that is already served and silently take part of its connections. Address reuse alone
    // still allows a quick restart over connections in TIME_WAIT.
    https.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    int code = 0;
    if (!https.bind_to_port(s.listen_host, s.listen_port)) {
        log_line("error: cannot listen on " + s.listen_host + ":" + std::to_string(s.listen_port));
        code = 1;
    } else if (!signals.stop_requested()) {
        log_line("listening on https://" + url_host(s.listen_host) + ":" +
                 std::to_string(s.listen_port));
        https.listen_after_bind();
    }
    accounts.set_broker(nullptr);
    broker.stop();
    log_line("stopped");
    return code;
}

} // namespace tandrel::server
