// MQTTClient against a real mosquitto broker with TLS, a required client certificate and a
// password file, started by the test on a free loopback port.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "core/errors.h"
#include "net/mqtt_client.h"
#include "support/mosquitto_broker.h"
#include "support/silent_listener.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"

using namespace tandrel;
using tandrel::test::MosquittoBroker;
using tandrel::test::TestPki;

namespace {

// Reconnection waits grow up to 60 s; a broker that comes back within a second or two is
// reached well inside this.
constexpr int RECONNECT_WAIT_MS = 30000;
constexpr int WAIT_MS = 10000;
const QString TOPIC = QStringLiteral("u/alice/clip");

struct Spies {
    explicit Spies(MQTTClient& c)
        : connected(&c, &MQTTClient::connected), disconnected(&c, &MQTTClient::disconnected),
          messages(&c, &MQTTClient::message_received), failed(&c, &MQTTClient::connect_failed) {}
    QSignalSpy connected;
    QSignalSpy disconnected;
    QSignalSpy messages;
    QSignalSpy failed;

    QStringList texts() const {
        QStringList out;
        for (const auto& args : messages)
            out << args.at(0).toString();
        return out;
    }
};

// Ends the test run with a clear message when the guarded call has not returned within the
// limit: a call that hangs cannot fail a check of its own.
class ReturnsWithin {
public:
    ReturnsWithin(const char* what, std::chrono::milliseconds limit)
        : watchdog_([this, what, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; }))
                  qFatal("%s did not return within %lld ms", what,
                         static_cast<long long>(limit.count()));
          }) {}
    ~ReturnsWithin() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watchdog_.join();
    }
    ReturnsWithin(const ReturnsWithin&) = delete;
    ReturnsWithin& operator=(const ReturnsWithin&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watchdog_;
};

// Stopping or releasing a client returns at once; this much slack keeps a loaded machine
// from failing the check.
constexpr std::chrono::seconds STOP_LIMIT{3};

bool run(const QString& program, const QStringList& args, const QString& dir = {}) {
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

} // namespace

class TestMqttClient : public QObject {
    Q_OBJECT

    std::unique_ptr<TestPki> pki;
    TestPki::Client device;
    TestPki::Client other_device;

    MqttCreds creds(const MosquittoBroker& broker) const {
        return {broker.username(), broker.password(), pki->ca_cert(), device.cert, device.key};
    }
    std::unique_ptr<MQTTClient> make_client(const MosquittoBroker& broker,
                                            const QString& id = QStringLiteral("dev-a")) {
        return std::make_unique<MQTTClient>(creds(broker), id,
                                            BrokerAddress{broker.host(), broker.port()});
    }
    std::unique_ptr<MQTTClient> connected_client(const MosquittoBroker& broker, const QString& id,
                                                 Spies*& spies_out) {
        auto client = make_client(broker, id);
        spies_out = new Spies(*client);
        client->sig_connect();
        if (!spies_out->connected.wait(WAIT_MS))
            qWarning("no connection: %s", qPrintable(broker.log()));
        return client;
    }
    // Publishes raw bytes with the mosquitto_pub command, beside the client under test.
    bool raw_publish(const MosquittoBroker& broker, const QByteArray& payload) {
        QTemporaryDir dir;
        QFile f(dir.filePath("payload"));
        if (!f.open(QIODevice::WriteOnly) || f.write(payload) != payload.size())
            return false;
        f.close();
        return run("mosquitto_pub",
                   {"-h", broker.host(), "-p", QString::number(broker.port()), "--cafile",
                    pki->ca_cert(), "--cert", other_device.cert, "--key", other_device.key, "-u",
                    broker.username(), "-P", broker.password(), "-i", "raw-publisher", "-q", "1",
                    "-t", TOPIC, "-f", f.fileName()});
    }

private Q_SLOTS:
    void initTestCase() {
        if (!MosquittoBroker::available())
            QSKIP("mosquitto is not installed");
        pki = std::make_unique<TestPki>();
        QVERIFY(pki->ok());
        device = pki->make_client("alice@example.com");
        other_device = pki->make_client("alice@example.com");
        QVERIFY(!device.cert.isEmpty() && !other_device.cert.isEmpty());
    }

    // --- construction ---

    void missing_credential_is_named_data() {
        QTest::addColumn<QStringList>("cleared");
        QTest::addColumn<QString>("named");
        QTest::newRow("ca_path") << QStringList{"ca_path"} << "ca_path";
        QTest::newRow("cert_path") << QStringList{"cert_path"} << "cert_path";
        QTest::newRow("key_path") << QStringList{"key_path"} << "key_path";
        QTest::newRow("username") << QStringList{"username"} << "username";
        QTest::newRow("password") << QStringList{"password"} << "password";
        QTest::newRow("first in order wins") << QStringList{"password", "key_path", "cert_path"}
                                             << "cert_path";
    }
    void missing_credential_is_named() {
        QFETCH(QStringList, cleared);
        QFETCH(QString, named);
        MqttCreds c{"alice", "s3cret", pki->ca_cert(), device.cert, device.key};
        for (const QString& field : cleared) {
            QString* f = field == "ca_path"     ? &c.ca_path
                         : field == "cert_path" ? &c.cert_path
                         : field == "key_path"  ? &c.key_path
                         : field == "username"  ? &c.username
                                                : &c.password;
            f->clear();
        }
        try {
            MQTTClient client(c, "dev-a", BrokerAddress{"127.0.0.1", 1883});
            QFAIL("constructed without a credential");
        } catch (const Error& e) {
            QCOMPARE(e.message(), "Missing MQTT config key: " + named);
        }
    }

    // The remote configuration's broker: a port outside 1..65535 is refused, never wrapped.
    void broker_from_config_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<int>("port"); // 0: refused
        QTest::newRow("usual") << QByteArray(R"({"mqtt_broker": "h", "mqtt_port": 8883})") << 8883;
        QTest::newRow("highest") << QByteArray(R"({"mqtt_broker": "h", "mqtt_port": 65535})") << 65535;
        QTest::newRow("zero") << QByteArray(R"({"mqtt_broker": "h", "mqtt_port": 0})") << 0;
        QTest::newRow("negative") << QByteArray(R"({"mqtt_broker": "h", "mqtt_port": -1883})") << 0;
        QTest::newRow("past 65535") << QByteArray(R"({"mqtt_broker": "h", "mqtt_port": 65536})") << 0;
        QTest::newRow("wraps to 1883 as int")
            << QByteArray(R"({"mqtt_broker": "h", "mqtt_port": 4294969179})") << 0;
        QTest::newRow("beyond int64")
            << QByteArray(R"({"mqtt_broker": "h", "mqtt_port": 18446744073709551615})") << 0;
        QTest::newRow("text") << QByteArray(R"({"mqtt_broker": "h", "mqtt_port": "8883"})") << 0;
        QTest::newRow("no broker") << QByteArray(R"({"mqtt_port": 8883})") << 0;
    }
    void broker_from_config() {
        QFETCH(QByteArray, config);
        QFETCH(int, port);
        const Json parsed = parse_json(config.toStdString());
        try {
            const BrokerAddress address = MQTTClient::broker_from_config(parsed);
            QCOMPARE(address.port, port);
            QCOMPARE(address.host, QStringLiteral("h"));
        } catch (const Error&) {
            QCOMPARE(port, 0);
        }
    }

    // A file that cannot serve the TLS handshake fails construction, never at connection time.
    void unusable_tls_files_fail_construction_data() {
        QTest::addColumn<QString>("which");
        QTest::newRow("CA file missing") << "ca-missing";
        QTest::newRow("CA file not PEM") << "ca-garbage";
        QTest::newRow("certificate missing") << "cert-missing";
        QTest::newRow("key not PEM") << "key-garbage";
        QTest::newRow("key of another certificate") << "key-mismatch";
        QTest::newRow("key with a pass phrase") << "key-encrypted";
    }
    void unusable_tls_files_fail_construction() {
        QFETCH(QString, which);
        QTemporaryDir dir;
        const QString garbage = dir.filePath("garbage.pem");
        QFile g(garbage);
        QVERIFY(g.open(QIODevice::WriteOnly));
        g.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
        g.close();
        const QString encrypted = dir.filePath("encrypted.key");
        QVERIFY(run("openssl", {"pkey", "-in", device.key, "-aes256", "-passout", "pass:x",
                                "-out", encrypted}));

        MqttCreds c{"alice", "s3cret", pki->ca_cert(), device.cert, device.key};
        if (which == "ca-missing")
            c.ca_path = dir.filePath("nope.crt");
        else if (which == "ca-garbage")
            c.ca_path = garbage;
        else if (which == "cert-missing")
            c.cert_path = dir.filePath("nope.crt");
        else if (which == "key-garbage")
            c.key_path = garbage;
        else if (which == "key-mismatch")
            c.key_path = other_device.key;
        else if (which == "key-encrypted")
            c.key_path = encrypted; // must fail, not prompt for the pass phrase
        QVERIFY_THROWS_EXCEPTION(Error, MQTTClient(c, "dev-a", BrokerAddress{"127.0.0.1", 1883}));
    }

    void no_remote_configuration_fails_construction() {
        test::TempHome home;
        const ServiceEndpoint nowhere{"https://127.0.0.1:" + std::to_string(test::free_port()),
                                      pki->ca_cert().toStdString()};
        MqttCreds c{"alice", "s3cret", pki->ca_cert(), device.cert, device.key};
        QVERIFY_THROWS_EXCEPTION(Error, MQTTClient(c, "dev-a", nowhere));
    }

    // The broker's address comes from the service's remote configuration.
    void broker_address_from_remote_configuration() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        test::TempHome home;
        test::StubHttpsServer service(*pki);
        QVERIFY(service.ok());
        const ServiceEndpoint endpoint{service.base_url(), service.ca_bundle()};

        service.reply("GET", "/get_config", 200, R"({"mqtt_broker": "localhost"})");
        QVERIFY_THROWS_EXCEPTION(Error, MQTTClient(creds(broker), "dev-a", endpoint));
        service.reply("GET", "/get_config", 200, R"({"mqtt_port": 8883})");
        QVERIFY_THROWS_EXCEPTION(Error, MQTTClient(creds(broker), "dev-a", endpoint));

        service.reply("GET", "/get_config", 200,
                      R"({"max_file_size": 1000, "topic_template": "u/{username}/clip", )"
                      R"("mqtt_broker": "localhost", "mqtt_port": )" +
                          std::to_string(broker.port()) + "}");
        MQTTClient client(creds(broker), "dev-a", endpoint);
        QCOMPARE(client.MQTT_BROKER, QString("localhost"));
        QCOMPARE(client.MQTT_PORT, int(broker.port()));
        Spies spies(client);
        client.sig_connect();
        QVERIFY2(spies.connected.wait(WAIT_MS), qPrintable(broker.log()));
    }

    // --- the connection ---

    void publish_subscribe_round_trip() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        auto client = make_client(broker);
        Spies spies(*client);
        QVERIFY(!client->is_connected());
        client->sig_connect(); // returns at once; the outcome comes as signals
        QVERIFY2(spies.connected.wait(WAIT_MS), qPrintable(broker.log()));
        QVERIFY(client->is_connected());
        // Client identifier = device ID, MQTT 3.1.1 (p2), clean session (c1), keep-alive 5 s.
        QVERIFY2(broker.log().contains("as dev-a (p2, c1, k5, u'alice')"), qPrintable(broker.log()));

        client->subscribe(TOPIC);
        const QString text = QString::fromUtf8("héllo 😀 \"quoted\"\nline");
        client->publish(TOPIC, text, false);
        QVERIFY(spies.messages.wait(WAIT_MS));
        QCOMPARE(spies.texts(), QStringList{text});

        client->unsubscribe(TOPIC);
        client->subscribe("u/alice/other");
        client->publish(TOPIC, "not delivered", false);
        client->publish("u/alice/other", "delivered", false);
        QTRY_COMPARE_WITH_TIMEOUT(spies.messages.count(), 2, WAIT_MS);
        QCOMPARE(spies.texts().last(), QString("delivered"));
        QCOMPARE(spies.disconnected.count(), 0);
        QCOMPARE(spies.failed.count(), 0);
    }

    // Leaving a topic in the middle of a burst: what the broker had already sent before it saw
    // the unsubscribe is not handed on, and a later subscribe hears the topic again.
    void nothing_heard_after_unsubscribe() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        Spies* spies = nullptr;
        auto client = connected_client(broker, "dev-a", spies);
        std::unique_ptr<Spies> owner(spies);
        client->subscribe(TOPIC);
        client->publish(TOPIC, "ready", false);
        QVERIFY(spies->messages.wait(WAIT_MS));

        QStringList after_leaving;
        bool left = false;
        connect(client.get(), &MQTTClient::message_received, this, [&](const QString& text) {
            if (left)
                after_leaving << text;
            else if (text.startsWith("burst")) {
                client->unsubscribe(TOPIC);
                left = true;
            }
        });
        // All sent before the first comes back, so most are queued behind it.
        for (int i = 0; i < 200; ++i)
            client->publish(TOPIC, QStringLiteral("burst %1").arg(i), false);
        QTRY_VERIFY_WITH_TIMEOUT(left, WAIT_MS);
        client->subscribe("u/alice/other");
        client->publish("u/alice/other", "marker", false);
        QTRY_VERIFY_WITH_TIMEOUT(spies->texts().contains("marker"), WAIT_MS);
        QCOMPARE(after_leaving, QStringList{"marker"});

        client->subscribe(TOPIC);
        client->publish(TOPIC, "back", false);
        QTRY_VERIFY_WITH_TIMEOUT(spies->texts().contains("back"), WAIT_MS);
    }

    // A device that subscribes gets the last retained message of the topic at once.
    void retained_message_at_subscribe() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        Spies* a_spies = nullptr;
        auto a = connected_client(broker, "dev-a", a_spies);
        std::unique_ptr<Spies> a_owner(a_spies);
        QVERIFY(a->is_connected());
        a->subscribe(TOPIC);
        a->publish(TOPIC, "first", true);
        a->publish(TOPIC, "last clip"); // retained by default
        QTRY_COMPARE_WITH_TIMEOUT(a_spies->messages.count(), 2, WAIT_MS);

        Spies* b_spies = nullptr;
        auto b = connected_client(broker, "dev-b", b_spies);
        std::unique_ptr<Spies> b_owner(b_spies);
        QVERIFY(b->is_connected());
        b->subscribe(TOPIC);
        QVERIFY(b_spies->messages.wait(WAIT_MS));
        QCOMPARE(b_spies->texts(), QStringList{"last clip"});
    }

    void invalid_utf8_payload_is_dropped() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        Spies* spies = nullptr;
        auto client = connected_client(broker, "dev-a", spies);
        std::unique_ptr<Spies> owner(spies);
        client->subscribe(TOPIC);
        client->publish(TOPIC, "ready", false);
        QVERIFY(spies->messages.wait(WAIT_MS)); // the subscription is in place

        QVERIFY(raw_publish(broker, QByteArray("bad \xff\xfe bytes")));
        QVERIFY(raw_publish(broker, QByteArray("\xed\xa0\x80 surrogate")));
        QVERIFY(raw_publish(broker, QByteArray("\xc0\xaf overlong")));
        QVERIFY(raw_publish(broker, QByteArray("cut \xe2\x82")));
        QVERIFY(raw_publish(broker, QByteArray("good \xe2\x82\xac")));
        QTRY_COMPARE_WITH_TIMEOUT(spies->messages.count(), 2, WAIT_MS);
        QCOMPARE(spies->texts(), QStringList({"ready", QString::fromUtf8("good €")}));
        QVERIFY(client->is_connected());
        QCOMPARE(spies->disconnected.count(), 0);
    }

    void wrong_password_is_refused() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        MqttCreds c = creds(broker);
        c.password = "wrong";
        MQTTClient client(c, "dev-a", BrokerAddress{broker.host(), broker.port()});
        Spies spies(client);
        client.sig_connect();
        QVERIFY(spies.failed.wait(WAIT_MS));
        QCOMPARE(spies.failed.first().at(0).toInt(), 5);
        QCOMPARE(MQTTClient::connect_failed_title(), QString("MQTT Error"));
        QCOMPARE(MQTTClient::connect_failed_text(5), QString("Connect failed (rc=5)"));
        QCOMPARE(spies.connected.count(), 0);
        QVERIFY(!client.is_connected());
        client.sig_disconnect();
        QCOMPARE(spies.connected.count(), 0);
        QCOMPARE(spies.disconnected.count(), 0); // no connection was ever up
        QCOMPARE(spies.failed.count(), 1);
    }

    // The broker goes away and comes back: one disconnected, then connected again by itself,
    // and the caller subscribes again on the new (clean) session.
    void broker_restart_reconnects() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        auto client = make_client(broker);
        Spies spies(*client);
        QObject context;
        connect(client.get(), &MQTTClient::connected, &context,
                [&client] { client->subscribe(TOPIC); });
        client->sig_connect();
        QVERIFY2(spies.connected.wait(WAIT_MS), qPrintable(broker.log()));

        broker.kill();
        QVERIFY(spies.disconnected.wait(WAIT_MS));
        QVERIFY(!client->is_connected());
        QVERIFY(broker.restart());
        QTRY_COMPARE_WITH_TIMEOUT(spies.connected.count(), 2, RECONNECT_WAIT_MS);
        QCOMPARE(spies.disconnected.count(), 1);
        QVERIFY(client->is_connected());

        client->publish(TOPIC, "after restart", false);
        QVERIFY(spies.messages.wait(WAIT_MS));
        QCOMPARE(spies.texts(), QStringList{"after restart"});
    }

    // A broker gone for minutes (long: runs only with TANDREL_SOAK=1, by scripts/soak). While
    // it is gone something else answers on its port and hangs up, so every attempt the client
    // makes is seen: the attempts thin out to one a minute instead of storming, and the
    // client is back within one wait once the broker is.
    void broker_down_for_minutes() {
        if (qEnvironmentVariable("TANDREL_SOAK") != QLatin1String("1"))
            QSKIP("a run of minutes: scripts/soak");
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        auto client = make_client(broker);
        Spies spies(*client);
        client->sig_connect();
        QVERIFY2(spies.connected.wait(WAIT_MS), qPrintable(broker.log()));

        broker.kill();
        QVERIFY(spies.disconnected.wait(WAIT_MS));
        QTcpServer stand_in;
        QVERIFY(stand_in.listen(QHostAddress(broker.host()), broker.port()));
        QList<qint64> attempts_ms;
        QElapsedTimer clock;
        clock.start();
        connect(&stand_in, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* s = stand_in.nextPendingConnection()) {
                attempts_ms << clock.elapsed();
                s->abort();
                s->deleteLater();
            }
        });
        QTest::qWait(150'000);
        stand_in.close();

        QStringList gaps;
        qint64 longest = 0;
        for (qsizetype i = 1; i < attempts_ms.size(); ++i) {
            const qint64 gap = attempts_ms[i] - attempts_ms[i - 1];
            gaps << QString::number(gap);
            longest = std::max(longest, gap);
        }
        const QByteArray seen = gaps.join(QStringLiteral(" ms, ")).toUtf8();
        qInfo("gaps between attempts: %s ms", seen.constData());
        // 1, 2, 4, 8, 16, 32, 60, 60 s: about nine attempts in two and a half minutes.
        QVERIFY2(attempts_ms.size() >= 6 && attempts_ms.size() <= 12, seen.constData());
        QVERIFY2(longest >= 50'000, seen.constData());
        QCOMPARE(spies.connected.count(), 1);

        QVERIFY(broker.restart());
        QTRY_COMPARE_WITH_TIMEOUT(spies.connected.count(), 2, 90'000);
        client->subscribe(TOPIC);
        client->publish(TOPIC, "after the outage", false);
        QTRY_VERIFY_WITH_TIMEOUT(spies.texts().contains("after the outage"), WAIT_MS);
    }

    // Broker down when sig_connect is called: nothing at first, then connected once it is up.
    void broker_down_at_start() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        broker.kill();
        auto client = make_client(broker);
        Spies spies(*client);
        client->sig_connect();
        QCoreApplication::processEvents();
        QCOMPARE(spies.connected.count(), 0);
        QCOMPARE(spies.disconnected.count(), 0);
        QVERIFY(broker.restart());
        QTRY_COMPARE_WITH_TIMEOUT(spies.connected.count(), 1, RECONNECT_WAIT_MS);
        QCOMPARE(spies.disconnected.count(), 0);
        QCOMPARE(spies.failed.count(), 0);
    }

    void sig_disconnect_ends_for_good() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        auto client = make_client(broker);
        Spies spies(*client);
        client->sig_connect();
        QVERIFY2(spies.connected.wait(WAIT_MS), qPrintable(broker.log()));

        client->sig_disconnect();
        QCOMPARE(spies.disconnected.count(), 1); // emitted before sig_disconnect returns
        QVERIFY(!client->is_connected());
        client->sig_disconnect(); // a second stop changes nothing
        client->sig_connect();    // a stopped client does not start again
        QTRY_VERIFY_WITH_TIMEOUT(broker.log().contains("Client dev-a disconnected."), WAIT_MS);

        // Let another client make a whole connection meanwhile: the stopped one stays quiet
        // and never shows up at the broker again.
        Spies* other_spies = nullptr;
        auto other = connected_client(broker, "dev-b", other_spies);
        std::unique_ptr<Spies> owner(other_spies);
        QVERIFY(other->is_connected());
        QCOMPARE(spies.connected.count(), 1);
        QCOMPARE(spies.disconnected.count(), 1);
        QCOMPARE(broker.log().count("as dev-a"), 1);
    }

    void sig_disconnect_without_connection_emits_nothing() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        broker.kill(); // nothing listens: every attempt fails and the client waits between them
        auto client = make_client(broker);
        Spies spies(*client);
        client->sig_connect();
        client->sig_disconnect();
        QCoreApplication::processEvents();
        QCOMPARE(spies.connected.count(), 0);
        QCOMPARE(spies.disconnected.count(), 0);

        MQTTClient never_started(creds(broker), "dev-c", BrokerAddress{broker.host(), broker.port()});
        Spies idle(never_started);
        never_started.sig_disconnect();
        QCOMPARE(idle.disconnected.count(), 0);
    }

    // A loss that is still queued when sig_disconnect runs yields one disconnected, not two.
    void queued_loss_and_stop_give_one_disconnected() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        auto client = make_client(broker);
        Spies spies(*client);
        client->sig_connect();
        QVERIFY2(spies.connected.wait(WAIT_MS), qPrintable(broker.log()));
        broker.kill(); // the network thread notices and posts the loss
        client->sig_disconnect();
        QCOMPARE(spies.disconnected.count(), 1);
        QCoreApplication::processEvents();
        QCOMPARE(spies.disconnected.count(), 1);
    }

    // Released in every state without hanging or touching freed memory (ASan watches).
    void destruction_in_every_state() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        { // connecting
            auto client = make_client(broker);
            client->sig_connect();
        }
        { // connected, with deliveries possibly still queued
            Spies* spies = nullptr;
            auto client = connected_client(broker, "dev-a", spies);
            std::unique_ptr<Spies> owner(spies);
            QVERIFY(client->is_connected());
            client->subscribe(TOPIC);
            for (int i = 0; i < 20; ++i)
                client->publish(TOPIC, QString::number(i), false);
            QVERIFY(spies->messages.wait(WAIT_MS));
            owner.reset();
            client.reset();
            QCoreApplication::processEvents();
        }
        { // reconnecting after a loss
            Spies* spies = nullptr;
            auto client = connected_client(broker, "dev-a", spies);
            std::unique_ptr<Spies> owner(spies);
            broker.kill();
            QVERIFY(spies->disconnected.wait(WAIT_MS));
            owner.reset();
            client.reset();
            QCoreApplication::processEvents();
        }
    }

    // An address that silently drops connection attempts (a firewall's DROP, a stale address):
    // the library's connect would wait about two minutes for the kernel to give up. Neither
    // sig_disconnect nor the destructor waits for it, and the attempt left behind ends quietly
    // once it gets through, touching neither client (ASan watches the released one).
    void stop_never_waits_for_a_hanging_connect() {
        test::SilentListener hole;
        QVERIFY2(hole.ok(), qPrintable(hole.error()));
        const BrokerAddress address{QStringLiteral("127.0.0.1"), hole.port()};
        const MqttCreds c{"alice", "s3cret", pki->ca_cert(), device.cert, device.key};

        MQTTClient stopped(c, "dev-a", address);
        Spies spies(stopped);
        stopped.sig_connect();
        QTRY_VERIFY_WITH_TIMEOUT(hole.pending_connects() == 1, WAIT_MS);
        {
            ReturnsWithin guard("sig_disconnect during a hanging connect", STOP_LIMIT);
            stopped.sig_disconnect();
        }

        auto released = std::make_unique<MQTTClient>(c, "dev-b", address);
        Spies released_spies(*released);
        released->sig_connect();
        QTRY_VERIFY_WITH_TIMEOUT(hole.pending_connects() == 2, WAIT_MS);
        {
            ReturnsWithin guard("destruction during a hanging connect", STOP_LIMIT);
            released.reset();
        }

        // The kernel sends the SYNs again 1, 3, 7, 15 and 31 s after the first.
        QVERIFY(hole.let_in_and_see_closed(2, 40000));
        QCoreApplication::processEvents();
        QCOMPARE(spies.connected.count(), 0);
        QCOMPARE(spies.disconnected.count(), 0);
        QCOMPARE(spies.failed.count(), 0);
    }

    // Two clients with one identifier (a home folder restored on a second machine, a cloned
    // VM) knock each other off the broker. A connection that the broker ends at once counts as
    // a failed attempt, so both wait longer and longer instead of reconnecting at once, many
    // times a second.
    void duplicate_client_id_backs_off() {
        MosquittoBroker broker(*pki);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));
        auto first = make_client(broker, "dev-twin");
        auto second = make_client(broker, "dev-twin");
        Spies first_spies(*first);
        Spies second_spies(*second);
        first->sig_connect();
        QVERIFY2(first_spies.connected.wait(WAIT_MS), qPrintable(broker.log()));
        second->sig_connect();

        // Waits of 1, 1, 2, 2 and 4 s lie between the connections that follow, so the seventh
        // comes after 10 s at the earliest; without back-off there are hundreds.
        const auto connections = [&] {
            return first_spies.connected.count() + second_spies.connected.count();
        };
        const QDeadlineTimer window(std::chrono::seconds(10));
        while (!window.hasExpired() && connections() <= 6)
            QTest::qWait(50);
        QVERIFY2(connections() <= 6,
                 qPrintable(QStringLiteral("%1 connections within 10 s").arg(connections())));
        QVERIFY(second_spies.connected.count() >= 1);
        QVERIFY(broker.log().contains("already connected, closing old connection"));
    }

    // The broker's certificate must carry the name the client connects to.
    void server_name_is_checked() {
        QTemporaryDir dir;
        const QString key = dir.filePath("wrong.key"), csr = dir.filePath("wrong.csr"),
                      crt = dir.filePath("wrong.crt"), ext = dir.filePath("wrong.ext");
        QFile e(ext);
        QVERIFY(e.open(QIODevice::WriteOnly));
        e.write("subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n");
        e.close();
        QVERIFY(run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                                "-subj", "/CN=elsewhere.example"}));
        QVERIFY(run("openssl", {"x509", "-req", "-in", csr, "-CA", pki->ca_cert(), "-CAkey",
                                pki->ca_key(), "-set_serial", "4242", "-days", "30", "-out", crt,
                                "-extfile", ext}));
        MosquittoBroker::Config config;
        config.server_cert = crt;
        config.server_key = key;
        MosquittoBroker broker(*pki, config);
        QVERIFY2(broker.ok(), qPrintable(broker.error()));

        auto client = make_client(broker);
        Spies spies(*client);
        client->sig_connect();
        // The client aborts the handshake (the broker logs the alert), and no connection is made.
        QTRY_VERIFY2_WITH_TIMEOUT(broker.log().contains("Client <unknown> disconnected"),
                                  qPrintable(broker.log()), WAIT_MS);
        QCoreApplication::processEvents();
        QCOMPARE(spies.connected.count(), 0);
        QVERIFY(!broker.log().contains("as dev-a"));
    }
};

QTEST_GUILESS_MAIN(TestMqttClient)
#include "test_mqtt_client.moc"
