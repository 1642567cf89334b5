// The window's side of sending and receiving files: the batch counts, the progress display, the
// handshake's actions and the move into Downloads. The window is signed in against a scripted
// service that is also the relay, and connected to a real broker.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include <sys/resource.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QtTest>

#include "crypto/secret_key.h"
#include "crypto/sealed_stream.h"
#include "gui/window_test.h"
#include "net/mqtt_client.h"
#include "sync/account_encryption.h"
#include "sync/sync_message.h"
#include "transfer/file_token_queue.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/http_transfer.h"
#include "transfer/sealed_file.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

constexpr qint64 MAX_SIZE = 1048576;
constexpr int DEADLINE_MS = 30000;

SyncMessage message(const QString& type, const QString& fid, const QString& from = OTHER_DEVICE) {
    SyncMessage m;
    m.type = type;
    m.from = from;
    m.to = THIS_DEVICE;
    m.file_id = fid;
    m.filename = QStringLiteral("note.txt");
    m.token = QStringLiteral("tok-") + fid;
    return m;
}

// Another device of the account, on the account's topic: what the window publishes there.
class Listener {
public:
    Listener(const MqttCreds& creds, const MosquittoBroker& broker, const QString& topic)
        : topic_(topic),
          client_(creds, QStringLiteral("listener"), BrokerAddress{broker.host(), broker.port()}) {
        QObject::connect(&client_, &MQTTClient::connected, &client_,
                         [this] { client_.subscribe(topic_); });
        QObject::connect(&client_, &MQTTClient::message_received, &client_,
                         [this](const QString& payload) { received_ << payload; });
        client_.sig_connect();
    }
    ~Listener() { client_.sig_disconnect(); }

    // Until it hears its own probe: the broker does not tell when a subscription is in place.
    bool ready() {
        QDeadlineTimer deadline(DEADLINE_MS);
        for (int n = 1; !deadline.hasExpired(); ++n) {
            // Addressed to a device that is not the window's, which therefore ignores it.
            const QString probe =
                file_ack_message(OTHER_DEVICE, OTHER_DEVICE, QStringLiteral("probe %1").arg(n));
            if (client_.is_connected())
                client_.publish(topic_, probe, false);
            if (QTest::qWaitFor([&] { return received_.contains(probe); }, 1000))
                return true;
        }
        return false;
    }
    bool heard(const QString& payload) {
        return QTest::qWaitFor([&] { return received_.contains(payload); }, DEADLINE_MS);
    }

    // The file requests heard so far, in order.
    QList<SyncMessage> requests() const {
        QList<SyncMessage> out;
        for (const QString& payload : received_)
            if (const auto m = read_sync_message(payload); m && m->is(FILE_REQUEST_TYPE))
                out << *m;
        return out;
    }

private:
    QString topic_;
    MQTTClient client_;
    QStringList received_;
};

} // namespace

class TestMainWindowTransfers : public WindowTest {
    Q_OBJECT

    // The relay is the scripted service itself (port 0: the host value is its base URL).
    void relay_config(qint64 max_size = MAX_SIZE) {
        Json c = Json::object();
        c["max_file_size"] = max_size;
        c["topic_template"] = "clipboard/{username}";
        c["mqtt_broker"] = fx.broker->host().toStdString();
        c["mqtt_port"] = fx.broker->port();
        c["file_transfer_host"] = fx.stub->base_url();
        c["file_transfer_port"] = 0;
        fx.stub->reply("GET", "/get_config", 200, write_json(c));
        fx.stub->reply("POST", "/file_transfer/create", 200, R"({"token": "tk"})");
    }

    MainWindow& signed_in_window() {
        relay_config();
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        w._refresh_timer->stop();
        w._device_timer->stop();
        fx.stub->clear_requests();
        return w;
    }

    QString file(const QString& name, qint64 size) {
        const QString path = QDir(fx.home->path()).filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(size, 'z'));
        return path;
    }

    // A file as a finished download leaves it in the received folder.
    QString received_file(const QString& name, const QByteArray& content) {
        const QString dir = QDir(config_dir()).filePath("received");
        QDir().mkpath(dir);
        QFile f(QDir(dir).filePath(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(content);
        return f.fileName();
    }

    QString downloads() const { return QDir(fx.home->path()).filePath("Downloads"); }

    // The service's token calls as the test scripts them: each file's token is "tk-" and its
    // ID; from call hold_from on, a call waits until release is set; call fail_at fails.
    struct TokenService {
        int hold_from = 0;
        int fail_at = 0;
        std::atomic<bool> release{false};
        std::atomic<int> calls{0};
        std::atomic<int> in_flight{0};
        std::atomic<int> most_at_once{0};
    };
    std::shared_ptr<TokenService> serve_tokens(int hold_from, int fail_at = 0) {
        auto svc = std::make_shared<TokenService>();
        svc->hold_from = hold_from;
        svc->fail_at = fail_at;
        const StubHttpsServer* stub = fx.stub.get();
        fx.stub->on("POST", "/file_transfer/create",
                    [svc, stub](const httplib::Request& req, httplib::Response& res) {
                        const int n = ++svc->calls;
                        const int now = ++svc->in_flight;
                        int most = svc->most_at_once;
                        while (now > most && !svc->most_at_once.compare_exchange_weak(most, now)) {
                        }
                        while (svc->hold_from && n >= svc->hold_from && !svc->release &&
                               stub->pause(std::chrono::milliseconds(10))) {
                        }
                        --svc->in_flight;
                        if (n == svc->fail_at) {
                            res.status = 500;
                            res.set_content(R"({"detail": "no tokens today"})", "application/json");
                            return;
                        }
                        const std::string fid = parse_json(req.body)["file_id"].get<std::string>();
                        res.set_content(R"({"token": "tk-)" + fid + R"("})", "application/json");
                    });
        return svc;
    }

    QStringList files(int n) {
        QStringList paths;
        for (int i = 0; i < n; ++i)
            paths << file(QStringLiteral("f%1.txt").arg(i), 10);
        return paths;
    }

private Q_SLOTS:
    // A name taken in Downloads, by a file or a folder, gets the smallest free number.
    void downloads_collisions_data() {
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("saved");
        QTest::newRow("free") << QStringList{} << "a.txt" << "a.txt";
        QTest::newRow("taken") << QStringList{"a.txt"} << "a.txt" << "a (1).txt";
        QTest::newRow("two taken") << QStringList{"a.txt", "a (1).txt"} << "a.txt" << "a (2).txt";
        QTest::newRow("a folder of the name") << QStringList{"d.txt/"} << "d.txt" << "d (1).txt";
        QTest::newRow("no extension") << QStringList{"notes"} << "notes" << "notes (1)";
        QTest::newRow("dot-first") << QStringList{".bashrc"} << ".bashrc" << ".bashrc (1)";
        QTest::newRow("dots first") << QStringList{"..x"} << "..x" << "..x (1)";
        QTest::newRow("two extensions") << QStringList{"b.tar.gz"} << "b.tar.gz" << "b.tar (1).gz";
        QTest::newRow("percent one") << QStringList{"50%1off.txt"} << "50%1off.txt" << "50%1off (1).txt";
    }
    void downloads_collisions() {
        QFETCH(QStringList, taken);
        QFETCH(QString, name);
        QFETCH(QString, saved);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        QVERIFY(QDir().mkpath(downloads()));
        for (const QString& t : taken) {
            if (t.endsWith('/')) {
                QVERIFY(QDir(downloads()).mkdir(t.chopped(1)));
                continue;
            }
            QFile f(QDir(downloads()).filePath(t));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("already here");
        }
        const QString path = received_file(name, "arrived");
        w._recv_batch_total = 1;
        fx.answers->expect_message();
        w.on_file_received(path);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(), QStringList{"information|All Files Received|1 file(s) received in " + downloads()});
        QFile out(QDir(downloads()).filePath(saved));
        QVERIFY(out.open(QIODevice::ReadOnly));
        QCOMPARE(out.readAll(), QByteArray("arrived"));
        QVERIFY(!QFileInfo::exists(path));
        for (const QString& t : taken) {
            if (!t.endsWith('/'))
                QCOMPARE(read_file(QDir(downloads()).filePath(t)), QString("already here"));
        }
        QCOMPARE(w._recv_batch_total, 0);
        QCOMPARE(w._recv_batch_done, 0);
        QVERIFY(w.main_page()->progress_bar->isHidden());
    }

    // Without a connection nothing is requested or counted, and the user is told why.
    void sending_needs_a_connection() {
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        const QString path = file("a.bin", 10);
        fx.answers->expect_message();
        fx.answers->expect_message();
        w._send_files({path}, OTHER_DEVICE);
        w._on_files_dropped({path}, OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        const QString box = "warning|Not Connected|Connect to the service before sending files.";
        QCOMPARE(fx.boxes(), (QStringList{box, box}));
        QVERIFY(fx.requests_to("/file_transfer/create").empty());
        QCOMPARE(w._send_batch_total, 0);
        QVERIFY(w._pending_sends.isEmpty());
        QVERIFY(w.main_page()->progress_bar->isHidden());
    }

    // From the dialog, refused files are never counted and nothing is shown yet; from a drop,
    // everything is counted and shown at once, then the refused ones are taken off.
    void batch_counting() {
        MainWindow& w = signed_in_window();
        const QString small = file("small.bin", MAX_SIZE);
        const QString big = file("big.bin", MAX_SIZE + 1);
        const QString box = "warning|File Too Large|big.bin exceeds 1.00 MB";

        fx.answers->expect_message();
        w._send_files({small, big, small}, OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(), QStringList{box});
        QCOMPARE(w._send_batch_total, 2);
        QTRY_COMPARE_WITH_TIMEOUT(w._pending_sends.size(), 2, DEADLINE_MS);
        QCOMPARE(fx.requests_to("/file_transfer/create").size(), std::size_t(2));
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(w.main_page()->file_status_label->text(), QString());
        const Json body = WindowFixture::body_of(fx.requests_to("/file_transfer/create").front());
        QCOMPARE(body["sender_device_id"], Json(THIS_DEVICE.toStdString()));
        QCOMPARE(body["receiver_device_id"], Json(OTHER_DEVICE.toStdString()));

        fx.answers->expect_message();
        w._on_files_dropped({small, big, small}, OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        QTRY_COMPARE_WITH_TIMEOUT(w._pending_sends.size(), 4, DEADLINE_MS);
        QCOMPARE(fx.requests_to("/file_transfer/create").size(), std::size_t(4));
        QCOMPARE(w._send_batch_total, 2);
        QCOMPARE(w.main_page()->file_status_label->text(), QString("Sending 3 file(s)"));
        QVERIFY(!w.main_page()->progress_bar->isHidden());
        QCOMPARE(w.main_page()->progress_bar->format(), QString("Sending… 0%"));

        // Only too-large files dropped: the batch has ended before it began, and its display
        // goes with it.
        fx.answers->expect_message();
        w._on_files_dropped({big}, OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(w._send_batch_total, 0);
        QCOMPARE(fx.requests_to("/file_transfer/create").size(), std::size_t(4));
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(w.main_page()->file_status_label->text(), QString());
    }

    // A request that no device answers ends its file with a box after the wait, and counts it
    // out of the batch; an answer in time starts the upload and no box comes.
    void an_unanswered_request_ends_its_file() {
        MainWindow& w = signed_in_window();
        w._file_ack_timeout_ms = 300;
        const QString lone = file("lone.bin", 10);
        const QString answered = file("answered.bin", 10);
        w._on_files_dropped({lone, answered}, OTHER_DEVICE);
        QTRY_COMPARE_WITH_TIMEOUT(w._pending_sends.size(), 2, DEADLINE_MS);
        QString answered_id, lone_id;
        for (auto it = w._pending_sends.cbegin(); it != w._pending_sends.cend(); ++it)
            (it->path == answered ? answered_id : lone_id) = it.key();
        fx.stub->reply("POST", "/upload/" + answered_id.toStdString(), 200, "{}");
        fx.answers->expect_message();
        fx.answers->expect_message();
        w._on_file_ack(message(FILE_ACK_TYPE, answered_id));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes(),
                 (QStringList{"critical|Error Sending File|lone.bin: the other device did not answer.",
                              "information|All Files Sent|1 file(s) sent successfully."}));
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(w._send_batch_total, 0);
        QCOMPARE(w._pending_sends.size(), 1);
        // A late answer to the ended file starts nothing.
        w._on_file_ack(message(FILE_ACK_TYPE, lone_id));
        QTest::qWait(400);
        QVERIFY(fx.requests_to("/upload/" + lone_id.toStdString()).empty());
        QCOMPARE(fx.boxes().size(), 2);
    }

    // While the window waits for the account's passphrase (another device turned encryption
    // on), a file for one of the account's devices is refused at once, picked or dropped: no
    // file dialog and no token asked of the service.
    void a_window_waiting_for_the_passphrase_asks_no_token() {
        MainWindow& w = signed_in_window();
        const auto key = SecretKey::from_stored_form(std::string(64, 'a'));
        QVERIFY(key);
        w._on_key_check(AccountEncryption::on_message(OTHER_DEVICE, *key));
        QCOMPARE(w._e2e->mode(), AccountEncryption::Mode::Locked);
        const QString refusal = QStringLiteral(
            "critical|Error Sending File|This account's sync is end-to-end encrypted: enter the "
            "passphrase first.");

        fx.answers->expect_message();
        w.on_send_file(OTHER_DEVICE, QString());
        QVERIFY(fx.answers->wait_done());
        fx.answers->expect_message();
        w._on_files_dropped({file("dropped.bin", 10)}, OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(), (QStringList{refusal, refusal}));
        QTest::qWait(300);
        QVERIFY(fx.requests_to("/file_transfer/create").empty());
        QCOMPARE(w._send_batch_total, 0);
        QVERIFY(w.main_page()->progress_bar->isHidden());
    }

    // The service's limit is read at each send, not only when the connection was made: a raised
    // limit lets a larger file through, a lowered one refuses it, and a configuration that
    // cannot be fetched leaves the last limit known.
    void the_size_limit_is_read_at_each_send() {
        MainWindow& w = signed_in_window();
        QCOMPARE(w.MAX_FILE_SIZE, std::optional<qint64>(MAX_SIZE));
        const QString two = file("two.bin", 2 * MAX_SIZE);

        relay_config(4 * MAX_SIZE);
        w._send_files({two}, OTHER_DEVICE);
        // The limit is fetched first; the send goes on once it has come.
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes(), QStringList());
        QCOMPARE(w._send_batch_total, 1);
        QTRY_COMPARE_WITH_TIMEOUT(w._pending_sends.size(), 1, DEADLINE_MS);

        relay_config(MAX_SIZE);
        fx.answers->expect_message();
        w._on_files_dropped({two}, OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(), QStringList{"warning|File Too Large|two.bin exceeds 1.00 MB"});

        fx.stub->reply("GET", "/get_config", 503, R"({"detail": "down"})");
        fx.answers->expect_message();
        w._send_files({two}, OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes().size(), 2);
        QCOMPARE(w.MAX_FILE_SIZE, std::optional<qint64>(MAX_SIZE));
    }

    // The tokens are fetched while the window goes on handling events: the handler returns
    // before any token exists, the calls go one at a time, and the requests go out in the
    // files' order, each with its own token.
    void batch_leaves_the_window_free_and_keeps_file_order_data() {
        QTest::addColumn<bool>("dropped");
        QTest::newRow("dropped") << true;
        QTest::newRow("chosen") << false;
    }
    void batch_leaves_the_window_free_and_keeps_file_order() {
        QFETCH(bool, dropped);
        MainWindow& w = signed_in_window();
        Listener listener(*ConfigManager().get_mqtt_creds(), *fx.broker, w.user_topic());
        QVERIFY(listener.ready());
        const auto svc = serve_tokens(1);
        const QStringList paths = files(5);
        if (dropped)
            w._on_files_dropped(paths, OTHER_DEVICE);
        else
            w._send_files(paths, OTHER_DEVICE);
        // Only the size limit's fetch is waited for, not the tokens.
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(w._send_batch_total, 5);
        QCOMPARE(w.main_page()->file_status_label->text(),
                 dropped ? QString("Sending 5 file(s)") : QString());

        bool ticked = false;
        QTimer::singleShot(0, this, [&ticked] { ticked = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ticked && svc->calls == 1, DEADLINE_MS);
        QVERIFY(w._pending_sends.isEmpty()); // the first call is still with the service

        svc->release = true;
        QTRY_COMPARE_WITH_TIMEOUT(listener.requests().size(), qsizetype(5), DEADLINE_MS);
        QCOMPARE(svc->most_at_once.load(), 1);
        const auto calls = fx.requests_to("/file_transfer/create");
        QCOMPARE(calls.size(), std::size_t(5));
        const QList<SyncMessage> requests = listener.requests();
        for (int i = 0; i < 5; ++i) {
            const SyncMessage& r = requests.at(i);
            const QString fid = r.file_id.value_or(QString());
            QCOMPARE(r.filename, std::optional<QString>(QFileInfo(paths.at(i)).fileName()));
            QCOMPARE(WindowFixture::body_of(calls.at(i))["file_id"], Json(fid.toStdString()));
            QCOMPARE(r.token, std::optional<QString>("tk-" + fid));
            QCOMPARE(r.ack_topic, std::optional<QString>(w.user_topic()));
            QCOMPARE(w._pending_sends.value(fid).path, paths.at(i));
            QCOMPARE(w._pending_sends.value(fid).token, r.token);
        }
        QCOMPARE(fx.boxes(), QStringList());
    }

    // A failed token call ends its batch there: its box names the file, the files before it
    // stay requested, and it and the rest end, so that the batch completes with the files
    // before it. Only that batch ends.
    void failed_token_ends_its_batch() {
        MainWindow& w = signed_in_window();
        const auto svc = serve_tokens(0, 2);
        const QStringList paths = files(4);
        fx.answers->expect_message();
        w._on_files_dropped(paths, OTHER_DEVICE);
        QVERIFY(WindowFixture::settle(w));
        QTRY_COMPARE_WITH_TIMEOUT(w._token_queue->outstanding(), 0, DEADLINE_MS);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(svc->calls.load(), 2);
        QCOMPARE(w._pending_sends.size(), 1);
        QCOMPARE(w._pending_sends.begin()->path, paths.at(0));
        QCOMPARE(w._send_batch_total, 4);
        QCOMPARE(w._send_batch_failed, 3);
        QCOMPARE(w.main_page()->file_status_label->text(), QString("Sending 4 file(s)"));
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes()[0].startsWith("critical|Error Sending File|" +
                                          QFileInfo(paths.at(1)).fileName() + ": "),
                 qPrintable(fx.boxes()[0]));
        fx.answers.reset();
        fx.answers = std::make_unique<ModalAnswerer>();

        // A batch queued right behind a failing one still goes out.
        const auto again = serve_tokens(0, 1);
        fx.answers->expect_message();
        w._on_files_dropped({paths.at(1), paths.at(2)}, OTHER_DEVICE);
        w._send_files({paths.at(3)}, OTHER_DEVICE);
        QVERIFY(WindowFixture::settle(w));
        QTRY_COMPARE_WITH_TIMEOUT(w._token_queue->outstanding(), 0, DEADLINE_MS);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(again->calls.load(), 2);
        QCOMPARE(w._pending_sends.size(), 2);
        QVERIFY(std::any_of(w._pending_sends.begin(), w._pending_sends.end(),
                            [&](const MainWindow::PendingSend& p) { return p.path == paths.at(3); }));
        QCOMPARE(w._send_batch_total, 1);
        QCOMPARE(w._send_batch_failed, 0);
        QCOMPARE(fx.boxes().size(), 1);
    }

    // The session ends while a token call is under way: that token is dropped, no further
    // call is made, nothing of the batch is published (not on a new connection either), and
    // closing the window ends the call instead of leaving it behind.
    void ended_session_drops_its_tokens_data() {
        QTest::addColumn<QString>("end");
        QTest::newRow("connection renewed") << QStringLiteral("reconnect");
        QTest::newRow("signed out") << QStringLiteral("sign out");
        QTest::newRow("window closed") << QStringLiteral("close");
    }
    void ended_session_drops_its_tokens() {
        QFETCH(QString, end);
        MainWindow& w = signed_in_window();
        QTRY_VERIFY_WITH_TIMEOUT(w.mqtt && w.mqtt->is_connected(), DEADLINE_MS);
        Listener listener(*ConfigManager().get_mqtt_creds(), *fx.broker, w.user_topic());
        QVERIFY(listener.ready());
        const auto svc = serve_tokens(3);
        w._on_files_dropped(files(6), OTHER_DEVICE);
        QTRY_VERIFY_WITH_TIMEOUT(svc->calls == 3 && w._pending_sends.size() == 2, DEADLINE_MS);
        // The third call answers only once the session's connection is gone.
        connect(w.mqtt, &QObject::destroyed, this, [svc] { svc->release = true; });

        if (end == "close") {
            fx.window.reset();
            QCOMPARE(svc->calls.load(), 3); // the worker has ended: no call can follow
            QCOMPARE(svc->in_flight.load(), 0);
            return;
        }
        if (end == "sign out") {
            fx.stub->reply("POST", "/remove_device", 200, "{}");
            w.on_sign_out();
            QVERIFY(WindowFixture::settle(w));
            QVERIFY(!w.mqtt);
        } else {
            w.on_disconnect();
            w.on_connect();
            QVERIFY(WindowFixture::settle(w));
            QVERIFY(w.mqtt);
        }
        QTRY_COMPARE_WITH_TIMEOUT(w._token_queue->outstanding(), 0, DEADLINE_MS);
        QVERIFY(svc->release);
        QCOMPARE(svc->calls.load(), 3);
        // The batch ended with its connection: nothing of it waits, nothing is shown.
        QCOMPARE(w._pending_sends.size(), 0);
        QCOMPARE(w._send_batch_total, 0);
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(w.main_page()->file_status_label->text(), QString());
        if (w.mqtt) {
            // Whatever the new connection published before this mark has arrived with it.
            const QString mark = file_ack_message(THIS_DEVICE, OTHER_DEVICE, QStringLiteral("mark"));
            w.mqtt->publish(w.user_topic(), mark, false);
            QVERIFY(listener.heard(mark));
        }
        QCOMPARE(listener.requests().size(), qsizetype(2));
        QCOMPARE(fx.boxes(), QStringList());
    }

    // A service that keeps the token call open, sending a byte now and then so that no time
    // limit of the client ends it: closing the window calls the call off instead of waiting
    // for the service. (Should it wait, the window would close only when the service gives up,
    // which it does after a minute.)
    void closing_calls_off_an_unanswered_token_call() {
        MainWindow& w = signed_in_window();
        QTRY_VERIFY_WITH_TIMEOUT(w.mqtt && w.mqtt->is_connected(), DEADLINE_MS);
        struct Call {
            std::atomic<bool> answering{false};
            std::atomic<bool> client_gone{false};
            std::atomic<bool> service_gave_up{false};
        };
        const auto call = std::make_shared<Call>();
        const StubHttpsServer* stub = fx.stub.get();
        fx.stub->on("POST", "/file_transfer/create",
                    [call, stub](const httplib::Request&, httplib::Response& res) {
                        res.set_chunked_content_provider(
                            "application/json", [call, stub](size_t, httplib::DataSink& sink) {
                                call->answering = true;
                                if (call->service_gave_up || stub->stopping()) {
                                    sink.done();
                                    return true;
                                }
                                if (!sink.write(" ", 1)) {
                                    call->client_gone = true;
                                    return false;
                                }
                                stub->pause(std::chrono::milliseconds(200));
                                return true;
                            });
                    });
        w._on_files_dropped(files(1), OTHER_DEVICE);
        QTRY_VERIFY_WITH_TIMEOUT(call->answering, DEADLINE_MS);
        std::thread([call] {
            std::this_thread::sleep_for(std::chrono::minutes(1));
            call->service_gave_up = true;
        }).detach();

        fx.window.reset();
        QVERIFY(!call->service_gave_up);
        QTRY_VERIFY_WITH_TIMEOUT(call->client_gone, DEADLINE_MS);
        call->service_gave_up = true;
    }

    // An acknowledgement starts the upload; a second one starts it again. The batch's box
    // comes when the finishes reach the total.
    void acknowledged_files_are_uploaded() {
        MainWindow& w = signed_in_window();
        const QString path = file("up.bin", 70000);
        w._send_files({path}, OTHER_DEVICE);
        QTRY_COMPARE_WITH_TIMEOUT(w._pending_sends.size(), 1, DEADLINE_MS);
        const QString fid = w._pending_sends.keys().first();
        fx.stub->reply("POST", "/upload/" + fid.toStdString(), 200, "{}");

        fx.answers->expect_message();
        w._on_file_ack(message(FILE_ACK_TYPE, fid));
        QCOMPARE(w.main_page()->file_status_label->text(), QString("Sending 1 file(s)"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes(), QStringList{"information|All Files Sent|1 file(s) sent successfully."});
        QCOMPARE(w._send_batch_total, 0);
        QVERIFY(w.main_page()->progress_bar->isHidden());
        const auto uploads = fx.requests_to("/upload/" + fid.toStdString());
        QCOMPARE(uploads.size(), std::size_t(1));
        QCOMPARE(uploads.front().header("X-File-Token"), std::string("tk"));
        QCOMPARE(uploads.front().body.size(), std::size_t(70000));

        w._on_file_ack(message(FILE_ACK_TYPE, fid));
        QTRY_COMPARE_WITH_TIMEOUT(fx.requests_to("/upload/" + fid.toStdString()).size(), std::size_t(2), 30000);
        // Its batch has ended: the second upload counts in none, and no second box comes.
        QTest::qWait(200);
        QCOMPARE(w._send_batch_done, 0);
        QCOMPARE(fx.boxes().size(), 1);

        // An acknowledgement of an unknown file starts nothing.
        w._on_file_ack(message(FILE_ACK_TYPE, "unknown"));
        QTest::qWait(200);
        QCOMPARE(fx.requests_to("/upload/unknown").size(), std::size_t(0));
    }

    void failed_upload_shows_the_error() {
        MainWindow& w = signed_in_window();
        const QString path = file("up.bin", 10);
        w._send_files({path}, OTHER_DEVICE);
        QTRY_COMPARE_WITH_TIMEOUT(w._pending_sends.size(), 1, DEADLINE_MS);
        const QString fid = w._pending_sends.keys().first();
        fx.stub->reply("POST", "/upload/" + fid.toStdString(), 500, "disk full", "text/plain");
        fx.answers->expect_message();
        w._on_file_ack(message(FILE_ACK_TYPE, fid));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes().first().startsWith("critical|Error Sending File|up.bin: The relay refused the upload: HTTP 500"),
                 qPrintable(fx.boxes().first()));
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(w.main_page()->file_status_label->text(), QString());
        QCOMPARE(w._send_batch_total, 0); // its only file has ended: so has the batch
    }

    // In a batch where one file fails, its box comes, the bar stays for the other, and the
    // other completes the batch with the written box: on each side.
    void a_failed_file_leaves_the_others_to_complete() {
        MainWindow& w = signed_in_window();
        QVERIFY(QDir().mkpath(downloads()));
        const QString good = file("good.bin", 10);
        const QString bad = file("bad.bin", 10);
        w._send_files({good, bad}, OTHER_DEVICE);
        QTRY_COMPARE_WITH_TIMEOUT(w._pending_sends.size(), 2, DEADLINE_MS);
        QString good_id, bad_id;
        for (auto it = w._pending_sends.cbegin(); it != w._pending_sends.cend(); ++it)
            (it->path == good ? good_id : bad_id) = it.key();
        fx.stub->reply("POST", "/upload/" + good_id.toStdString(), 200, "{}");
        fx.stub->reply("POST", "/upload/" + bad_id.toStdString(), 500, "disk full", "text/plain");
        fx.answers->expect_message();
        w._on_file_ack(message(FILE_ACK_TYPE, bad_id));
        QVERIFY(fx.answers->wait_done(30000));
        QVERIFY(!w.main_page()->progress_bar->isHidden());
        fx.answers->expect_message();
        w._on_file_ack(message(FILE_ACK_TYPE, good_id));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 2);
        QVERIFY(fx.boxes()[0].startsWith("critical|Error Sending File|"));
        QCOMPARE(fx.boxes()[1], QString("information|All Files Sent|1 file(s) sent successfully."));
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(w.main_page()->file_status_label->text(), QString());

        w._on_file_request(message(FILE_REQUEST_TYPE, "r1"));
        w._on_file_request(message(FILE_REQUEST_TYPE, "r2"));
        fx.stub->reply("GET", "/download/r1", 404, R"({"detail": "gone"})");
        fx.stub->reply("GET", "/download/r2", 200, "arrived", "application/octet-stream");
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "r1"));
        QVERIFY(fx.answers->wait_done(30000));
        QVERIFY(!w.main_page()->progress_bar->isHidden());
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "r2"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 4);
        QVERIFY(fx.boxes()[2].startsWith("critical|Error Receiving File|"));
        QCOMPARE(fx.boxes()[3],
                 QString("information|All Files Received|1 file(s) received in " + downloads()));
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(w._recv_batch_total, 0);
    }

    // A request is acknowledged and counted; its ready starts the download, which lands in
    // Downloads; a second ready, or one for an unknown file, is ignored.
    void announced_file_is_received() {
        MainWindow& w = signed_in_window();
        SyncMessage request = message(FILE_REQUEST_TYPE, "f1");
        request.to.reset(); // a request for every device is accepted too
        request.filename = QStringLiteral("folder/report.txt");
        w._on_file_request(request);
        QCOMPARE(w._recv_batch_total, 1);
        QCOMPARE(w.main_page()->file_status_label->text(), QString("Waiting for upload of 1 file(s)"));
        QCOMPARE(w.main_page()->progress_bar->format(), QString("Waiting…"));

        fx.stub->reply("GET", "/download/f1", 200, "report body", "application/octet-stream");
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "f1"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes(), QStringList{"information|All Files Received|1 file(s) received in " + downloads()});
        QCOMPARE(read_file(QDir(downloads()).filePath("report.txt")), QString("report body"));
        const auto gets = fx.requests_to("/download/f1");
        QCOMPARE(gets.size(), std::size_t(1));
        QCOMPARE(gets.front().header("X-File-Token"), std::string("tok-f1"));

        w._on_file_ready(message(FILE_READY_TYPE, "f1"));
        w._on_file_ready(message(FILE_READY_TYPE, "never-announced"));
        QTest::qWait(200);
        QCOMPARE(fx.requests_to("/download/f1").size(), std::size_t(1));
        QCOMPARE(fx.requests_to("/download/never-announced").size(), std::size_t(0));
    }

    // Names another device may send: whatever they hold, a file lands only in Downloads (under
    // its last path component) or not at all, and nothing already there is replaced.
    void hostile_names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("lands_as"); // empty: refused with the receiving box
        QTest::newRow("parent") << QStringLiteral("../x") << QStringLiteral("x");
        QTest::newRow("climbing") << QStringLiteral("a/../../x") << QStringLiteral("x");
        QTest::newRow("backslash") << QStringLiteral("..\\x") << QStringLiteral("x");
        QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << QStringLiteral("passwd");
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("dot") << QStringLiteral(".") << QString();
        QTest::newRow("dot dot") << QStringLiteral("..") << QString();
        QTest::newRow("ends in dot dot") << QStringLiteral("a/..") << QString();
        QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << QString();
        QTest::newRow("too long") << QString(300, QChar('n')) << QString();
        QTest::newRow("control characters") << QStringLiteral("c\x01\x1b[2Jd")
                                            << QStringLiteral("c\x01\x1b[2Jd");
        QTest::newRow("a folder in Downloads") << QStringLiteral("taken") << QStringLiteral("taken (1)");
    }
    void hostile_names() {
        QFETCH(QString, name);
        QFETCH(QString, lands_as);
        MainWindow& w = signed_in_window();
        QVERIFY(QDir().mkpath(QDir(downloads()).filePath("taken")));
        const auto tree = [&] {
            QStringList out;
            QDirIterator it(fx.home->path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                out << it.next();
            out.sort();
            return out;
        };
        const QStringList before = tree();

        SyncMessage request = message(FILE_REQUEST_TYPE, "f5");
        request.filename = name;
        w._on_file_request(request);
        fx.stub->reply("GET", "/download/f5", 200, "payload", "application/octet-stream");
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "f5"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 1);

        QStringList added;
        for (const QString& path : tree())
            if (!before.contains(path))
                added << path;
        const QString received = QDir(config_dir()).filePath("received");
        if (lands_as.isEmpty()) {
            QVERIFY2(fx.boxes().first().startsWith("critical|Error Receiving File|"),
                     qPrintable(fx.boxes().first()));
            for (const QString& path : added)
                QVERIFY2(path.startsWith(received), qPrintable(path));
        } else {
            QVERIFY2(fx.boxes().first().startsWith("information|All Files Received|"),
                     qPrintable(fx.boxes().first()));
            const QString landed = QDir(downloads()).filePath(lands_as);
            QCOMPARE(read_file(landed), QString("payload"));
            for (const QString& path : added)
                QVERIFY2(path == landed || path.startsWith(received), qPrintable(path));
        }
        QVERIFY(QFileInfo(QDir(downloads()).filePath("taken")).isDir());
    }

    // A name that cannot be a file here fails with the receiving box, and nothing is written.
    void unusable_name_fails_clearly() {
        MainWindow& w = signed_in_window();
        SyncMessage request = message(FILE_REQUEST_TYPE, "f2");
        request.filename = QString(300, QChar('n'));
        w._on_file_request(request);
        fx.stub->reply("GET", "/download/f2", 200, "x", "application/octet-stream");
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "f2"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes().first().startsWith("critical|Error Receiving File|"), qPrintable(fx.boxes().first()));
        QVERIFY(fx.boxes().first().contains("File name too long"));
        QVERIFY(!QFileInfo::exists(downloads()) || QDir(downloads()).isEmpty());
    }

    // The disk fills up while a file arrives (a file-size limit stands in for a full disk):
    // a clear box, nothing half-written in Downloads, nothing there replaced, and the next
    // file arrives once there is room again.
    void full_disk_fails_clearly_and_loses_nothing() {
        MainWindow& w = signed_in_window();
        QVERIFY(QDir().mkpath(downloads()));
        const QString kept = QDir(downloads()).filePath("note.txt");
        QFile f(kept);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("the user's own note") > 0);
        f.close();

        w._on_file_request(message(FILE_REQUEST_TYPE, "f3"));
        fx.stub->reply("GET", "/download/f3", 200, std::string(256 * 1024, 'b'),
                       "application/octet-stream");
        rlimit before{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of a signal
        rlimit limited = before;
        limited.rlim_cur = 64 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "f3"));
        const bool answered = fx.answers->wait_done(30000);
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, old_handler);
        QVERIFY(answered);
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes().first().startsWith("critical|Error Receiving File|"),
                 qPrintable(fx.boxes().first()));
        QVERIFY2(fx.boxes().first().contains("File too large"), qPrintable(fx.boxes().first()));
        QCOMPARE(QDir(downloads()).entryList(QDir::Files), QStringList{"note.txt"});
        QCOMPARE(read_file(kept), QString("the user's own note"));

        // The failed file ended its batch; the next file is a batch of its own and completes.
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(w._recv_batch_total, 0);
        fx.answers->expect_message();
        w._on_file_request(message(FILE_REQUEST_TYPE, "f4"));
        fx.stub->reply("GET", "/download/f4", 200, "room again", "application/octet-stream");
        w._on_file_ready(message(FILE_READY_TYPE, "f4"));
        QTRY_COMPARE_WITH_TIMEOUT(read_file(QDir(downloads()).filePath("note (1).txt")),
                                  QString("room again"), 30000);
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 2);
        QVERIFY2(fx.boxes().at(1).startsWith("information|All Files Received|1 file(s)"),
                 qPrintable(fx.boxes().at(1)));
        QCOMPARE(read_file(kept), QString("the user's own note"));
    }

    // The relay's connection ends 100000 bytes into every attempt: after the last one the
    // receiving box, nothing in Downloads, and the next file arrives whole. (An upload whose relay dies mid-body is in
    // test_service_outages, against the real relay.)
    void cut_download_fails_clearly_and_the_next_lands() {
        MainWindow& w = signed_in_window();
        // Every attempt is cut the same way: the first and three more, a short wait between.
        w.ft->set_resume_waits({std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                std::chrono::milliseconds(10)});
        QVERIFY(QDir().mkpath(downloads()));
        w._on_file_request(message(FILE_REQUEST_TYPE, "f6"));
        fx.stub->on("GET", "/download/f6", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1 << 20, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                         // Each attempt, resumed or not, gets this far.
                                         const std::string part(100000, 'q');
                                         sink.write(part.data(), part.size());
                                         return false; // the connection closes here
                                     });
        });
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "f6"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes().first().startsWith("critical|Error Receiving File|"),
                 qPrintable(fx.boxes().first()));
        QVERIFY(w.main_page()->progress_bar->isHidden());
        QCOMPARE(QDir(downloads()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
        const auto gets = fx.requests_to("/download/f6");
        QCOMPARE(gets.size(), std::size_t(4));
        QVERIFY(!gets.front().has_header("Range"));
        QCOMPARE(gets.back().header("Range"), std::string("bytes=300000-"));

        // The failed file ended its batch; the next one completes a batch of its own.
        fx.answers->expect_message();
        w._on_file_request(message(FILE_REQUEST_TYPE, "f7"));
        fx.stub->reply("GET", "/download/f7", 200, "whole", "application/octet-stream");
        w._on_file_ready(message(FILE_READY_TYPE, "f7"));
        QTRY_COMPARE_WITH_TIMEOUT(QDir(downloads()).entryList(QDir::Files), QStringList{"note.txt"},
                                  30000);
        QCOMPARE(read_file(QDir(downloads()).filePath("note.txt")), QString("whole"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 2);
    }

    // A sealed request's file is opened while it downloads: intact, the plain bytes land in
    // Downloads; with one byte changed in the middle of the stream, the receiving box says so
    // and nothing reaches Downloads or stays in the received folder.
    void sealed_file_lands_only_when_it_verifies_data() {
        QTest::addColumn<bool>("changed");
        QTest::newRow("intact") << false;
        QTest::newRow("byte changed in the middle") << true;
    }
    void sealed_file_lands_only_when_it_verifies() {
        QFETCH(bool, changed);
        MainWindow& w = signed_in_window();
        const SecretKey key = *SecretKey::from_stored_form(std::string(64, '3'));
        w._e2e->set_key(key);
        QVERIFY(QDir().mkpath(downloads()));
        std::string plain(300000, '\0');
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = char(i * 13 + i / 1000);
        StreamSealer sealer(key);
        std::string stream = sealer.push(plain);
        stream += sealer.finish();
        if (changed)
            stream[stream.size() / 2] ^= 0x10;

        SyncMessage request = message(FILE_REQUEST_TYPE, "f8");
        request.sealed = QStringLiteral("opened by the window already");
        request.filename = QStringLiteral("sealed.bin");
        w._on_file_request(request);
        fx.stub->reply("GET", "/download/f8", 200, stream, "application/octet-stream");
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "f8"));
        QVERIFY(fx.answers->wait_done(30000));
        const QString received = QDir(config_dir()).filePath("received");
        QCOMPARE(QDir(received).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{});
        if (!changed) {
            QCOMPARE(
                fx.boxes(),
                QStringList{"information|All Files Received|1 file(s) received in " + downloads()});
            QFile f(QDir(downloads()).filePath("sealed.bin"));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll().toStdString() == plain);
            return;
        }
        QCOMPARE(fx.boxes(), QStringList{QStringLiteral("critical|Error Receiving File|") +
                                         QString::fromUtf8(SEALED_FILE_REFUSED)});
        QCOMPARE(QDir(downloads()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{});
    }

    // A token from another device that would add header lines of its own (or is otherwise no
    // header text) is refused before any request reaches the relay.
    void hostile_token_is_refused_data() {
        QTest::addColumn<QString>("token");
        QTest::newRow("line break") << QStringLiteral("abc\r\nX-Injected: yes");
        QTest::newRow("bare newline") << QStringLiteral("abc\nX-Injected: yes");
        QTest::newRow("space") << QStringLiteral("abc def");
        QTest::newRow("not ASCII") << QStringLiteral("abc\u00e9");
    }
    void hostile_token_is_refused() {
        QFETCH(QString, token);
        MainWindow& w = signed_in_window();
        SyncMessage request = message(FILE_REQUEST_TYPE, "f8");
        request.token = token;
        w._on_file_request(request);
        fx.stub->reply("GET", "/download/f8", 200, "body", "application/octet-stream");
        fx.answers->expect_message();
        w._on_file_ready(message(FILE_READY_TYPE, "f8"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes().first().startsWith("critical|Error Receiving File|"),
                 qPrintable(fx.boxes().first()));
        QCOMPARE(fx.requests_to("/download/f8").size(), std::size_t(0));
        QCOMPARE(fx.requests_to("/get_config").size(), std::size_t(0));
    }

    // The six relay signals carry each notification to its handler.
    void relay_signals_reach_their_handlers() {
        MainWindow& w = signed_in_window();
        QProgressBar* bar = w.main_page()->progress_bar;
        Q_EMIT w.file_receive_started(QStringLiteral("x"));
        QCOMPARE(bar->format(), QString("Receiving… 0%"));
        Q_EMIT w.file_recv_progress(30);
        QCOMPARE(bar->format(), QString("Receiving… 30%"));
        Q_EMIT w.file_send_progress(40);
        QCOMPARE(bar->format(), QString("Sending… 40%"));
        fx.answers->expect_message();
        Q_EMIT w.file_send_error(QStringLiteral("up failed"));
        QVERIFY(fx.answers->wait_done(30000));
        fx.answers->expect_message();
        Q_EMIT w.file_receive_error(QStringLiteral("down failed"));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes(), (QStringList{"critical|Error Sending File|up failed",
                                          "critical|Error Receiving File|down failed"}));
        const QString path = received_file(QStringLiteral("sig.txt"), "by signal");
        w._recv_batch_total = 1;
        fx.answers->expect_message();
        Q_EMIT w.file_received(path);
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(read_file(QDir(downloads()).filePath("sig.txt")), QString("by signal"));
    }

    // A download without a length shows a moving bar, never a percentage.
    void download_without_length_is_busy() {
        MainWindow& w = signed_in_window();
        w._on_receive_started("x");
        w._on_recv_progress(-1);
        QCOMPARE(w.main_page()->progress_bar->maximum(), 0);
        QCOMPARE(w.main_page()->progress_bar->format(), QString("Receiving…"));
        w._on_recv_progress(40);
        QCOMPARE(w.main_page()->progress_bar->maximum(), 100);
        QCOMPARE(w.main_page()->progress_bar->format(), QString("Receiving… 40%"));
        w._on_recv_progress(30);
        QCOMPARE(w.main_page()->progress_bar->format(), QString("Receiving… 40%"));
    }
};

QTEST_MAIN(TestMainWindowTransfers)
#include "test_main_window_transfers.moc"
