// Code mails by SMTP from a real tandrel-server: a code that the mail server did not take is
// answered 503 and logged as an error, leaves nothing behind and uses up none of the address's
// requests; a failure that may pass is tried once more, one that will not (no STARTTLS for a
// login) is not.

#include "support/server_fixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

using tandrel::test::HttpReply;
using tandrel::test::ServerFixture;

namespace {

// A mail server that answers a script, one connection at a time: it offers no STARTTLS, takes
// any login and every mail, and with `busy_first` turns the first connection away with 421.
class SmtpStub {
public:
    // Binding to port 0 lets the kernel pick a free port, and getsockname reads the number back.
    // If a call fails, port_ stays 0 and no thread starts, so each test checks port() before it
    // uses the stub. The thread starts last, when the socket is already listening and port_ is
    // set, so port() needs no lock.
    explicit SmtpStub(bool busy_first) : busy_first_(busy_first) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SmtpStub() {
        // The flag is seen only between connections, so the join waits for a poll or a
        // conversation to end. The listener is closed after the join because run() still uses it
        // until then.
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    quint16 port() const { return port_; }
    int connections() const { return connections_; }
    QByteArray last_mail() const {
        std::lock_guard lock(mutex_);
        return last_mail_;
    }

private:
    void run() {
        while (!done_) {
            // A plain accept would block with no client and never look at done_; the 100 ms limit
            // brings the loop back to it.
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // A client that stays silent for ten seconds makes recv fail, which ends converse().
            // Without this limit an idle open connection could hold up the destructor's join for
            // good.
            timeval wait{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            // Counted before anything is said, so a client that has had an answer is already in
            // connections(). The increment stands first in the condition so that it runs for every
            // connection, whatever busy_first_ is.
            if (++connections_ == 1 && busy_first_)
                say(fd, "421 4.3.2 busy, try again\r\n");
            else
                converse(fd);
            ::close(fd);
        }
    }

    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The result is dropped, since converse() notices the lost client
    // at its next recv.
    static void say(int fd, const std::string& text) {
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    void converse(int fd) {
        say(fd, "220 stub ESMTP\r\n");
        std::string in;
        bool data = false;
        char piece[4096];
        for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) {
            // TCP keeps no line boundaries: one piece may hold several commands or half of one.
            // Bytes collect here, the inner loop takes out whatever is complete, and the rest
            // waits for the next recv.
            in.append(piece, std::size_t(n));
            for (;;) {
                if (data) {
                    // The whole buffer is searched, so an end mark split over two pieces is still
                    // found. For "Hi\r\n.\r\n" the end is at 2: "Hi" is kept and 2 + 5 = 7 bytes
                    // are removed.
                    const auto end = in.find("\r\n.\r\n");
                    if (end == std::string::npos)
                        break;
                    {
                        // The mail is stored before the 250 goes out, so whoever acts on that
                        // reply finds it in last_mail().
                        std::lock_guard lock(mutex_);
                        last_mail_ = QByteArray::fromStdString(in.substr(0, end));
                    }
                    in.erase(0, end + 5);
                    data = false;
                    say(fd, "250 2.0.0 queued\r\n");
                    continue;
                }
                const auto end = in.find("\r\n");
                if (end == std::string::npos)
                    break;
                const std::string line = in.substr(0, end);
                in.erase(0, end + 2);
                const std::string verb = line.substr(0, 4);
                // "250-" marks a line with more to follow and "250 " the last one. Login is
                // offered but STARTTLS is not, which the login test depends on.
                if (verb == "EHLO")
                    say(fd, "250-stub\r\n250 AUTH PLAIN LOGIN\r\n");
                else if (verb == "AUTH")
                    say(fd, "235 2.7.0 ok\r\n");
                else if (verb == "DATA") {
                    // From here on the bytes are mail text, not commands, until the end mark
                    // clears the flag.
                    data = true;
                    say(fd, "354 go on\r\n");
                } else if (verb == "QUIT") {
                    say(fd, "221 bye\r\n");
                    return;
                } else {
                    // MAIL and RCPT end up here, so any sender and recipient is accepted.
                    say(fd, "250 ok\r\n");
                }
            }
        }
    }

    bool busy_first_;
    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0};
    // Mutable so that the const last_mail() can lock it.
    mutable std::mutex mutex_;
    QByteArray last_mail_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
quint16 closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

QByteArray sign_up_body(const QString& email) {
    return QJsonDocument(QJsonObject{{"first_name", "Mail"},
                                     {"last_name", "Test"},
                                     {"email", email},
                                     {"password", "mail test password"}})
        .toJson();
}

QString smtp_url(quint16 port) { return QStringLiteral("smtp://127.0.0.1:%1").arg(port); }

} // namespace

class TestServerMail : public QObject {
    Q_OBJECT

private:
    // Shared by all the tests: each starts it with its own mail options and stops it again, while
    // the owner account from initTestCase serves later runs.
    ServerFixture server;

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        // An account, made while mails go to the outbox.
        QVERIFY2(server.start(), qPrintable(server.error()));
        QString why;
        QVERIFY2(!server.sign_up("owner@example.com", "owner password", &why).isEmpty(),
                 qPrintable(why));
        QVERIFY(server.stop());
    }

    // A failed QVERIFY leaves its slot at once and skips the stop at the end, so a server may
    // still be running here.
    void cleanupTestCase() { server.stop(); }

    void unreachable_mail_server_is_an_error_and_uses_up_nothing() {
        QVERIFY2(server.start({"--smtp-url", smtp_url(closed_port())}), qPrintable(server.error()));
        // More requests than one network may make for one address: none of them counts.
        for (int i = 0; i < 7; ++i) {
            // If failed sends counted, a later round would get an answer other than 503.
            const HttpReply up = server.post("/sign_up_request", sign_up_body("new@example.com"));
            QVERIFY2(up.status == 503, up.body.constData());
            QVERIFY2(up.json()["error"].toString().contains("could not be sent"), up.body.constData());
            const HttpReply reset = server.post("/reset_request", R"({"email": "owner@example.com"})");
            QVERIFY2(reset.status == 503, reset.body.constData());
        }
        QVERIFY(server.output().contains("tandrel-server: error: sign-up code not sent"));
        QVERIFY(server.output().contains("tandrel-server: error: reset code not sent"));
        // Nothing waits for the address: a verification finds no request.
        const HttpReply verify = server.post(
            "/sign_up_verify", R"({"email": "new@example.com", "token": "123456"})");
        QVERIFY2(verify.status == 400, verify.body.constData());
        QVERIFY(server.stop());
    }

    void a_failure_that_may_pass_is_tried_once_more() {
        SmtpStub stub(true);
        QVERIFY(stub.port() != 0);
        QVERIFY2(server.start({"--smtp-url", smtp_url(stub.port())}), qPrintable(server.error()));
        const HttpReply up = server.post("/sign_up_request", sign_up_body("new@example.com"));
        QVERIFY2(up.status == 200, up.body.constData());
        // One connection turned away with 421 and one that took the mail; a third would mean more
        // than one retry.
        QCOMPARE(stub.connections(), 2);
        // The code that went out is the one that the request waits for.
        const auto code = QRegularExpression("code is (\\d{6})").match(QString::fromUtf8(stub.last_mail()));
        QVERIFY2(code.hasMatch(), stub.last_mail().constData());
        const HttpReply verify = server.post(
            "/sign_up_verify",
            QJsonDocument(QJsonObject{{"email", "new@example.com"}, {"token", code.captured(1)}}).toJson());
        QVERIFY2(verify.status == 200, verify.body.constData());
        QVERIFY(server.stop());
    }

    void login_without_starttls_is_refused_without_a_retry() {
        // The stub would take the login, so the refusal has to come from the server's side.
        SmtpStub stub(false);
        QVERIFY(stub.port() != 0);
        QTemporaryDir dir;
        QFile password(dir.filePath("smtp-password"));
        QVERIFY(password.open(QIODevice::WriteOnly));
        password.write("smtp secret\n");
        // Closing flushes the password to disk before the server starts and reads it.
        password.close();
        QVERIFY2(server.start({"--smtp-url", smtp_url(stub.port()), "--smtp-user", "tandrel",
                               "--smtp-password-file", password.fileName()}),
                 qPrintable(server.error()));
        const HttpReply up = server.post("/sign_up_request", sign_up_body("third@example.com"));
        QVERIFY2(up.status == 503, up.body.constData());
        // The server did connect, but a retry would have made this 2.
        QCOMPARE(stub.connections(), 1);
        QVERIFY(stub.last_mail().isEmpty());
        QVERIFY(server.output().contains("tandrel-server: error: sign-up code not sent"));
        QVERIFY(server.stop());
    }
};

QTEST_GUILESS_MAIN(TestServerMail)
#include "test_server_mail.moc"
