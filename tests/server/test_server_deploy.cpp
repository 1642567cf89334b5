// The settings of a public deployment: mails sent by SMTP instead of the outbox, HTTPS with a
// certificate of another CA (--tls-cert / --tls-key) while the broker and the client
// certificates stay with the service's own CA, and a data folder that must be the server's own.

#include "support/server_fixture.h"

#include <chrono>
#include <future>
#include "support/test_env.h"
#include "support/test_pki.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using tandrel::test::ServerFixture;

namespace {

// A scripted SMTP server: it accepts one mail after another and keeps the envelope and text.
class SmtpStub : public QObject {
public:
    // The envelope fields keep whatever followed the colon in the command, angle brackets
    // included, and text holds headers and body as they came over the wire.
    struct Mail {
        QByteArray from;
        QList<QByteArray> to;
        QByteArray text;
    };

    SmtpStub() {
        // Port 0 lets the system pick a free port on loopback; port() then reports it, and stays 0
        // if listening failed.
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                // The session outlives this loop because both lambdas use it, so it lives on the
                // heap until the disconnected handler frees it together with its socket.
                auto* session = new Session{s, {}, false, {}};
                s->write("220 stub ESMTP\r\n");
                connect(s, &QTcpSocket::readyRead, this, [this, session] { read(*session); });
                connect(s, &QTcpSocket::disconnected, this, [s, session] {
                    s->deleteLater();
                    delete session;
                });
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QList<Mail> mails;

private:
    // Parsing state belongs to one connection, so mails arriving over several connections at once
    // do not mix.
    struct Session {
        QTcpSocket* socket;
        QByteArray buffer;
        bool in_data = false;
        Mail mail;
    };

    // Runs on every readyRead. TCP keeps no line boundaries, so bytes gather in the buffer and the
    // loop handles each complete command or mail text in it, then returns to wait for more.
    // in_data decides whether the next bytes are commands or message text.
    void read(Session& s) {
        s.buffer += s.socket->readAll();
        for (;;) {
            if (s.in_data) {
                const qsizetype end = s.buffer.indexOf("\r\n.\r\n");
                if (end < 0)
                    return;
                // The text keeps the line break before the lone dot, and the terminator is
                // dropped. With "Hi\r\n.\r\nQUIT\r\n" in the buffer, end is 2, the text becomes
                // "Hi\r\n", and removing 7 bytes leaves "QUIT\r\n" for the command branch.
                s.mail.text = s.buffer.left(end + 2);
                s.buffer.remove(0, end + 5);
                s.in_data = false;
                // Stored before the 250 reply, so a sender that has seen its mail accepted can
                // rely on it being in the list.
                mails.append(s.mail);
                // Clears the recipients too; otherwise a second mail on the same connection would
                // inherit them.
                s.mail = {};
                s.socket->write("250 queued\r\n");
                continue;
            }
            const qsizetype eol = s.buffer.indexOf("\r\n");
            if (eol < 0)
                return;
            const QByteArray line = s.buffer.left(eol);
            s.buffer.remove(0, eol + 2);
            const QByteArray verb = line.left(4).toUpper();
            if (verb == "EHLO" || verb == "HELO") {
                // The hyphen after the first 250 marks a reply that continues. Neither STARTTLS
                // nor AUTH is offered, so the dialogue stays plain text without a login.
                s.socket->write("250-stub\r\n250 8BITMIME\r\n");
            } else if (verb == "MAIL") {
                s.mail.from = line.mid(10); // after "MAIL FROM:"
                s.socket->write("250 ok\r\n");
            } else if (verb == "RCPT") {
                s.mail.to.append(line.mid(8)); // after "RCPT TO:"
                s.socket->write("250 ok\r\n");
            } else if (verb == "DATA") {
                s.in_data = true;
                s.socket->write("354 go on\r\n");
            } else if (verb == "QUIT") {
                s.socket->write("221 bye\r\n");
                s.socket->disconnectFromHost();
            } else {
                // Other commands, such as RSET or NOOP, are simply accepted and change no state.
                s.socket->write("250 ok\r\n");
            }
        }
    }

    QTcpServer server_;
};

QByteArray sign_up_body(const QString& email) {
    return QJsonDocument(QJsonObject{{"first_name", "K"},
                                     {"last_name", "L"},
                                     {"email", email},
                                     {"password", "kim's password"}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

class TestServerDeploy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // A skip in initTestCase skips every test of the class, so a missing binary does not show
        // up as a row of failures.
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
    }

    void mails_go_by_smtp() {
        SmtpStub smtp;
        QVERIFY(smtp.port() != 0);
        ServerFixture server;
        QVERIFY2(server.start({"--smtp-url", QStringLiteral("smtp://127.0.0.1:%1").arg(smtp.port()),
                               "--mail-from", "ops@example.org"}),
                 qPrintable(server.error()));
        // The request waits for the mail server, which answers on this thread's event loop.
        auto asked = std::async(std::launch::async, [&] {
            return server.post("/sign_up_request", sign_up_body("Kim@Example.org")).status;
        });
        QTRY_VERIFY_WITH_TIMEOUT(asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                                 60000);
        QCOMPARE(asked.get(), 200);
        QCOMPARE(smtp.mails.size(), 1);
        const auto mail = smtp.mails.first();
        QCOMPARE(mail.from, QByteArray("<ops@example.org>"));
        QCOMPARE(mail.to, QList<QByteArray>{"<kim@example.org>"});
        QVERIFY(mail.text.contains("\r\nTo: <kim@example.org>\r\n"));
        const QString code =
            QRegularExpression("code is (\\d{6})").match(QString::fromUtf8(mail.text)).captured(1);
        QCOMPARE(code.size(), 6);
        QCOMPARE(server.mail_count(), 0); // nothing in the outbox
        const auto verified = server.post(
            "/sign_up_verify", QJsonDocument(QJsonObject{{"email", "kim@example.org"},
                                                         {"token", code}})
                                   .toJson(QJsonDocument::Compact));
        QCOMPARE(verified.status, 200);
        QVERIFY(server.output().contains("mail sent by SMTP"));
        QVERIFY(!server.output().contains(code));
        QVERIFY(server.stop());
    }

    void https_with_a_certificate_of_another_ca() {
        tandrel::test::TestPki public_ca;
        QVERIFY(public_ca.ok());
        ServerFixture server;
        QVERIFY2(server.start({"--tls-cert", public_ca.server_cert(), "--tls-key",
                               public_ca.server_key()}),
                 qPrintable(server.error()));
        // The service's own CA does not verify the HTTPS answers any more; the other one does.
        QCOMPARE(server.get("/get_config").status, 0);
        server.set_https_ca_file(public_ca.ca_cert());
        QCOMPARE(server.get("/get_config").status, 200);
        // The start log does not send clients to the service's CA for HTTPS.
        QVERIFY2(!server.output().contains("clients trust"), qPrintable(server.output()));
        QVERIFY2(server.output().contains("HTTPS uses " + public_ca.server_cert()),
                 qPrintable(server.output()));
        QVERIFY(server.output().contains("clients verify the broker with " + server.ca_file()));
        // The bundle still carries the service's CA, which signs the broker and the client.
        QString why;
        const QJsonObject bundle = server.sign_up("lee@example.org", "lee's password", &why);
        QVERIFY2(!bundle.isEmpty(), qPrintable(why));
        QFile own_ca(server.ca_file());
        QVERIFY(own_ca.open(QIODevice::ReadOnly));
        QCOMPARE(QByteArray::fromBase64(bundle["ca"].toString().toLatin1()), own_ca.readAll());
        QVERIFY(server.stop());
    }

    void refuses_a_port_that_is_already_served() {
        ServerFixture first;
        QVERIFY2(first.start(), qPrintable(first.error()));
        ServerFixture second;
        second.set_https_port(first.https_port());
        QVERIFY(!second.start());
        // Checking the message ties the failed start to the occupied port rather than to some
        // other cause.
        QVERIFY(second.output().contains("cannot listen"));
        QVERIFY(first.running());
    }

    // `--data /tmp` must not turn a shared folder private: a folder that holds other files and
    // is not marked as the server's is refused and left as it was.
    void refuses_a_data_folder_that_is_not_its_own() {
        QTemporaryDir tmp;
        const QString shared = tmp.filePath("shared");
        QVERIFY(QDir().mkpath(shared));
        QFile other(shared + "/someone-else.txt");
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        // Mode 01777 is that of /tmp: open to all, with the sticky bit. It is set explicitly
        // because mkpath is subject to the umask.
        QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);

        QProcess server;
        // Merged so that readAll() below also returns what the server writes to stderr.
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(ServerFixture::binary(),
                     {"--data", shared, "--listen",
                      QStringLiteral("127.0.0.1:%1").arg(tandrel::test::free_port())});
        // A server that accepted the folder would keep running, and the wait would fail after 60
        // s.
        QVERIFY(server.waitForFinished(60000));
        QCOMPARE(server.exitCode(), 1);
        const QString out = QString::fromUtf8(server.readAll());
        QVERIFY2(out.contains("refusing the data folder " + shared), qPrintable(out));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(shared).constData(), &st), 0);
        // The mask drops the file type and keeps the permission and special bits: 041777 for a
        // directory becomes 01777.
        QCOMPARE(st.st_mode & 07777, mode_t(01777));
        // Hidden files are listed too, so a leftover .tandrel-server marker would be noticed.
        QCOMPARE(QDir(shared).entryList(QDir::Files | QDir::Hidden), QStringList{"someone-else.txt"});
    }

    // A folder it made is marked as its own; one made before the mark existed is recognised by
    // its key and database, and marked at its next start.
    void takes_its_own_data_folder_again() {
        ServerFixture server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        const QString marker = server.data_dir() + "/.tandrel-server";
        QVERIFY(QFile::exists(marker));
        QVERIFY(server.stop());
        // Removed while the server is stopped, to imitate a folder that has the key and database
        // but no mark.
        QVERIFY(QFile::remove(marker));
        QVERIFY2(server.start(), qPrintable(server.error()));
        QVERIFY(QFile::exists(marker));
        QVERIFY(server.stop());
    }

    void refuses_a_key_that_does_not_fit() {
        tandrel::test::TestPki a;
        tandrel::test::TestPki b;
        QVERIFY(a.ok() && b.ok());
        ServerFixture server;
        // Each file is valid by itself; only the pairing is wrong, as they come from two separate
        // PKIs.
        QVERIFY(!server.start({"--tls-cert", a.server_cert(), "--tls-key", b.server_key()}));
        QVERIFY2(server.output().contains("cannot use the TLS certificate"),
                 qPrintable(server.output()));
    }
};

QTEST_GUILESS_MAIN(TestServerDeploy)
#include "test_server_deploy.moc"
