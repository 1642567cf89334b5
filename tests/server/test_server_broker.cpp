// The broker that tandrel-server starts: the issued certificate with the account's login may
// use the account's own user topic and no other, and only under a client ID that is one of the
// account's registered devices; a password reset and a device removal take effect at once; the
// broker's limits and TLS suites; the front before the broker holds off connections that do not
// log in; the server starts the broker again after a crash and stops it with itself.

#include "mqtt_probe.h"
#include "test_account.h"
#include "support/server_fixture.h"
#include "support/test_pki.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using tandrel::test::MqttLogin;
using tandrel::test::MqttProbe;
using tandrel::test::Account;
using tandrel::test::json_body;
using tandrel::test::write_pems;
using tandrel::test::ServerFixture;

namespace {

bool process_alive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

// The largest packet the broker takes (BrokerLimits::max_packet_size).
constexpr qsizetype MAX_PACKET = 8 * 1024 * 1024;

// A clipboard message as a client writes it for a text of `count` control characters, each
// escaped as six bytes: the longest message a text of that many UTF-8 bytes can make.
QByteArray escaped_clipboard(qsizetype count) {
    QByteArray text;
    text.reserve(count * 6);
    for (qsizetype i = 0; i < count; ++i)
        text += "\\u0001";
    return "{\"type\": \"clipboard\", \"from\": \"x\", \"text\": \"" + text + "\"}";
}

// A TCP connection to the broker's port from a chosen loopback address that sends nothing, as a
// stranger's idle connection; closed with the object.
class IdleConnection {
public:
    IdleConnection(const char* source, quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~IdleConnection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    IdleConnection(const IdleConnection&) = delete;
    IdleConnection& operator=(const IdleConnection&) = delete;

    bool connected() const { return connected_; }
    // Whether the other side closed the connection within `ms` (an end or a reset).
    bool closed_within(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char byte;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

} // namespace

class TestServerBroker : public QObject {
    Q_OBJECT

private:
    ServerFixture server;
    Account alice;
    Account bob;
    QString template_;

    QString topic_of(const Account& a) const {
        return QString(template_).replace("{username}", a.username());
    }

    bool make(Account& a, const QString& email) { return sign_up_account(server, a, email); }


    // A new device of the account, registered as the client does it: its ID.
    QString register_device(const Account& a) {
        QJsonObject request = device_login(a);
        request["operating_system"] = "linux";
        const auto reply = server.post("/register_device", json_body(request));
        if (reply.status != 200)
            qWarning("register_device: %d %s", reply.status, reply.body.constData());
        return reply.json()["device_id"].toString();
    }

    std::unique_ptr<MqttProbe> connected(const Account& a, const QString& client_id,
                                         const MqttLogin* login = nullptr) {
        auto probe = std::make_unique<MqttProbe>(client_id);
        const int rc = probe->connect("localhost", server.broker_port(), login ? *login : a.login());
        if (rc != 0) {
            qWarning("connect of %s: %d", qPrintable(client_id), rc);
            return nullptr;
        }
        return probe;
    }

    // A registered device of the account, connected.
    std::unique_ptr<MqttProbe> new_device(const Account& a) { return connected(a, register_device(a)); }

    int connack(const QString& client_id, const MqttLogin& login) {
        return MqttProbe(client_id).connect("localhost", server.broker_port(), login);
    }

    // The probe's connection still works: a message to its own topic comes back to it, and
    // the broker has not closed it meanwhile.
    bool still_connected(MqttProbe& p, const Account& a) {
        const QByteArray marker = "still here " + QByteArray::number(++markers_);
        return p.subscribe(topic_of(a)) == 0 && p.publish(topic_of(a), marker) &&
               !p.wait_for(marker).isEmpty() && !p.was_dropped();
    }
    int markers_ = 0;

    // Password reset as the client does it, with the mailed code.
    bool reset_password(const Account& a, const QString& password) {
        if (server.post("/reset_request", json_body({{"email", a.email}})).status != 200)
            return false;
        const QString code = server.latest_code(a.email);
        return server
                   .post("/update_password",
                         json_body({{"email", a.email}, {"token", code}, {"password", password}}))
                   .status == 200;
    }

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        QVERIFY2(server.start(), qPrintable(server.error()));
        QVERIFY(make(alice, "alice@example.com"));
        QVERIFY(make(bob, "bob@example.com"));
        template_ = server.get("/get_config").json()["topic_template"].toString();
        QVERIFY(template_.contains("{username}"));
    }

    void cleanupTestCase() { server.stop(); }

    void own_topic_works() {
        auto a1 = new_device(alice);
        QVERIFY(a1);
        QCOMPARE(a1->subscribe(topic_of(alice)), 0);
        QVERIFY(a1->publish(topic_of(alice), "{\"type\": \"clipboard\", \"text\": \"one\"}", true));
        QVERIFY(!a1->wait_for("{\"type\": \"clipboard\", \"text\": \"one\"}").isEmpty());

        // Another device of the same account gets the retained message at its subscription.
        auto a2 = new_device(alice);
        QVERIFY(a2);
        QCOMPARE(a2->subscribe(topic_of(alice)), 0);
        const auto got = a2->wait_for("{\"type\": \"clipboard\", \"text\": \"one\"}");
        QVERIFY(!got.isEmpty());
        QCOMPARE(got.last().topic, topic_of(alice));
    }

    void other_accounts_topic_is_refused() {
        auto a = new_device(alice);
        auto b = new_device(bob);
        QVERIFY(a && b);
        QCOMPARE(a->subscribe(topic_of(alice)), 0);
        QCOMPARE(b->subscribe(topic_of(bob)), 0);

        // Subscribing to Alice's topic, or to everything, is refused; nothing of Alice's
        // arrives at Bob before his own later marker.
        QCOMPARE(b->subscribe(topic_of(alice)), 128);
        QCOMPARE(b->subscribe("#"), 128);
        QVERIFY(a->publish(topic_of(alice), "alice secret", true));
        QVERIFY(b->publish(topic_of(bob), "bob marker"));
        const auto at_bob = b->wait_for("bob marker");
        QVERIFY(!at_bob.isEmpty());
        for (const auto& m : at_bob)
            QVERIFY2(m.payload != "alice secret", qPrintable(m.topic));

        // Bob's publish on Alice's topic is acknowledged but never delivered: Alice's own
        // marker, sent after it, arrives with nothing of Bob's before it.
        QVERIFY(b->publish(topic_of(alice), "from bob"));
        QVERIFY(a->publish(topic_of(alice), "alice marker"));
        const auto at_alice = a->wait_for("alice marker");
        QVERIFY(!at_alice.isEmpty());
        for (const auto& m : at_alice)
            QVERIFY(m.payload != "from bob");
    }

    // The devices of an account publish their presence below its topic, retained, and hear one
    // another's through one subscription; another account can do neither.
    void presence_topics_are_the_accounts_own() {
        auto a1 = new_device(alice);
        auto a2 = new_device(alice);
        auto b = new_device(bob);
        QVERIFY(a1 && a2 && b);
        const QString presence = topic_of(alice) + "/presence/+";
        QVERIFY(a1->publish(topic_of(alice) + "/presence/a1", "a1 here", true));
        QCOMPARE(a2->subscribe(presence), 0);
        const auto got = a2->wait_for("a1 here");
        QVERIFY(!got.isEmpty());
        QCOMPARE(got.last().topic, topic_of(alice) + "/presence/a1");

        QCOMPARE(b->subscribe(presence), 128);
        QCOMPARE(b->subscribe(topic_of(alice) + "/presence/a1"), 128);
        // Bob's word on Alice's presence never reaches her devices.
        QVERIFY(b->publish(topic_of(alice) + "/presence/a1", "from bob", true));
        QVERIFY(a1->publish(topic_of(alice) + "/presence/a1", "a1 marker", true));
        for (const auto& m : a2->wait_for("a1 marker"))
            QVERIFY(m.payload != "from bob");
        // Deeper levels are not presence, and not open.
        QCOMPARE(a2->subscribe(topic_of(alice) + "/presence/#"), 128);
    }

    void bad_logins_are_refused() {
        const QString id = register_device(alice);
        QVERIFY(!id.isEmpty());
        MqttLogin wrong_password = alice.login();
        wrong_password.password = "not it";
        QCOMPARE(connack(id, wrong_password), 5);

        // Bob's certificate with Alice's name and Bob's password.
        MqttLogin mixed = bob.login();
        mixed.username = alice.username();
        QCOMPARE(connack(id, mixed), 5);

        MqttLogin no_cert = alice.login();
        no_cert.cert_file.clear();
        no_cert.key_file.clear();
        QVERIFY(connack(id, no_cert) != 0);

        tandrel::test::TestPki other_ca;
        QVERIFY(other_ca.ok());
        const auto foreign = other_ca.make_client(alice.username());
        MqttLogin foreign_cert = alice.login();
        foreign_cert.cert_file = foreign.cert;
        foreign_cert.key_file = foreign.key;
        QVERIFY(connack(id, foreign_cert) != 0);
        QCOMPARE(connack(id, alice.login()), 0);
    }

    void broker_is_started_again_after_a_crash() {
        const qint64 old_pid = server.broker_pid();
        QVERIFY(process_alive(old_pid));
        ::kill(pid_t(old_pid), SIGKILL);
        // The server notices, starts a new broker and logs it; a device connects again.
        QDeadlineTimer deadline(60000);
        while (!server.output().contains("broker started again") && !deadline.hasExpired())
            QThread::msleep(100);
        QVERIFY2(server.output().contains("broker started again"), qPrintable(server.output()));
        QVERIFY(server.broker_pid() != old_pid);
        QVERIFY(process_alive(server.broker_pid()));
        auto a = new_device(alice);
        QVERIFY(a);
        QCOMPARE(a->subscribe(topic_of(alice)), 0);
        QVERIFY(a->publish(topic_of(alice), "after crash"));
        QVERIFY(!a->wait_for("after crash").isEmpty());

        // The front before it, likewise: a device connects through the new one.
        QFile front_pid(server.data_dir() + "/broker/haproxy.pid");
        QVERIFY(front_pid.open(QIODevice::ReadOnly));
        const qint64 front = front_pid.readAll().trimmed().toLongLong();
        QVERIFY(process_alive(front));
        ::kill(pid_t(front), SIGKILL);
        while (!server.output().contains("the broker's front started again") && !deadline.hasExpired())
            QThread::msleep(100);
        QVERIFY2(server.output().contains("the broker's front started again"),
                 qPrintable(server.output()));
        auto b = new_device(alice);
        QVERIFY(b);
        QCOMPARE(b->subscribe(topic_of(alice)), 0);
        QVERIFY(b->publish(topic_of(alice), "after the front's crash"));
        QVERIFY(!b->wait_for("after the front's crash").isEmpty());
    }

    void sigterm_stops_server_and_broker_and_data_stays() {
        const QString device = QJsonDocument::fromJson(
                                   server
                                       .post("/register_device",
                                             QJsonDocument(QJsonObject{
                                                               {"email", alice.email},
                                                               {"username", alice.username()},
                                                               {"password", alice.bundle["password"]},
                                                               {"operating_system", "linux"}})
                                                 .toJson(QJsonDocument::Compact))
                                       .body)
                                   .object()["device_id"]
                                   .toString();
        QVERIFY(!device.isEmpty());
        const qint64 broker = server.broker_pid();
        QVERIFY(server.stop());
        QVERIFY(!process_alive(broker));
        QVERIFY(!QFile::exists(server.data_dir() + "/broker/mosquitto.pid"));

        // Started again on the same data folder: the same CA, accounts, logins and devices.
        // The broker's own list of logins is gone meanwhile; the server makes them again from
        // its database.
        QVERIFY(QFile::remove(server.data_dir() + "/broker/dynamic-security.json"));
        const qsizetype seen = server.output().size();
        QVERIFY2(server.start(), qPrintable(server.error()));
        QVERIFY2(server.output().mid(seen).contains("made the broker logins of 2 account(s)"),
                 qPrintable(server.output()));
        QVERIFY(!server.output().contains("could not bring"));
        const auto signed_in =
            server.post("/sign_in", QJsonDocument(QJsonObject{{"email", alice.email},
                                                              {"password", "account password"}})
                                        .toJson(QJsonDocument::Compact));
        QCOMPARE(signed_in.status, 200);
        QCOMPARE(signed_in.json()["username"], alice.bundle["username"]);
        QCOMPARE(signed_in.json()["password"], alice.bundle["password"]);
        QCOMPARE(signed_in.json()["ca"], alice.bundle["ca"]);
        const auto list = server.post(
            "/get_devices", QJsonDocument(QJsonObject{{"email", alice.email},
                                                      {"username", alice.username()},
                                                      {"password", alice.bundle["password"]}})
                                .toJson(QJsonDocument::Compact));
        QVERIFY(list.body.contains(device.toUtf8()));
        // The certificate issued before the restart still opens the broker.
        auto a = connected(alice, device);
        QVERIFY(a);
        QCOMPARE(a->subscribe(topic_of(alice)), 0);
    }

    // Knowing a device's ID gives nobody its place on the broker.
    void client_id_must_be_a_registered_device_of_the_login() {
        const QString alice_id = register_device(alice);
        const QString bob_id = register_device(bob);
        auto victim = connected(alice, alice_id);
        QVERIFY(victim);

        // Bob's own certificate and login with Alice's device ID: refused, and Alice's
        // connection is not pushed off.
        QCOMPARE(connack(alice_id, bob.login()), 5);
        QVERIFY(still_connected(*victim, alice));

        // An ID nobody registered, or Bob's device under Alice's login, or Alice's login with
        // Bob's certificate.
        QCOMPARE(connack("made-up-device", alice.login()), 5);
        QCOMPARE(connack(bob_id, alice.login()), 5);
        MqttLogin wrong_certificate = alice.login();
        wrong_certificate.cert_file = bob.login().cert_file;
        wrong_certificate.key_file = bob.login().key_file;
        QCOMPARE(connack(alice_id, wrong_certificate), 5);
        QVERIFY(still_connected(*victim, alice));

        // The broker's admin login, with its right password and any account's certificate:
        // over TLS it is refused.
        QFile admin_password(server.data_dir() + "/broker/admin.password");
        QVERIFY(admin_password.open(QIODevice::ReadOnly));
        MqttLogin admin = alice.login();
        admin.username = "tandrel-admin";
        admin.password = QString::fromUtf8(admin_password.readAll());
        QCOMPARE(connack(alice_id, admin), 5);
        QCOMPARE(connack("tandrel-server-admin", admin), 5);
        QVERIFY(still_connected(*victim, alice));
    }

    // A reset renews the account's MQTT password: connections made with the old one are closed,
    // and bundles handed out before no longer open the broker or the device calls.
    void password_reset_revokes_every_older_bundle() {
        Account carol;
        QVERIFY(make(carol, "carol@example.com"));
        const QString id = register_device(carol);
        auto probe = connected(carol, id);
        QVERIFY(probe);

        QVERIFY(reset_password(carol, "carol's new password"));
        QVERIFY(probe->wait_dropped());
        QVERIFY(probe->wait_refused()); // the library's own reconnection, with the old login
        QCOMPARE(probe->last_connack(), 5);
        QCOMPARE(connack(id, carol.login()), 5);
        QCOMPARE(server.post("/get_devices", json_body(device_login(carol))).status, 401);

        // A sign-in hands out the new password, which opens both again.
        const auto signed_in = server.post(
            "/sign_in", json_body({{"email", carol.email}, {"password", "carol's new password"}}));
        QCOMPARE(signed_in.status, 200);
        QVERIFY(signed_in.json()["password"] != carol.bundle["password"]);
        carol.bundle = signed_in.json();
        QVERIFY(write_pems(carol));
        QCOMPARE(server.post("/get_devices", json_body(device_login(carol))).status, 200);
        auto again = connected(carol, id);
        QVERIFY(again);
        QVERIFY(still_connected(*again, carol));
    }

    // A removed device is disconnected and refused from then on; the account's other devices
    // stay connected.
    void removed_device_is_disconnected_and_refused() {
        Account dana;
        QVERIFY(make(dana, "dana@example.com"));
        const QString kept_id = register_device(dana);
        const QString removed_id = register_device(dana);
        auto kept = connected(dana, kept_id);
        auto removed = connected(dana, removed_id);
        QVERIFY(kept && removed);

        QJsonObject request = device_login(dana);
        request["device_id"] = removed_id;
        QCOMPARE(server.post("/remove_device", json_body(request)).status, 200);
        QVERIFY(removed->wait_dropped());
        QVERIFY(removed->wait_refused());
        QCOMPARE(connack(removed_id, dana.login()), 5);
        QVERIFY(still_connected(*kept, dana));
    }

    // Packets up to the limit pass, so any clipboard text of 1 MiB does; a larger one closes
    // the sender's connection and is not kept.
    void packets_beyond_the_limit_are_refused() {
        auto sender = new_device(alice);
        auto reader = new_device(alice);
        QVERIFY(sender && reader);
        QCOMPARE(reader->subscribe(topic_of(alice)), 0);
        const QByteArray largest_text = escaped_clipboard(1024 * 1024);
        QVERIFY(largest_text.size() < MAX_PACKET - 1024);
        QVERIFY(sender->publish(topic_of(alice), largest_text, true));
        QVERIFY(!reader->wait_for(largest_text, 60000).isEmpty());

        const QByteArray too_large(MAX_PACKET, 'x');
        QVERIFY(!sender->publish(topic_of(alice), too_large, true));
        QVERIFY(sender->was_dropped());
        // The retained message is still the one before.
        auto late = new_device(alice);
        QVERIFY(late);
        QCOMPARE(late->subscribe(topic_of(alice)), 0);
        QVERIFY(!late->wait_for(largest_text, 60000).isEmpty());
    }

    // Strangers without an account cannot fill the broker: past a few connections that have not
    // logged in, or past a few new ones in a second, an address's next connections are closed at
    // once, and a connection that sends nothing is closed at the login deadline; devices still
    // connect meanwhile.
    void the_front_holds_off_connections_that_do_not_log_in_data() {
        QTest::addColumn<QStringList>("limits");
        QTest::addColumn<int>("cap");
        QTest::newRow("within the deadline")
            << QStringList{"--broker-pending-per-address", "4", "--broker-connection-rate", "100"}
            << 4;
        QTest::newRow("in a second")
            << QStringList{"--broker-pending-per-address", "100", "--broker-connection-rate", "3"}
            << 3;
    }

    void the_front_holds_off_connections_that_do_not_log_in() {
        QFETCH(QStringList, limits);
        QFETCH(int, cap);
        ServerFixture guarded;
        // Long enough that the checks before it (about a second) end well before it on a loaded
        // machine.
        QVERIFY2(guarded.start(QStringList{"--broker-login-deadline", "8"} + limits),
                 qPrintable(guarded.error()));
        Account eve;
        QString why;
        eve.email = "eve@example.com";
        eve.bundle = guarded.sign_up(eve.email, "account password", &why);
        QVERIFY2(!eve.bundle.isEmpty(), qPrintable(why));
        QVERIFY(write_pems(eve));
        QJsonObject request{{"email", eve.email}, {"username", eve.username()},
                            {"password", eve.bundle["password"]}, {"operating_system", "linux"}};
        const QString device =
            guarded.post("/register_device", json_body(request)).json()["device_id"].toString();
        QVERIFY(!device.isEmpty());

        // The cap and three more from the same address, opened back to back: the kernel may
        // take them all before the front sees any, and the front's threads then count them in no
        // set order, so which of them it keeps is its own affair and only how many is checked.
        // Its counts are sliding estimates that may come out one high or one low at the edge of
        // a counting window, so one each way is let through.
        std::vector<std::unique_ptr<IdleConnection>> opened;
        for (int i = 0; i < cap + 3; ++i)
            opened.push_back(std::make_unique<IdleConnection>("127.0.0.2", guarded.broker_port()));
        // Those beyond the cap are closed at once; the others wait, sending nothing.
        const QDeadlineTimer settled(1000);
        std::vector<std::unique_ptr<IdleConnection>> held;
        for (auto& c : opened) {
            if (c->connected() && !c->closed_within(int(settled.remainingTime())))
                held.push_back(std::move(c));
        }
        opened.clear();
        QVERIFY2(int(held.size()) >= cap - 1 && int(held.size()) <= cap + 1,
                 qPrintable(QString::number(held.size())));
        for (auto& c : held)
            QVERIFY(!c->closed_within(100));
        // Another address has a cap of its own, and a device logs in and is served.
        IdleConnection other("127.0.0.3", guarded.broker_port());
        QVERIFY(other.connected());
        QVERIFY(!other.closed_within(100));
        MqttProbe probe(device);
        QCOMPARE(probe.connect("127.0.0.1", guarded.broker_port(), eve.login()), 0);
        const QString topic = QString(template_).replace("{username}", eve.username());
        QCOMPARE(probe.subscribe(topic), 0);
        QVERIFY(probe.publish(topic, "through the front"));
        QVERIFY(!probe.wait_for("through the front").isEmpty());

        // At the deadline every connection that sent nothing is closed; the device stays.
        for (auto& c : held)
            QVERIFY(c->closed_within(20000));
        QVERIFY(other.closed_within(20000));
        QVERIFY(probe.publish(topic, "still there"));
        QVERIFY(!probe.wait_for("still there").isEmpty());
        QVERIFY(!probe.was_dropped());
        probe.disconnect();
        QVERIFY(guarded.stop());
    }

    // TLS 1.2 only with forward-secret AEAD suites (TLS 1.3 has no others).
    void broker_tls_takes_only_forward_secret_aead_suites() {
        const QString openssl = QStandardPaths::findExecutable("openssl");
        if (openssl.isEmpty())
            QSKIP("openssl is not installed");
        const MqttLogin login = alice.login();
        const auto handshake = [&](const QString& cipher, QString* out) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(openssl, {"s_client", "-connect",
                              QStringLiteral("127.0.0.1:%1").arg(server.broker_port()), "-tls1_2",
                              "-cipher", cipher, "-CAfile", login.ca_file, "-cert",
                              login.cert_file, "-key", login.key_file});
            p.closeWriteChannel();
            if (!p.waitForFinished(30000)) {
                p.kill();
                p.waitForFinished();
            }
            *out = QString::fromUtf8(p.readAll());
            return out->contains("Cipher is " + cipher);
        };
        QString out;
        for (const char* refused : {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384",
                                    "AES128-GCM-SHA256", "AES256-SHA"})
            QVERIFY2(!handshake(refused, &out), qPrintable(refused + (": " + out)));
        for (const char* taken : {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"})
            QVERIFY2(handshake(taken, &out), qPrintable(taken + (": " + out)));
    }
};

QTEST_GUILESS_MAIN(TestServerBroker)
#include "test_server_broker.moc"
