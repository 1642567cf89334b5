// The window's live clipboard sync against a real TLS broker: the connect button, the boxes of
// a failed connect, debounced publishing, the receive rules and the end of the echo.
//
// The window under test is device "dev-A". A second MQTT client, "dev-B", plays the account's
// other device: it publishes what a peer would and records every message on the user topic.
// Under the offscreen platform the clipboard is the test process's own.
#include <functional>
#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include "core/config_manager.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "gui/encryption_dialog.h"
#include "gui/main_page.h"
#include "gui/main_window.h"
#include "gui/sign_in_page.h"
#include "net/mqtt_client.h"
#include "sync/account_encryption.h"
#include "sync/clipboard_monitor.h"
#include "sync/sync_message.h"
#include "support/modal_answerer.h"
#include "support/mosquitto_broker.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "window_settle.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

const QString DEV_A = QStringLiteral("dev-A");
const QString DEV_B = QStringLiteral("dev-B");
const QString EMAIL = QStringLiteral("alice@example.org");
constexpr qint64 MAX_SIZE = 5242880;
// Generous: the machines are shared and the broker reconnects with growing delays.
constexpr int DEADLINE_MS = 30000;

std::string base64_of_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toBase64().toStdString() : std::string();
}

void set_clipboard(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// The other device of the account: a client of its own on the same broker, subscribed to the
// user topic after every connection, recording every payload that arrives there.
class Peer {
public:
    Peer(const MqttCreds& creds, const MosquittoBroker& broker, const QString& topic)
        : client(creds, DEV_B, BrokerAddress{broker.host(), broker.port()}), topic(topic) {
        QObject::connect(&client, &MQTTClient::connected, &client,
                         [this] { client.subscribe(this->topic); });
        QObject::connect(&client, &MQTTClient::message_received, &client,
                         [this](const QString& payload) { received << payload; });
        client.sig_connect();
    }
    ~Peer() { client.sig_disconnect(); }

    // Subscribed: a probe it publishes comes back to it.
    bool ready() {
        return retry_until([this](const QString& probe) { return received.contains(probe); });
    }

    // Publishes probes until pred(probe) holds: the way to learn that a subscription (its own
    // or another client's) is in place, since the broker does not tell.
    bool retry_until(const std::function<bool(const QString&)>& pred) {
        QDeadlineTimer deadline(DEADLINE_MS);
        while (!deadline.hasExpired()) {
            const QString probe = QStringLiteral("probe %1").arg(++probes);
            if (client.is_connected())
                client.publish(topic, probe, false);
            if (QTest::qWaitFor([&] { return pred(probe); }, 1000))
                return true;
        }
        return false;
    }

    // The index of the first occurrence of payload at or after from; -1 when none.
    qsizetype find(const QString& payload, qsizetype from = 0) const {
        return received.indexOf(payload, from);
    }
    // The clipboard texts that a device published since the mark, in order.
    QStringList clipboard_texts_from(const QString& device, qsizetype mark) const {
        QStringList out;
        for (qsizetype i = mark; i < received.size(); ++i) {
            const std::optional<SyncMessage> msg = read_sync_message(received.at(i));
            if (msg && msg->is(CLIPBOARD_TYPE) && msg->from == device)
                out << msg->text_or_empty();
        }
        return out;
    }

    MQTTClient client;
    QString topic;
    QStringList received;
    int probes = 0;
};

} // namespace

class TestMainWindowSync : public QObject {
    Q_OBJECT

private:
    TestPki pki;
    TestPki::Client client_cert;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<StubHttpsServer> stub;
    std::unique_ptr<TempHome> home;
    // The window of the receive-rule table, kept connected from row to row.
    std::unique_ptr<MainWindow> rules_window;
    std::unique_ptr<Peer> rules_peer;
    // Payloads that the window has finished handling, in order (see track()).
    QStringList handled;

    QString topic_template() const {
        return QStringLiteral("sync/%1/{username}")
            .arg(QString::fromLatin1(QTest::currentTestFunction()));
    }
    QString topic() const { return build_user_topic(topic_template(), broker->username()); }

    Json bundle(const QString& password) const {
        Json b = Json::object();
        b["ca"] = base64_of_file(pki.ca_cert());
        b["cert"] = base64_of_file(client_cert.cert);
        b["key"] = base64_of_file(client_cert.key);
        b["username"] = broker->username().toStdString();
        b["password"] = password.toStdString();
        return b;
    }

    MqttCreds peer_creds() const {
        return MqttCreds{broker->username(), broker->password(), pki.ca_cert(), client_cert.cert,
                         client_cert.key};
    }

    Json remote_config() const {
        Json c = Json::object();
        c["max_file_size"] = MAX_SIZE;
        c["topic_template"] = topic_template().toStdString();
        c["mqtt_broker"] = broker->host().toStdString();
        c["mqtt_port"] = broker->port();
        c["file_transfer_host"] = "127.0.0.1";
        c["file_transfer_port"] = 1;
        return c;
    }

    enum class Stored { Everything, NoCreds, NoDeviceId, WrongPassword };

    // A signed-in window of device dev-A, pointed at the stub service. The device ID is stored
    // before the window is built (it reads it then); the user is given to the window directly,
    // so the start-up restore stays on the sign-in page and connects nothing by itself.
    std::unique_ptr<MainWindow> make_window(Stored stored = Stored::Everything) {
        ConfigManager store;
        store.clear_all();
        if (stored != Stored::NoCreds)
            store.save_ssl_creds(bundle(stored == Stored::WrongPassword
                                            ? QStringLiteral("not the password")
                                            : broker->password()));
        if (stored != Stored::NoDeviceId)
            store.set_device_id(DEV_A);
        auto w = std::make_unique<MainWindow>(ServiceEndpoint{stub->base_url(), stub->ca_bundle()});
        test::settle(*w);
        store.save_user(EMAIL, broker->username());
        w->email = EMAIL;
        w->user = broker->username();
        return w;
    }

    // Records each payload once the window's own handler has run: the window's connection to
    // the client is made first and runs directly, this one is queued behind it.
    void track(MainWindow& w) {
        QVERIFY(w.mqtt);
        connect(
            w.mqtt, &MQTTClient::message_received, this,
            [this](const QString& payload) { handled << payload; }, Qt::QueuedConnection);
    }

    std::size_t config_fetches() const {
        std::size_t n = 0;
        for (const RecordedRequest& r : stub->requests())
            n += r.path == "/get_config" ? 1 : 0;
        return n;
    }

    static bool shows_connected(const MainWindow& w) {
        return w.main_page()->sync_label->text() == QStringLiteral("Syncing: ✅");
    }

    // Connects from the button and waits until the window reads the user topic.
    void connect_window(MainWindow& w, Peer& peer) {
        w.main_page()->btn_toggle->click();
        QVERIFY(test::settle(w));
        QVERIFY(w.mqtt);
        track(w);
        QTRY_VERIFY_WITH_TIMEOUT(shows_connected(w), DEADLINE_MS);
        QVERIFY(peer.retry_until([this](const QString& probe) { return handled.contains(probe); }));
    }

    // Waits until the window has published text as dev-A and has handled its own message.
    void wait_own_publication(Peer& peer, const QString& text, qsizetype mark) {
        const QString payload = clipboard_message(DEV_A, text);
        QTRY_VERIFY_WITH_TIMEOUT(peer.find(payload, mark) >= 0, DEADLINE_MS);
        QTRY_VERIFY_WITH_TIMEOUT(handled.contains(payload), DEADLINE_MS);
    }

    void drop_rules_window() {
        if (rules_window)
            rules_window->on_disconnect();
        rules_window.reset();
        rules_peer.reset();
    }

private Q_SLOTS:
    void initTestCase() {
        if (!secret_service_available())
            QSKIP("needs the Secret Service of the test session (scripts/test)");
        if (!MosquittoBroker::available())
            QSKIP("mosquitto is not installed");
        QVERIFY(pki.ok());
        client_cert = pki.make_client(QStringLiteral("alice"));
        broker = std::make_unique<MosquittoBroker>(pki);
        QVERIFY2(broker->ok(), qPrintable(broker->error()));
        stub = std::make_unique<StubHttpsServer>(pki);
        QVERIFY(stub->ok());
        home = std::make_unique<TempHome>();
    }

    void init() {
        if (QLatin1String(QTest::currentTestFunction()) != QLatin1String("receive_rules"))
            drop_rules_window();
        stub->clear_routes();
        // Sign-out, when a test leads there, removes the device; the service agrees.
        stub->reply("POST", "/remove_device", 200, "{}");
        stub->reply("GET", "/get_config", 200, write_json(remote_config()));
        handled.clear();
    }

    void cleanupTestCase() {
        drop_rules_window();
        if (home)
            ConfigManager().clear_all();
    }

    void connect_button_follows_the_connection() {
        auto w = make_window();
        Peer peer(peer_creds(), *broker, topic());
        QVERIFY(peer.ready());
        MainPage* page = w->main_page();
        QCOMPARE(page->btn_toggle->text(), QStringLiteral("Connect MQTT"));
        QCOMPARE(page->sync_label->text(), QStringLiteral("Syncing: ❌"));

        set_clipboard(QStringLiteral("text at connection"));
        connect_window(*w, peer);
        QCOMPARE(page->btn_toggle->text(), QStringLiteral("Disconnect"));
        QCOMPARE(page->sync_label->styleSheet(), QStringLiteral("color: green;"));
        QCOMPARE(page->current_clip_text->toPlainText(), QStringLiteral("text at connection"));
        QCOMPARE(w->TOPIC_TEMPLATE.value_or(QString()), topic_template());
        QCOMPARE(w->MAX_FILE_SIZE.value_or(-1), MAX_SIZE);
        QCOMPARE(w->user_topic(), topic());
        // The text present at the connection is not published.
        QVERIFY(peer.clipboard_texts_from(DEV_A, 0).isEmpty());

        const QPointer<ClipboardMonitor> first_monitor = w->monitor;
        QVERIFY(first_monitor);
        page->btn_toggle->click();
        QVERIFY(test::settle(*w));
        QVERIFY(!w->mqtt);
        QTRY_COMPARE(page->sync_label->text(), QStringLiteral("Syncing: ❌"));
        QCOMPARE(page->sync_label->styleSheet(), QStringLiteral("color: red;"));
        QCOMPARE(page->btn_toggle->text(), QStringLiteral("Connect"));

        // The next press connects with a new client and a new monitor; the earlier monitor goes.
        connect_window(*w, peer);
        QCOMPARE(page->btn_toggle->text(), QStringLiteral("Disconnect"));
        QTRY_VERIFY(first_monitor.isNull());
        QVERIFY(w->monitor);
        w->on_disconnect();
        QCOMPARE(page->btn_toggle->text(), QStringLiteral("Connect"));
    }

    // A broker that no longer takes the stored login (CONNACK 5: after a password reset on
    // another device) ends the session; every retry would be refused the same way.
    void refused_login_at_the_broker_ends_the_session() {
        auto w = make_window(Stored::WrongPassword);
        ModalAnswerer answers;
        answers.expect_message();
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        QVERIFY(answers.wait_done(DEADLINE_MS));
        // The store is wiped once the box is answered.
        QVERIFY(test::settle(*w));
        QCOMPARE(answers.seen().size(), 1);
        QCOMPARE(answers.seen().at(0).kind, ModalAnswerer::Kind::Warning);
        QCOMPARE(answers.seen().at(0).title, QStringLiteral("Session Ended"));
        QVERIFY(!w->mqtt);
        QVERIFY(w->user.isEmpty() && w->device_id.isEmpty());
        QVERIFY(!ConfigManager().get_mqtt_creds());
        QCOMPARE(w->main_page()->sync_label->text(), QStringLiteral("Syncing: ❌"));
    }

    // Any other refusal keeps the broker's box and the session. "Server unavailable" is tried
    // again by the client, which the button then stops; after the others nothing tries any
    // more, and the button offers a new connection.
    void other_broker_refusals_show_the_code_data() {
        QTest::addColumn<int>("rc");
        QTest::newRow("1: protocol version") << 1;
        QTest::newRow("2: identifier rejected") << 2;
        QTest::newRow("3: server unavailable") << 3;
    }
    void other_broker_refusals_show_the_code() {
        QFETCH(int, rc);
        auto w = make_window();
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        QVERIFY(w->mqtt);
        ModalAnswerer answers;
        answers.expect_message();
        w->_on_mqtt_connect_failed(rc);
        QVERIFY(answers.wait_done(DEADLINE_MS));
        QCOMPARE(answers.seen().at(0).kind, ModalAnswerer::Kind::Critical);
        QCOMPARE(answers.seen().at(0).title, QStringLiteral("MQTT Error"));
        QCOMPARE(answers.seen().at(0).text, QStringLiteral("Connect failed (rc=%1)").arg(rc));
        QCOMPARE(w->user, broker->username());
        QVERIFY(ConfigManager().get_mqtt_creds().has_value());
        if (rc != 3) {
            QTRY_VERIFY(!w->mqtt);
            // "Connect", or "Connect MQTT" when the connection had not been up yet.
            QVERIFY(w->main_page()->btn_toggle->text().startsWith(QStringLiteral("Connect")));
            QCOMPARE(w->main_page()->sync_label->text(), QStringLiteral("Syncing: ❌"));
            return;
        }
        QVERIFY(w->mqtt);
        QCOMPARE(w->main_page()->btn_toggle->text(), QStringLiteral("Disconnect"));
        w->main_page()->btn_toggle->click();
        QVERIFY(test::settle(*w));
        QVERIFY(!w->mqtt);
    }

    void missing_credentials_sign_out() {
        auto w = make_window(Stored::NoCreds);
        w->show_page(QStringLiteral("main"));
        ModalAnswerer answers;
        answers.expect_message();
        w->main_page()->btn_toggle->click();
        QVERIFY(test::settle(*w));
        QVERIFY(answers.wait_done());
        QCOMPARE(answers.seen().size(), 1);
        QCOMPARE(answers.seen().at(0).kind, ModalAnswerer::Kind::Warning);
        QCOMPARE(answers.seen().at(0).title, QStringLiteral("Session Expired"));
        QCOMPARE(answers.seen().at(0).text, QStringLiteral("MQTT credentials missing; signing out."));
        QVERIFY(!w->mqtt);
        QCOMPARE(w->stack->currentWidget(), static_cast<QWidget*>(w->sign_in_page()));
        QVERIFY(w->user.isEmpty());
    }

    void missing_device_id_is_reported_at_every_press() {
        auto w = make_window(Stored::NoDeviceId);
        ModalAnswerer answers;
        answers.expect_message();
        answers.expect_message();
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        QVERIFY(answers.wait_done());
        QCOMPARE(answers.seen().size(), 2);
        for (const ModalAnswerer::Seen& box : answers.seen()) {
            QCOMPARE(box.kind, ModalAnswerer::Kind::Critical);
            QCOMPARE(box.title, QStringLiteral("MQTT"));
            QCOMPARE(box.text, QStringLiteral("No device ID; register first."));
        }
        QVERIFY(!w->mqtt);
        QCOMPARE(w->main_page()->btn_toggle->text(), QStringLiteral("Connect MQTT"));
    }

    void missing_remote_configuration_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("second_fetch_only");
        // A service failing on its side may be back in a moment; one that answers without what
        // is needed is not asked again.
        QTest::addColumn<bool>("retried");
        Json no_template = remote_config();
        no_template.erase("topic_template");
        Json no_size = remote_config();
        no_size.erase("max_file_size");
        Json no_port = remote_config();
        no_port.erase("mqtt_port");
        QTest::newRow("service error") << 503 << QStringLiteral("{}") << false << true;
        QTest::newRow("not JSON") << 200 << QStringLiteral("<html>") << false << true;
        QTest::newRow("no topic_template")
            << 200 << QString::fromStdString(write_json(no_template)) << false << false;
        QTest::newRow("no max_file_size")
            << 200 << QString::fromStdString(write_json(no_size)) << false << false;
        QTest::newRow("no broker port") << 200 << QString::fromStdString(write_json(no_port)) << false << false;
        // The client fetches the configuration once more, for the broker's address.
        QTest::newRow("client's own fetch fails") << 503 << QStringLiteral("{}") << true << true;
    }

    void missing_remote_configuration() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(bool, second_fetch_only);
        QFETCH(bool, retried);
        auto w = make_window();
        auto fetches = std::make_shared<std::atomic<int>>(0);
        const std::string good = write_json(remote_config());
        stub->on("GET", "/get_config",
                 [=](const httplib::Request&, httplib::Response& res) {
                     const bool fail = !second_fetch_only || (++*fetches % 2) == 0;
                     res.status = fail ? status : 200;
                     res.set_content(fail ? body.toStdString() : good, "application/json");
                 });

        ModalAnswerer answers; // nothing is expected: anything that comes up is recorded
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        QVERIFY(!w->mqtt);
        QVERIFY(!w->monitor);
        QVERIFY(answers.seen().isEmpty());
        if (retried) {
            // The window keeps trying by itself and says so; the button stops it.
            QCOMPARE(w->main_page()->btn_toggle->text(), QStringLiteral("Disconnect"));
            QCOMPARE(w->main_page()->sync_label->text(), QStringLiteral("Connecting…"));
            const std::size_t asked = config_fetches();
            QTRY_VERIFY_WITH_TIMEOUT(config_fetches() > asked, DEADLINE_MS);
            w->on_toggle_conn();
            QVERIFY(test::settle(*w));
        }
        QCOMPARE(w->main_page()->btn_toggle->text(), QStringLiteral("Connect MQTT"));
        QCOMPARE(w->main_page()->sync_label->text(), QStringLiteral("Syncing: ❌"));
        const std::size_t stopped_at = config_fetches();
        QTest::qWait(1500);
        QCOMPARE(config_fetches(), stopped_at);
        QVERIFY(test::connect_and_wait(*w).failure);
        QVERIFY(!w->mqtt);
        QCOMPARE(w->main_page()->btn_toggle->text(), QStringLiteral("Connect MQTT"));
        QVERIFY(answers.seen().isEmpty());

        // A later press tries again.
        stub->reply("GET", "/get_config", 200, good);
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        QVERIFY(w->mqtt);
        QTRY_VERIFY_WITH_TIMEOUT(shows_connected(*w), DEADLINE_MS);
        w->on_disconnect();
    }

    void receive_rules_data() {
        QTest::addColumn<QString>("clipboard_before");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("clipboard_after");
        QTest::addColumn<QString>("local_pane");
        QTest::addColumn<QString>("cloud_pane");
        QTest::addColumn<bool>("republished");

        // The panes start each row with these texts, so that a pane left alone shows.
        const QString local = QStringLiteral("local pane");
        const QString cloud = QStringLiteral("cloud pane");
        const QString fid = QStringLiteral("0b7ab5a4-5b3e-4c55-9d0d-3c1f0f7f3c11");
        const QString any_topic = QStringLiteral("sync/elsewhere");
        const QString unicode = QStringLiteral("é 😀 \"q\"\n\ttab");

        const auto row = [](const char* name, const QString& before, const QString& payload,
                            const QString& after, const QString& local_pane,
                            const QString& cloud_pane, bool republished) {
            QTest::newRow(name) << before << payload << after << local_pane << cloud_pane
                                << republished;
        };
        const QString old = QStringLiteral("old");
        const QString none;

        row("own clipboard message", QStringLiteral("mine"),
            clipboard_message(DEV_A, QStringLiteral("sent earlier")), QStringLiteral("mine"), local,
            QStringLiteral("sent earlier"), false);
        row("text already held", QStringLiteral("held"),
            clipboard_message(DEV_B, QStringLiteral("held")), QStringLiteral("held"), local,
            QStringLiteral("held"), false);
        row("clipboard from another device", old, clipboard_message(DEV_B, unicode), unicode,
            unicode, unicode, true);
        row("clipboard with a to", old,
            QStringLiteral(R"({"type": "clipboard", "from": "dev-B", "to": "dev-C", "text": "addressed"})"),
            QStringLiteral("addressed"), QStringLiteral("addressed"), QStringLiteral("addressed"),
            true);
        row("clipboard without text", old,
            QStringLiteral(R"({"type": "clipboard", "from": "dev-B"})"), none, none, none, false);
        // The cloud pane is the account's last clipboard text: the file handshake leaves it.
        row("own file_request keeps the cloud pane", old,
            file_request_message(DEV_A, DEV_B, fid, QStringLiteral("a.txt"), any_topic,
                                 QStringLiteral("tok")),
            old, local, cloud, false);
        row("file_request for this device", old,
            file_request_message(DEV_B, DEV_A, fid, QStringLiteral("a.txt"), any_topic,
                                 QStringLiteral("tok")),
            old, local, cloud, false);
        // Answered on the user topic: the file_ack comes back as this device's own message.
        row("file_request for every device", old,
            QStringLiteral(R"({"type": "file_request", "from": "dev-B", "file_id": "f", "filename": "a", "token": "t"})"),
            old, local, cloud, false);
        row("file_request without filename", old,
            QStringLiteral(R"({"type": "file_request", "from": "dev-B", "to": "dev-A", "file_id": "f", "token": "t"})"),
            old, local, cloud, false);
        row("file_ack for this device", old, file_ack_message(DEV_B, DEV_A, fid), old, local,
            cloud, false);
        // Of a file no request announced, so that no download starts.
        row("file_ready for this device", old,
            file_ready_message(DEV_B, DEV_A, QStringLiteral("unannounced"), QStringLiteral("tok")),
            old, local, cloud, false);
        row("file_ack for another device", old,
            file_ack_message(DEV_B, QStringLiteral("dev-C"), fid), old, local, cloud, false);
        row("unknown type with another text", old,
            QStringLiteral(R"({"type": "note", "from": "dev-B", "text": "other"})"), old, local,
            cloud, false);
        row("unknown type with the held text", old,
            QStringLiteral(R"({"type": "note", "from": "dev-B", "text": "old"})"), old, local, old,
            false);
        row("not JSON", old, QStringLiteral("clipboard: hello"), old, local, cloud, false);
        row("JSON array", old, QStringLiteral(R"(["clipboard", "dev-B", "x"])"), old, local, cloud,
            false);
        row("JSON text", old, QStringLiteral(R"("hello")"), old, local, cloud, false);
    }

    // One connected window for the whole table; each row starts from a settled state: the
    // clipboard holds clipboard_before and the window's own publication of it has come back.
    void receive_rules() {
        QFETCH(QString, clipboard_before);
        QFETCH(QString, payload);
        QFETCH(QString, clipboard_after);
        QFETCH(QString, local_pane);
        QFETCH(QString, cloud_pane);
        QFETCH(bool, republished);

        if (!rules_window) {
            rules_window = make_window();
            rules_peer = std::make_unique<Peer>(peer_creds(), *broker, topic());
            QVERIFY(rules_peer->ready());
            connect_window(*rules_window, *rules_peer);
        }
        MainWindow& w = *rules_window;
        Peer& peer = *rules_peer;
        MainPage* page = w.main_page();

        if (clipboard_text() != clipboard_before) {
            // Polled at once: the monitor may never have seen the text in between, and then it
            // reports nothing and the window publishes nothing.
            const qsizetype mark = peer.received.size();
            QSignalSpy reported(w.monitor, &ClipboardMonitor::clipboard_changed);
            set_clipboard(clipboard_before);
            w.monitor->_check_clipboard();
            if (!reported.isEmpty())
                wait_own_publication(peer, clipboard_before, mark);
        }
        page->current_clip_text->setPlainText(QStringLiteral("local pane"));
        page->last_msg_text->setPlainText(QStringLiteral("cloud pane"));

        const qsizetype mark = peer.received.size();
        const qsizetype done = handled.size();
        peer.client.publish(peer.topic, payload, false);
        QTRY_VERIFY_WITH_TIMEOUT(handled.indexOf(payload, done) >= 0, DEADLINE_MS);
        // An accepted request is answered with a file_ack; one answered on the user topic comes
        // back to the window as its own message, and only then are the panes settled.
        const std::optional<SyncMessage> msg = read_sync_message(payload);
        if (msg && msg->is(FILE_REQUEST_TYPE) && msg->from != DEV_A && msg->has_required_keys() &&
            (!msg->to || *msg->to == DEV_A) && msg->answer_topic(w.user_topic()) == w.user_topic()) {
            const QString ack = file_ack_message(DEV_A, *msg->from, *msg->file_id);
            QTRY_VERIFY_WITH_TIMEOUT(handled.indexOf(ack, done) >= 0, DEADLINE_MS);
        }

        QCOMPARE(clipboard_text(), clipboard_after);
        QCOMPARE(page->current_clip_text->toPlainText(), local_pane);
        QCOMPARE(page->last_msg_text->toPlainText(), cloud_pane);

        if (republished) {
            // The monitor reports the text taken over and the window publishes it once more.
            wait_own_publication(peer, clipboard_after, mark);
            QCOMPARE(page->last_msg_text->toPlainText(), clipboard_after);
        }
    }

    void debounce_publishes_only_the_last_text() {
        auto w = make_window();
        Peer peer(peer_creds(), *broker, topic());
        QVERIFY(peer.ready());
        connect_window(*w, peer);
        const qsizetype mark = peer.received.size();

        // Reported back to back, well within the debounce interval of each other.
        w->publish_clip(QStringLiteral("first"));
        w->publish_clip(QStringLiteral("second"));
        wait_own_publication(peer, QStringLiteral("second"), mark);
        QCOMPARE(w->main_page()->current_clip_text->toPlainText(), QStringLiteral("second"));
        QCOMPARE(w->_pending_clip.value_or(QString()), QStringLiteral("second")); // publishing does not clear it

        // A change to no text (an image, say) replaces the text before it and publishes nothing.
        w->publish_clip(QStringLiteral("third"));
        w->publish_clip(QString());
        QTRY_VERIFY(!w->_debounce_timer->isActive());
        w->publish_clip(QStringLiteral("sentinel"));
        wait_own_publication(peer, QStringLiteral("sentinel"), mark);

        QCOMPARE(peer.clipboard_texts_from(DEV_A, mark),
                 QStringList({QStringLiteral("second"), QStringLiteral("sentinel")}));
        w->on_disconnect();
    }

    // B copies a text; A takes it over and publishes it once more as its own change; both then
    // drop the messages, so the topic carries the text exactly twice. A has been connected
    // twice, so a monitor left over from the first connection would publish it again.
    void taken_over_text_is_republished_once() {
        auto w = make_window();
        Peer peer(peer_creds(), *broker, topic());
        QVERIFY(peer.ready());
        connect_window(*w, peer);
        w->on_disconnect();
        connect_window(*w, peer);
        set_clipboard(QStringLiteral("before"));
        wait_own_publication(peer, QStringLiteral("before"), 0);

        const qsizetype mark = peer.received.size();
        const QString text = QStringLiteral("copied on B");
        peer.client.publish(peer.topic, clipboard_message(DEV_B, text));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), text, DEADLINE_MS);
        wait_own_publication(peer, text, mark);
        MainPage* page = w->main_page();
        QCOMPARE(page->current_clip_text->toPlainText(), text);
        QCOMPARE(page->last_msg_text->toPlainText(), text);

        // Anything A published about the text would come before its next change.
        set_clipboard(QStringLiteral("next change"));
        wait_own_publication(peer, QStringLiteral("next change"), mark);
        QCOMPARE(peer.clipboard_texts_from(DEV_A, mark),
                 QStringList({text, QStringLiteral("next change")}));
        QCOMPARE(peer.clipboard_texts_from(DEV_B, mark), QStringList({text}));
        w->on_disconnect();
    }

    // A text of a megabyte in short lines: the clipboard and the re-publication carry all of
    // it, while each pane shows its beginning only.
    void long_text_is_carried_whole_and_shown_by_its_beginning() {
        auto w = make_window();
        Peer peer(peer_creds(), *broker, topic());
        QVERIFY(peer.ready());
        connect_window(*w, peer);
        set_clipboard(QStringLiteral("before"));
        wait_own_publication(peer, QStringLiteral("before"), 0);

        QString text;
        while (text.size() < 1024 * 1024)
            text += QStringLiteral("line %1 of a long text\n").arg(text.size());
        const qsizetype mark = peer.received.size();
        peer.client.publish(peer.topic, clipboard_message(DEV_B, text));
        QTRY_VERIFY_WITH_TIMEOUT(clipboard_text() == text, DEADLINE_MS);
        wait_own_publication(peer, text, mark);
        MainPage* page = w->main_page();
        for (QPlainTextEdit* pane : {page->current_clip_text, page->last_msg_text})
            QVERIFY(pane->toPlainText() == text.left(CLIP_PANE_CHARS) + QStringLiteral("…"));
        w->on_disconnect();
    }

    void retained_text_is_taken_over_at_connection() {
        auto w = make_window();
        Peer peer(peer_creds(), *broker, topic());
        QVERIFY(peer.ready());
        const QString text = QStringLiteral("copied while A was away");
        peer.client.publish(peer.topic, clipboard_message(DEV_B, text), true);
        QTRY_VERIFY_WITH_TIMEOUT(peer.find(clipboard_message(DEV_B, text)) >= 0, DEADLINE_MS);
        set_clipboard(QStringLiteral("A's own text"));

        const qsizetype mark = peer.received.size();
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        track(*w);
        QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), text, DEADLINE_MS);
        QCOMPARE(w->main_page()->current_clip_text->toPlainText(), text);
        wait_own_publication(peer, text, mark);

        // The retained message is now A's own: at the next connection it only fills the cloud
        // pane.
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        w->main_page()->last_msg_text->setPlainText(QStringLiteral("cloud pane"));
        w->main_page()->current_clip_text->setPlainText(QStringLiteral("local pane"));
        w->on_toggle_conn();
        QVERIFY(test::settle(*w));
        QTRY_COMPARE_WITH_TIMEOUT(w->main_page()->last_msg_text->toPlainText(), text, DEADLINE_MS);
        QCOMPARE(clipboard_text(), text);
        w->on_disconnect();
    }

    // While the account encrypts: a device without the key takes nothing over and sends
    // nothing; with the key, only sealed texts go out and come in, and an "off" made with the
    // key returns it to plain sync.
    void encrypted_account_takes_only_sealed_texts() {
        auto w = make_window();
        Peer peer(peer_creds(), *broker, topic());
        QVERIFY(peer.ready());
        connect_window(*w, peer);
        const SecretKey key = *SecretKey::from_stored_form(std::string(64, 'c'));
        AccountEncryption other; // dev-B's side
        other.set_key(key);
        MainPage* page = w->main_page();
        set_clipboard(QStringLiteral("A's text"));
        QTRY_VERIFY_WITH_TIMEOUT(!w->_debounce_timer->isActive(), DEADLINE_MS);

        peer.client.publish(key_check_topic(peer.topic), AccountEncryption::on_message(DEV_B, key));
        QTRY_VERIFY_WITH_TIMEOUT(!page->btn_passphrase->isHidden(), DEADLINE_MS);
        QCOMPARE(page->e2e_label->text(), QStringLiteral("Encrypted sync: enter the passphrase"));
        QVERIFY(!page->wh_e2e_label->isHidden());

        // Locked: neither a plain nor a sealed text is taken, and a copy stays here.
        const qsizetype mark = peer.received.size();
        for (const QString& payload :
             {clipboard_message(DEV_B, QStringLiteral("plain from B")),
              other.seal_clipboard(DEV_B, QStringLiteral("sealed from B"))}) {
            const qsizetype done = handled.size();
            peer.client.publish(peer.topic, payload, false);
            QTRY_VERIFY_WITH_TIMEOUT(handled.indexOf(payload, done) >= 0, DEADLINE_MS);
            QCOMPARE(clipboard_text(), QStringLiteral("A's text"));
        }
        w->publish_clip(QStringLiteral("kept here"));
        QTRY_VERIFY(!w->_debounce_timer->isActive());

        // The key: sealed texts both ways; plain ones and boxes that do not open are dropped.
        w->_use_stored_key(key.stored_form());
        QVERIFY(page->btn_passphrase->isHidden());
        QCOMPARE(page->e2e_label->text(), QStringLiteral("End-to-end encrypted"));
        const QString forged = [&] {
            Json m = parse_json(other.seal_clipboard(DEV_B, QStringLiteral("forged")).toStdString());
            m["from"] = "dev-C"; // the box was bound to dev-B
            return QString::fromStdString(write_json(m));
        }();
        for (const QString& payload :
             {clipboard_message(DEV_B, QStringLiteral("plain again")), forged}) {
            const qsizetype done = handled.size();
            peer.client.publish(peer.topic, payload, false);
            QTRY_VERIFY_WITH_TIMEOUT(handled.indexOf(payload, done) >= 0, DEADLINE_MS);
            QCOMPARE(clipboard_text(), QStringLiteral("A's text"));
        }
        // A request in the clear on the account's topic is nobody's of this account.
        {
            const QString request = file_request_message(
                DEV_B, DEV_A, QStringLiteral("f-plain"), QStringLiteral("plain.txt"),
                peer.topic, QStringLiteral("tok"));
            const qsizetype done = handled.size();
            peer.client.publish(peer.topic, request, false);
            QTRY_VERIFY_WITH_TIMEOUT(handled.indexOf(request, done) >= 0, DEADLINE_MS);
            QVERIFY(w->_pending_recvs.isEmpty());
        }
        const QString text = QStringLiteral("sealed from B, second");
        peer.client.publish(peer.topic, other.seal_clipboard(DEV_B, text), false);
        QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), text, DEADLINE_MS);
        QCOMPARE(page->last_msg_text->toPlainText(), text);
        // A takes it over and publishes it once more, sealed.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (qsizetype i = mark; i < peer.received.size(); ++i) {
                    const auto m = read_sync_message(peer.received.at(i));
                    if (m && m->is(CLIPBOARD_SEALED_TYPE) && m->from == DEV_A &&
                        other.open_clipboard(*m) == text)
                        return true;
                }
                return false;
            }(),
            DEADLINE_MS);
        QCOMPARE(peer.clipboard_texts_from(DEV_A, mark), QStringList());
        for (qsizetype i = mark; i < peer.received.size(); ++i)
            QVERIFY(!peer.received.at(i).contains(QStringLiteral("kept here")));

        // Off, made with the key: the stored key goes and plain texts are taken again.
        ConfigManager().set_e2e_key(key.stored_form());
        peer.client.publish(key_check_topic(peer.topic), AccountEncryption::off_message(DEV_B, key));
        QTRY_VERIFY_WITH_TIMEOUT(page->e2e_label->isHidden(), DEADLINE_MS);
        QTRY_VERIFY_WITH_TIMEOUT(!ConfigManager().get_e2e_key(), DEADLINE_MS);
        peer.client.publish(peer.topic, clipboard_message(DEV_B, QStringLiteral("plain, off")), false);
        QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), QStringLiteral("plain, off"), DEADLINE_MS);
        w->on_disconnect();
    }

    // The dialog: too short and two different entries are refused before any derivation; a
    // passphrase whose key is not the account's is refused with its own text; the right one
    // is stored and seals from then on.
    void passphrase_dialog() {
        auto w = make_window();
        Peer peer(peer_creds(), *broker, topic());
        QVERIFY(peer.ready());
        connect_window(*w, peer);

        w->on_encryption();
        QVERIFY(w->_e2e_dialog);
        QCOMPARE(w->_e2e_dialog->purpose(), EncryptionDialog::Purpose::TurnOn);
        QVERIFY(w->_e2e_dialog->repeat);
        w->_e2e_dialog->passphrase->setText(QStringLiteral("short one"));
        QVERIFY(w->_e2e_dialog->strength->text().startsWith(QStringLiteral("Too short")));
        w->_e2e_dialog->ok->click();
        QCOMPARE(w->_e2e_dialog->problem->text(),
                 QStringLiteral("The passphrase must have at least 12 characters."));
        w->_e2e_dialog->passphrase->setText(QStringLiteral("twelve chars or more"));
        w->_e2e_dialog->repeat->setText(QStringLiteral("twelve chars or more!"));
        w->_e2e_dialog->ok->click();
        QCOMPARE(w->_e2e_dialog->problem->text(),
                 QStringLiteral("The two passphrases differ. Type the same one twice."));
        w->_e2e_dialog->reject();
        QTRY_VERIFY(!w->_e2e_dialog);

        // Another device turned it on meanwhile, with a key of its own passphrase.
        const SecretKey account_key =
            SecretKey::derive("the account's passphrase", broker->username().toStdString());
        peer.client.publish(key_check_topic(peer.topic),
                            AccountEncryption::on_message(DEV_B, account_key));
        QTRY_VERIFY_WITH_TIMEOUT(!w->main_page()->btn_passphrase->isHidden(), DEADLINE_MS);
        w->main_page()->btn_passphrase->click();
        QVERIFY(w->_e2e_dialog);
        QCOMPARE(w->_e2e_dialog->purpose(), EncryptionDialog::Purpose::Enter);
        QVERIFY(!w->_e2e_dialog->repeat);
        w->_e2e_dialog->passphrase->setText(QStringLiteral("not the account's one"));
        w->_e2e_dialog->ok->click();
        QTRY_COMPARE_WITH_TIMEOUT(
            w->_e2e_dialog->problem->text(),
            QStringLiteral("This passphrase does not match the one your other devices use."),
            DEADLINE_MS);
        QVERIFY(w->_e2e_dialog->isVisible());
        QVERIFY(!ConfigManager().get_e2e_key());

        w->_e2e_dialog->passphrase->setText(QStringLiteral("the account's passphrase"));
        w->_e2e_dialog->ok->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w->_e2e_dialog, DEADLINE_MS);
        QCOMPARE(ConfigManager().get_e2e_key(), std::optional(account_key.stored_form()));
        QCOMPARE(w->main_page()->e2e_label->text(), QStringLiteral("End-to-end encrypted"));

        // Off from here: the "off" goes out retained, made with the key, and the key is gone.
        w->on_encryption();
        QCOMPARE(w->_e2e_dialog->purpose(), EncryptionDialog::Purpose::TurnOff);
        w->_e2e_dialog->ok->click();
        QTRY_VERIFY_WITH_TIMEOUT(!ConfigManager().get_e2e_key(), DEADLINE_MS);
        QVERIFY(w->main_page()->e2e_label->isHidden());
        AccountEncryption holder;
        holder.set_key(account_key);
        holder.on_key_check(AccountEncryption::on_message(DEV_B, account_key));
        // What a device with the key hears on the topic now turns it off.
        MQTTClient reader(peer_creds(), QStringLiteral("dev-R"),
                          BrokerAddress{broker->host(), broker->port()});
        QString heard;
        QObject::connect(&reader, &MQTTClient::connected, &reader,
                         [&] { reader.subscribe(key_check_topic(peer.topic)); });
        QObject::connect(&reader, &MQTTClient::message_received, &reader,
                         [&](const QString& payload) { heard = payload; });
        reader.sig_connect();
        QTRY_VERIFY_WITH_TIMEOUT(!heard.isEmpty(), DEADLINE_MS);
        QCOMPARE(holder.on_key_check(heard), AccountEncryption::News::TurnedOff);
        reader.sig_disconnect();
        w->on_disconnect();
    }

    // Last: it stops the shared broker. The client stays and reconnects; the page follows.
    void lost_connection_shows_and_recovers() {
        auto w = make_window();
        Peer peer(peer_creds(), *broker, topic());
        QVERIFY(peer.ready());
        connect_window(*w, peer);
        MQTTClient* client = w->mqtt;

        // The client is trying again: the page says so, and the button would stop it.
        broker->kill();
        QTRY_COMPARE_WITH_TIMEOUT(w->main_page()->sync_label->text(), QStringLiteral("Connecting…"),
                                  DEADLINE_MS);
        QCOMPARE(w->main_page()->btn_toggle->text(), QStringLiteral("Disconnect"));
        QCOMPARE(w->mqtt, client);

        QVERIFY2(broker->restart(), qPrintable(broker->error()));
        // Reconnection waits grow up to 60 s between attempts.
        QTRY_VERIFY_WITH_TIMEOUT(shows_connected(*w), 120000);
        QCOMPARE(w->main_page()->btn_toggle->text(), QStringLiteral("Disconnect"));
        // Subscribed again: a text from B arrives.
        QTRY_VERIFY_WITH_TIMEOUT(peer.client.is_connected(), 120000);
        QVERIFY(peer.ready());
        peer.client.publish(peer.topic, clipboard_message(DEV_B, QStringLiteral("after loss")));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), QStringLiteral("after loss"), DEADLINE_MS);
        w->on_disconnect();
    }
};

QTEST_MAIN(TestMainWindowSync)
#include "test_main_window_sync.moc"
