// The file handshake between two devices without a window: each device's exchange hears the
// broker through a message router, as the window wires them, and the relay's part (the upload
// accepted, the download saved) is told to the exchanges by the test.
#include <memory>

#include <QFile>
#include <QSet>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

#include "core/config_manager.h"
#include "core/json_text.h"
#include "net/mqtt_client.h"
#include "support/mosquitto_broker.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "sync/message_router.h"
#include "transfer/file_exchange.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

constexpr int DEADLINE_MS = 15000;
const QString TOPIC = QStringLiteral("u/alice/clip");

std::string base64_of_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toBase64().toStdString() : std::string();
}

// One device: its broker client, its exchange, and a log of what the exchange told, in order.
struct Device {
    Device(const QString& id, const MqttCreds& creds, const MosquittoBroker& broker,
           const ServiceEndpoint& service)
        : id(id), client(creds, id, BrokerAddress{broker.host(), broker.port()}), queue(service),
          router(handlers()) {
        exchange.set_session(
            {[this] { return &client; }, [this] { return this->id; }, [] { return TOPIC; }});
        exchange.set_token_queue(&queue);
        exchange.ack_timeout_ms = 60000;
        QObject::connect(&client, &MQTTClient::connected, &client,
                         [this] { client.subscribe(TOPIC); });
        QObject::connect(
            &client, &MQTTClient::message_received_on, &client,
            [this](const QString& topic, const QString& payload) {
                router.route(Addressing{TOPIC, std::nullopt, this->id}, topic, payload);
            });
        QObject::connect(&exchange, &FileExchange::send_failed, &exchange,
                         [this](const QString& name, const QString&) { told << "failed " + name; });
        QObject::connect(&exchange, &FileExchange::upload_starting, &exchange,
                         [this](const QString& fid) { uploads << fid; });
        QObject::connect(&exchange, &FileExchange::send_batch_ended, &exchange,
                         [this](int sent) { told << QStringLiteral("sent %1").arg(sent); });
        QObject::connect(&exchange, &FileExchange::receive_waiting, &exchange,
                         [this](const QString& fid) { waiting << fid; });
        QObject::connect(&exchange, &FileExchange::receive_batch_ended, &exchange,
                         [this](int got) { told << QStringLiteral("received %1").arg(got); });
        client.sig_connect();
    }
    ~Device() { client.sig_disconnect(); }

    MessageHandlers handlers() {
        MessageHandlers h;
        h.file_request = [this](const SyncMessage& m) { exchange.on_request(m); };
        h.file_ack = [this](const SyncMessage& m) { exchange.on_ack(m); };
        h.file_ready = [this](const SyncMessage& m) {
            readies << m.file_id.value_or(QString());
            exchange.on_ready(m);
        };
        h.clipboard = [this](const SyncMessage& m) { heard << m.text_or_empty(); };
        return h;
    }

    QString id;
    MQTTClient client;
    FileTokenQueue queue;
    FileExchange exchange;
    MessageRouter router;
    QStringList told;
    QStringList uploads;
    QStringList waiting;
    QStringList readies;
    QStringList heard; // clipboard probes
};

} // namespace

class TestFileExchange : public QObject {
    Q_OBJECT

    TestPki pki;
    std::unique_ptr<TempHome> home;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<StubHttpsServer> service;
    std::optional<MqttCreds> creds;

    std::unique_ptr<Device> device(const QString& id) {
        return std::make_unique<Device>(id, *creds, *broker,
                                        ServiceEndpoint{service->base_url(), service->ca_bundle()});
    }

    // Both devices hear the topic: the broker does not tell when a subscription is in place,
    // so each publishes probes until the other has heard one.
    static bool hear_each_other(Device& a, Device& b) {
        for (Device* from : {&a, &b}) {
            Device* to = from == &a ? &b : &a;
            QDeadlineTimer deadline(DEADLINE_MS);
            bool heard = false;
            while (!heard && !deadline.hasExpired()) {
                if (from->client.is_connected())
                    from->client.publish(TOPIC, clipboard_message(from->id, "probe"), false);
                heard = QTest::qWaitFor([&] { return !to->heard.isEmpty(); }, 500);
            }
            if (!heard)
                return false;
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase() {
        if (!MosquittoBroker::available())
            QSKIP("mosquitto is not installed");
        if (!secret_service_available())
            QSKIP("no Secret Service in this session (scripts/test starts one)");
        QVERIFY(pki.ok());
        home = std::make_unique<TempHome>();
        broker = std::make_unique<MosquittoBroker>(pki);
        QVERIFY2(broker->ok(), qPrintable(broker->error()));
        service = std::make_unique<StubHttpsServer>(pki);
        QVERIFY(service->ok());
        // The token call authenticates with the stored broker login, as a signed-in device's.
        const TestPki::Client cert = pki.make_client(QStringLiteral("alice"));
        Json bundle = Json::object();
        bundle["username"] = broker->username().toStdString();
        bundle["password"] = broker->password().toStdString();
        bundle["ca"] = base64_of_file(pki.ca_cert());
        bundle["cert"] = base64_of_file(cert.cert);
        bundle["key"] = base64_of_file(cert.key);
        ConfigManager store;
        store.save_user(QStringLiteral("alice@example.com"), broker->username());
        store.save_ssl_creds(bundle);
        creds = store.get_mqtt_creds();
        QVERIFY(creds);
    }

    void init() {
        service->clear_routes();
        service->reply("POST", "/file_transfer/create", 200, R"({"token": "tk"})");
    }

    // Two files from A to B: each request is answered, each upload starts on its answer, each
    // file_ready reaches B, and each side counts its batch to the end once.
    void a_batch_goes_both_ways() {
        auto a = device(QStringLiteral("dev-a"));
        auto b = device(QStringLiteral("dev-b"));
        QVERIFY(hear_each_other(*a, *b));

        const TokenRequest batch = a->exchange.start_batch(2, b->id, TOPIC);
        a->exchange.request_file(batch, QStringLiteral("/tmp/one.txt"));
        a->exchange.request_file(batch, QStringLiteral("/tmp/two.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(a->uploads.size(), 2, DEADLINE_MS);
        QCOMPARE(b->waiting.size(), 2);
        QCOMPARE(b->exchange.recv_batch_total, 2);
        QCOMPARE(QSet<QString>(b->waiting.cbegin(), b->waiting.cend()),
                 QSet<QString>(a->uploads.cbegin(), a->uploads.cend()));

        for (const QString& fid : a->uploads)
            a->exchange.on_upload_finished(fid);
        QCOMPARE(a->told, QStringList{"sent 2"});
        QTRY_COMPARE_WITH_TIMEOUT(b->readies.size(), 2, DEADLINE_MS);
        QVERIFY(b->exchange.pending_recvs.isEmpty());
        b->exchange.end_receive(true);
        QCOMPARE(b->told, QStringList{});
        b->exchange.end_receive(true);
        QCOMPARE(b->told, QStringList{"received 2"});
        QCOMPARE(a->exchange.send_batch_total, 0);
        QCOMPARE(b->exchange.recv_batch_total, 0);
    }

    // The connection goes while A has a batch uploading and a newer one nobody answers, and B
    // waits for uploads: the unanswered file ends the newer batch, the uploads go on and end
    // unseen with their replaced batch, and B's waiting receives end as not received.
    void a_lost_connection_ends_what_needed_it() {
        auto a = device(QStringLiteral("dev-a"));
        auto b = device(QStringLiteral("dev-b"));
        QVERIFY(hear_each_other(*a, *b));

        const TokenRequest first = a->exchange.start_batch(2, b->id, TOPIC);
        a->exchange.request_file(first, QStringLiteral("/tmp/one.txt"));
        a->exchange.request_file(first, QStringLiteral("/tmp/two.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(a->uploads.size(), 2, DEADLINE_MS);
        const TokenRequest second = a->exchange.start_batch(1, QStringLiteral("dev-gone"), TOPIC);
        a->exchange.request_file(second, QStringLiteral("/tmp/three.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(a->exchange.pending_sends.size(), 3, DEADLINE_MS);

        a->exchange.end_transfers_of_lost_connection();
        QCOMPARE(a->told, QStringList{"sent 0"});
        QCOMPARE(a->exchange.send_unfinished.size(), 2);
        for (const QString& fid : a->uploads)
            a->exchange.on_upload_finished(fid);
        QCOMPARE(a->told, QStringList{"sent 0"});
        QVERIFY(a->exchange.send_unfinished.isEmpty());

        b->exchange.end_transfers_of_lost_connection();
        QCOMPARE(b->told, QStringList{"received 0"});
        QVERIFY(b->exchange.pending_recvs.isEmpty());
        QCOMPARE(b->exchange.recv_batch_total, 0);
    }

    // A token the service refuses: the failure is told before the batch's end, which counts
    // the file as not sent; the files before it stay requested.
    void a_refused_token_is_told_before_the_batch_ends() {
        auto a = device(QStringLiteral("dev-a"));
        int calls = 0;
        service->on("POST", "/file_transfer/create",
                    [&calls](const httplib::Request&, httplib::Response& res) {
                        ++calls;
                        res.status = calls == 1 ? 200 : 500;
                        res.set_content(calls == 1 ? R"({"token": "tk"})" : "{}",
                                        "application/json");
                    });
        QTRY_VERIFY_WITH_TIMEOUT(a->client.is_connected(), DEADLINE_MS);
        const TokenRequest batch = a->exchange.start_batch(2, QStringLiteral("dev-b"), TOPIC);
        a->exchange.request_file(batch, QStringLiteral("/tmp/first.txt"));
        a->exchange.request_file(batch, QStringLiteral("/tmp/second.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(a->told.size(), 1, DEADLINE_MS);
        QCOMPARE(a->told, QStringList{"failed second.txt"});
        QCOMPARE(a->exchange.pending_sends.size(), 1);
        QCOMPARE(a->exchange.send_batch_failed, 1);
        // The first file's answer never comes; its timeout ends the batch.
        a->exchange.on_ack_timeout(a->exchange.pending_sends.keys().first());
        QCOMPARE(a->told, (QStringList{"failed second.txt", "failed first.txt", "sent 0"}));
    }
};

QTEST_GUILESS_MAIN(TestFileExchange)
#include "test_file_exchange.moc"
