// The broker that tandrel-server starts: the issued certificate with the account's login may
// use the account's own user topic and no other; the server starts the broker again after a
// crash and stops it with itself.

#include "mqtt_probe.h"
#include "support/server_fixture.h"
#include "support/test_pki.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>

using tandrel::test::MqttLogin;
using tandrel::test::MqttProbe;
using tandrel::test::ServerFixture;

namespace {

// An account's bundle written out as files, as the client stores it.
struct Account {
    QString email;
    QJsonObject bundle;
    QTemporaryDir dir;

    MqttLogin login() const {
        return {dir.filePath("ca.pem"), dir.filePath("cert.pem"), dir.filePath("key.pem"),
                bundle["username"].toString(), bundle["password"].toString()};
    }
    QString username() const { return bundle["username"].toString(); }
};

bool write_pems(Account& a) {
    for (const char* part : {"ca", "cert", "key"}) {
        QFile f(a.dir.filePath(QLatin1String(part) + ".pem"));
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(QByteArray::fromBase64(a.bundle[QLatin1String(part)].toString().toLatin1())) <= 0)
            return false;
    }
    return true;
}

bool process_alive(qint64 pid) { return pid > 0 && ::kill(pid_t(pid), 0) == 0; }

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

    bool make(Account& a, const QString& email) {
        QString why;
        a.email = email;
        a.bundle = server.sign_up(email, "account password", &why);
        if (a.bundle.isEmpty())
            qWarning("%s", qPrintable(why));
        return !a.bundle.isEmpty() && write_pems(a);
    }

    std::unique_ptr<MqttProbe> connected(const Account& a, const QString& client_id) {
        auto probe = std::make_unique<MqttProbe>(client_id);
        const int rc = probe->connect("localhost", server.broker_port(), a.login());
        if (rc != 0) {
            qWarning("connect of %s: %d", qPrintable(client_id), rc);
            return nullptr;
        }
        return probe;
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
        auto a1 = connected(alice, "alice-laptop");
        QVERIFY(a1);
        QCOMPARE(a1->subscribe(topic_of(alice)), 0);
        QVERIFY(a1->publish(topic_of(alice), "{\"type\": \"clipboard\", \"text\": \"one\"}", true));
        QVERIFY(!a1->wait_for("{\"type\": \"clipboard\", \"text\": \"one\"}").isEmpty());

        // Another device of the same account gets the retained message at its subscription.
        auto a2 = connected(alice, "alice-desktop");
        QVERIFY(a2);
        QCOMPARE(a2->subscribe(topic_of(alice)), 0);
        const auto got = a2->wait_for("{\"type\": \"clipboard\", \"text\": \"one\"}");
        QVERIFY(!got.isEmpty());
        QCOMPARE(got.last().topic, topic_of(alice));
    }

    void other_accounts_topic_is_refused() {
        auto a = connected(alice, "alice-phone");
        auto b = connected(bob, "bob-laptop");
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

    void bad_logins_are_refused() {
        MqttLogin wrong_password = alice.login();
        wrong_password.password = "not it";
        QCOMPARE(MqttProbe("x1").connect("localhost", server.broker_port(), wrong_password), 5);

        // Bob's certificate with Alice's name and Bob's password.
        MqttLogin mixed = bob.login();
        mixed.username = alice.username();
        QCOMPARE(MqttProbe("x2").connect("localhost", server.broker_port(), mixed), 5);

        MqttLogin no_cert = alice.login();
        no_cert.cert_file.clear();
        no_cert.key_file.clear();
        QVERIFY(MqttProbe("x3").connect("localhost", server.broker_port(), no_cert) != 0);

        tandrel::test::TestPki other_ca;
        QVERIFY(other_ca.ok());
        const auto foreign = other_ca.make_client(alice.username());
        MqttLogin foreign_cert = alice.login();
        foreign_cert.cert_file = foreign.cert;
        foreign_cert.key_file = foreign.key;
        QVERIFY(MqttProbe("x4").connect("localhost", server.broker_port(), foreign_cert) != 0);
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
        auto a = connected(alice, "alice-after-crash");
        QVERIFY(a);
        QCOMPARE(a->subscribe(topic_of(alice)), 0);
        QVERIFY(a->publish(topic_of(alice), "after crash"));
        QVERIFY(!a->wait_for("after crash").isEmpty());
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
        QVERIFY2(server.start(), qPrintable(server.error()));
        QVERIFY2(server.output().contains("made the broker logins of 2 account(s)"),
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
        auto a = connected(alice, "alice-after-restart");
        QVERIFY(a);
        QCOMPARE(a->subscribe(topic_of(alice)), 0);
    }
};

QTEST_GUILESS_MAIN(TestServerBroker)
#include "test_server_broker.moc"
