// The HTTPS layer's TLS choices, in process, against OpenSSL clients: the key exchange group is
// the server's preference (X25519, then P-256) whatever order a client offers, and a setting
// replaces the list; sessions resume on new connections with tickets, across a certificate
// reload too (the server ends a connection with its TLS close alert, without which a client
// that reads to the end would drop its session), and the ticket key rotates: a ticket of the previous key still resumes (and is
// replaced), one older than that does not, even when no handshake came in between.

#include "http/http_server.h"

#include "support/test_env.h"
#include "support/test_pki.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace http = tandrel::server::http;
using namespace std::chrono_literals;

namespace {

// A layer with one quick route, served on a thread of its own until the object goes.
struct RunningServer {
    std::unique_ptr<http::Server> server;
    std::thread runner;
    quint16 port = 0;

    RunningServer(const tandrel::test::TestPki& pki, http::Limits limits) {
        server = std::make_unique<http::Server>(
            limits, http::TlsFiles{pki.server_cert().toStdString(), pki.server_key().toStdString()},
            [](int status) { return http::Answer{status, "text/plain", std::to_string(status), {}}; },
            [](const http::Request&, int) {});
        server->add(http::simple_route("GET", "/ping", 0, false, [](const http::Request&, const std::string&) {
            return http::Answer{200, "text/plain", "pong", {}};
        }));
        port = tandrel::test::free_port();
        server->listen("127.0.0.1", port);
        runner = std::thread([this] { server->run(); });
    }
    ~RunningServer() {
        server->stop();
        runner.join();
    }
};

struct Handshake {
    bool ok = false;
    int group = 0;                   // NID of the key exchange group
    bool resumed = false;
    SSL_SESSION* session = nullptr;  // to resume with; the caller frees it
    QByteArray answer;
    bool clean_end = false;          // the answer ended with the server's TLS close alert
};

// One connection offering `groups` (OpenSSL's list form), resuming `resume` when given, with one
// request so that the session ticket that follows the handshake arrives too.
Handshake connect_once(quint16 port, const char* groups, SSL_SESSION* resume = nullptr) {
    Handshake out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set1_groups_list(ctx, groups);
    const int fd = tandrel::test::connect_loopback(port, 10);
    SSL* ssl = SSL_new(ctx);
    if (fd >= 0) {
        SSL_set_fd(ssl, fd);
        if (resume)
            SSL_set_session(ssl, resume);
        if (SSL_connect(ssl) == 1) {
            out.ok = true;
            out.group = SSL_get_negotiated_group(ssl);
            out.resumed = SSL_session_reused(ssl) == 1;
            static constexpr char request[] = "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
            if (SSL_write(ssl, request, int(sizeof request - 1)) > 0) {
                // To the end of the stream, as HTTP/1.0 clients do: an end without the TLS
                // close alert would cost the session.
                char piece[4096];
                for (int n; (n = SSL_read(ssl, piece, sizeof piece)) > 0;)
                    out.answer.append(piece, n);
                out.clean_end = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
            }
            out.session = SSL_get1_session(ssl);
            // A connection freed without its close alert takes its session's resumption along.
            SSL_shutdown(ssl);
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    if (fd >= 0)
        ::close(fd);
    SSL_CTX_free(ctx);
    return out;
}

} // namespace

class TestHttpTls : public QObject {
    Q_OBJECT

private:
    tandrel::test::TestPki pki;

private Q_SLOTS:
    void initTestCase() { QVERIFY(pki.ok()); }

    void key_exchange_follows_the_servers_preference_data() {
        QTest::addColumn<QString>("server_groups"); // empty: the default
        QTest::addColumn<QString>("client_groups");
        QTest::addColumn<int>("expected"); // 0: no handshake
        // A client configured like these machines' OpenSSL offers a P-384 share first.
        QTest::newRow("system order") << "" << "P-384:P-521:P-256:X25519" << NID_X25519;
        QTest::newRow("no X25519") << "" << "P-521:P-256" << NID_X9_62_prime256v1;
        QTest::newRow("only groups the default leaves out") << "" << "P-384:P-521" << 0;
        QTest::newRow("setting replaces the list") << "P-384" << "X25519:P-384" << NID_secp384r1;
    }
    void key_exchange_follows_the_servers_preference() {
        QFETCH(QString, server_groups);
        QFETCH(QString, client_groups);
        QFETCH(int, expected);
        http::Limits limits;
        if (!server_groups.isEmpty())
            limits.tls_groups = server_groups.toStdString();
        RunningServer s(pki, limits);
        const Handshake h = connect_once(s.port, client_groups.toLatin1().constData());
        SSL_SESSION_free(h.session);
        QCOMPARE(h.ok, expected != 0);
        if (expected) {
            QCOMPARE(h.group, expected);
            QVERIFY(h.answer.endsWith("pong"));
        }
    }

    void groups_the_library_does_not_know_are_refused() {
        http::Limits limits;
        limits.tls_groups = "X25519:no-such-group";
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 http::Server(limits, http::TlsFiles{pki.server_cert().toStdString(),
                                                                     pki.server_key().toStdString()},
                                              nullptr, nullptr));
    }

    void sessions_resume_with_rotating_ticket_keys() {
        http::Limits limits;
        limits.ticket_key_period = 2s;
        RunningServer s(pki, limits);
        const auto start = std::chrono::steady_clock::now();

        Handshake first = connect_once(s.port, "X25519");
        QVERIFY(first.ok && !first.resumed && first.session);
        QVERIFY(first.clean_end);
        Handshake again = connect_once(s.port, "X25519", first.session);
        QVERIFY(again.ok);
        QVERIFY2(again.resumed, "a ticket of the current key resumes");
        QVERIFY(again.answer.endsWith("pong"));
        SSL_SESSION_free(again.session);

        // A reloaded certificate keeps the tickets handed out before.
        QVERIFY(s.server->reload_tls());
        Handshake reloaded = connect_once(s.port, "X25519", first.session);
        QVERIFY(reloaded.ok && reloaded.resumed);
        SSL_SESSION_free(reloaded.session);

        // One period on, the first key has been replaced and its tickets still resume, each
        // exchanged for one of the new key.
        std::this_thread::sleep_until(start + 2600ms);
        Handshake rotated = connect_once(s.port, "X25519", first.session);
        QVERIFY(rotated.ok);
        QVERIFY2(rotated.resumed, "a ticket of the previous key resumes");
        QVERIFY(rotated.session);

        // Two periods after the first key was made, its tickets are refused (a full handshake
        // follows) while the renewed ticket still resumes.
        std::this_thread::sleep_until(start + 4800ms);
        Handshake stale = connect_once(s.port, "X25519", first.session);
        QVERIFY(stale.ok);
        QVERIFY2(!stale.resumed, "a ticket older than two periods is refused");
        QVERIFY(stale.answer.endsWith("pong"));
        Handshake renewed = connect_once(s.port, "X25519", rotated.session);
        QVERIFY(renewed.ok && renewed.resumed);
        for (SSL_SESSION* session : {first.session, rotated.session, stale.session, renewed.session})
            SSL_SESSION_free(session);
    }

    void an_idle_server_refuses_tickets_older_than_two_periods() {
        // No handshake in between rotates the key, so the one that sealed the ticket is still
        // the latest the server made: its age alone must refuse it.
        http::Limits limits;
        limits.ticket_key_period = 1s;
        RunningServer s(pki, limits);
        const auto start = std::chrono::steady_clock::now();
        Handshake first = connect_once(s.port, "X25519");
        QVERIFY(first.ok && first.session);
        std::this_thread::sleep_until(start + 3000ms);
        Handshake late = connect_once(s.port, "X25519", first.session);
        QVERIFY(late.ok);
        QVERIFY2(!late.resumed, "a ticket whose key is two periods old resumed");
        for (SSL_SESSION* session : {first.session, late.session})
            SSL_SESSION_free(session);
    }
};

QTEST_GUILESS_MAIN(TestHttpTls)
#include "test_http_tls.moc"
