// Raw HTTP requests into the service's real HTTPS layer, with the account routes and the relay
// routes installed as tandrel-server installs them: the header parser, the body reader (with
// Content-Length, chunked coding, Expect: 100-continue, early ends) and the relay's streamed
// upload to a relay folder under a temporary data folder. The layer runs on its own threads and
// the fuzzer talks to it over TLS on loopback, one connection per input.
//
// Before an input is sent, "@ID@" in it becomes a file ID that was just issued and "@TOKEN@" its
// token, so uploads get past the token check into the body. After each input the transfer is
// dropped again. A server that stops taking connections (a crash, a lost connection slot, a
// stuck I/O thread) fails the next input.
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "accounts/account_routes.h"
#include "accounts/account_service.h"
#include "accounts/mailer.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "http/http_api.h"
#include "http/http_server.h"
#include "relay/relay_routes.h"
#include "relay/relay_service.h"
#include "broker/broker_outbox.h"
#include "db/sqlite_database.h"

using namespace tandrel::server;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "http_requests: %s\n", why.c_str());
    std::abort();
}

// One TLS call, again after a signal: libFuzzer's timer interrupts the blocking socket calls,
// which then fail with EINTR because the socket has its own time limits.
template <typename Call>
int retrying(SSL* ssl, const Call& call) {
    for (;;) {
        errno = 0;
        const int rc = call();
        if (rc > 0)
            return rc;
        const int e = SSL_get_error(ssl, rc);
        if (errno == EINTR &&
            (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_SYSCALL))
            continue;
        return rc;
    }
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Service {
    fs::path dir;
    ServerSettings settings;
    Secrets secrets;
    Pki pki;
    Pki::ServerFiles files;
    SqliteDatabase store;
    BrokerOutbox outbox;
    OutboxMailer mailer;
    AccountService accounts;
    // Wrong logins uncounted, so that no input's guesses close the relay to the inputs after it.
    DeviceLoginCheck logins;
    RelayService relay_service;
    http::Server server;
    int port = 0;
    std::thread runner;
    SSL_CTX* client = nullptr;
    SSL_SESSION* session = nullptr;
    unsigned long serial = 0;

    static http::Limits limits() {
        http::Limits l;
        // Inputs that stop half-way are ended by the fuzzer's close; these only bound a stall.
        l.header_deadline = std::chrono::seconds(2);
        l.keep_alive_idle = std::chrono::seconds(2);
        l.io_threads = 1;
        l.worker_threads = 2;
        return l;
    }

    explicit Service(fs::path d)
        : dir(std::move(d)), settings(make_settings(dir)),
          secrets(Secrets::load_or_create(dir / "secret.key")), pki(Pki::load_or_create(dir)),
          files(pki.ensure_server_cert({"localhost", "127.0.0.1"})), store(dir / "tandrel.db"), outbox(store, &secrets),
          mailer(dir / "outbox", "tandrel@localhost", "localhost"),
          accounts(store, outbox, secrets, pki, mailer),
          logins(store, secrets),
          // A small size limit, so that uploads past it are within the fuzzer's reach.
          relay_service(store, {dir / "relay", 3600, 64 * 1024, {}, 0, 1u << 30}, logins),
          server(limits(), {files.cert, files.key}, error_answer, [](const http::Request&, int) {}) {
        install_account_routes(server, accounts, settings);
        install_relay_routes(server, relay_service);
        port = free_port();
        server.listen("127.0.0.1", port);
        runner = std::thread([this] { server.run(); });
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    }

    ~Service() {
        server.stop();
        runner.join();
        if (session)
            SSL_SESSION_free(session);
        SSL_CTX_free(client);
    }

    static ServerSettings make_settings(const fs::path& dir) {
        ServerSettings s;
        s.data_dir = dir;
        fs::create_directories(dir / "outbox");
        return s;
    }

    // Sends one request's bytes, ends the sending side, and reads whatever comes back.
    void exchange(const std::string& bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            fail("the server takes no connection");
        // The request and the close that follows it are small writes; without this each input
        // waits out a delayed acknowledgement.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, fd);
        if (session)
            SSL_set_session(ssl, session);
        if (retrying(ssl, [&] { return SSL_connect(ssl); }) != 1) {
            const int err = errno;
            char reason[256] = "none";
            if (const unsigned long e = ERR_get_error())
                ERR_error_string_n(e, reason, sizeof reason);
            fail("the server completes no TLS handshake after " + std::to_string(serial) +
                 " inputs (errno " + std::to_string(err) + ", TLS error " + reason + ")");
        }
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const int n = retrying(ssl, [&] {
                return SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            });
            if (n <= 0)
                break; // the server may answer and close before taking everything
            sent += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl);
        char sink[16384];
        while (retrying(ssl, [&] { return SSL_read(ssl, sink, sizeof sink); }) > 0) {
        }
        if (SSL_SESSION* s = SSL_get1_session(ssl)) {
            if (session)
                SSL_SESSION_free(session);
            session = s;
        }
        SSL_free(ssl);
        ::close(fd);
    }
};

Service* service = nullptr;
std::string data_dir;

void cleanup() {
    delete service;
    service = nullptr;
    std::error_code ignored;
    fs::remove_all(data_dir, ignored);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    init_crypto();
    set_log_level(LogLevel::Error);
    char pattern[] = "/tmp/tandrel-fuzz-http.XXXXXX";
    if (!::mkdtemp(pattern))
        fail("no temporary folder");
    data_dir = pattern;
    service = new Service(data_dir);
    std::atexit(cleanup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012lx", ++service->serial);
    const std::string token = service->relay_service.issue(1, id, "d1", "d2");
    std::string request(reinterpret_cast<const char*>(data), size);
    replace_all(request, "@ID@", id);
    replace_all(request, "@TOKEN@", token);
    service->exchange(request);
    service->relay_service.delivered(id);
    return 0;
}
