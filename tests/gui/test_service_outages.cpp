// The window against a real tandrel-server that dies (SIGKILL, by the PID this test started)
// in the middle of a flow: sign-in, the device list refresh, an upload, a download. Whatever
// step it dies in, the user gets a clear box or status, nothing stored is damaged, nothing half
// made lands in Downloads, and once the service is back the next attempt works.
#include <atomic>
#include <csignal>
#include <memory>

#include <sys/types.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include "core/config_manager.h"
#include "gui/main_page.h"
#include "gui/main_window.h"
#include "gui/window_fixture.h"
#include "support/modal_answerer.h"
#include "support/server_fixture.h"
#include "support/test_env.h"
#include "sync/sync_message.h"
#include "transfer/file_transfer_manager.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

// The attempts after a cut, close together: the service is still down for each of them.
const std::vector<std::chrono::milliseconds> QUICK_RESUMES = {
    std::chrono::milliseconds(10), std::chrono::milliseconds(10), std::chrono::milliseconds(10)};

const QString PASSWORD = QStringLiteral("outage test password");
const QString REFRESH_FAILED = QStringLiteral("Unable to refresh device list; check connection");

enum class Stage {
    SignInRequest,    // dies before the sign-in request reaches it
    SignInRegistered, // dies once the sign-in is stored and this device registered
    DeviceList,       // dies before a refresh of the device list
    Upload,           // dies with a quarter of a file uploaded
    Download,         // dies with a tenth of a file downloaded
};

// Running and not yet a zombie: a zombie holds no sockets any more.
bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z' &&
           text.at(close + 2) != 'X';
}

// Waits without an event loop: the transfer hooks run on the transfers' own threads.
bool wait_dead(qint64 pid) {
    QDeadlineTimer deadline(30000);
    while (alive(pid) && !deadline.hasExpired())
        QThread::msleep(5);
    return !alive(pid);
}

// SIGKILL, from whatever thread (so no test macros here): the server ends at once, in whatever
// it was doing, and its broker follows it (the parent-death signal the server gives it). True
// once it is dead.
bool kill_by_pid(qint64 pid) {
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0 && wait_dead(pid);
}

QString boxes_of(const ModalAnswerer& answers) {
    QStringList out;
    for (const ModalAnswerer::Seen& s : answers.seen())
        out << ModalAnswerer::kind_name(s.kind) + QLatin1Char('|') + s.title + QLatin1Char('|') +
                   s.text;
    return out.join(QLatin1Char('\n'));
}

SyncMessage message(const QString& type, const QString& fid, const QString& device,
                    const QString& token = {}) {
    SyncMessage m;
    m.type = type;
    m.from = device;
    m.to = device;
    m.file_id = fid;
    m.filename = QStringLiteral("big.bin");
    if (!token.isEmpty())
        m.token = token;
    return m;
}

QByteArray sha256_of(const QString& path) {
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return {};
    return hash.result();
}

} // namespace

class TestServiceOutages : public QObject {
    Q_OBJECT

    ServerFixture server_;
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<ModalAnswerer> answers_;
    std::unique_ptr<MainWindow> window_;
    QString email_;

    MainWindow& new_window() {
        window_ = std::make_unique<MainWindow>(ServiceEndpoint{
            server_.base_url().toStdString(), server_.ca_file().toStdString()});
        WindowFixture::settle(*window_);
        return *window_;
    }

    // A real sign-in with the service up; the timers are stopped so that only the test asks
    // the service.
    void sign_in(MainWindow& w) {
        const qsizetype boxes_before = answers_->seen().size();
        w.on_sign_in(email_, PASSWORD);
        QVERIFY(WindowFixture::settle(w));
        QVERIFY2(answers_->seen().size() == boxes_before, qPrintable(boxes_of(*answers_)));
        QCOMPARE(WindowFixture::current_page(w), QString("main"));
        QVERIFY(!w.device_id.isEmpty());
        w._refresh_timer->stop();
        w._device_timer->stop();
    }

    bool kill_service() { return kill_by_pid(server_.pid()); }

    // Back with the same data folder and ports, once the old broker has let go of its port.
    void restart_service() {
        const qint64 broker = server_.broker_pid();
        server_.stop(); // reaps the killed process
        QTRY_VERIFY_WITH_TIMEOUT(!alive(broker), 30000);
        QVERIFY2(server_.start(), qPrintable(server_.error()));
    }

    QString downloads() const { return QDir(home_->path()).filePath("Downloads"); }

    QString file(const QString& name, qint64 size) {
        const QString path = QDir(home_->path()).filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qsizetype i = 0; i < block.size(); ++i)
            block[i] = char((i * 131) >> 3);
        for (qint64 left = size; left > 0; left -= block.size())
            f.write(block.constData(), qMin<qint64>(left, block.size()));
        return path;
    }

    // Requests one file for this same device and, as its acknowledgement would, starts the
    // upload: the new file ID and its token (empty when the request failed).
    std::pair<QString, QString> start_upload(MainWindow& w, const QString& path) {
        const QList<QString> before = w._pending_sends.keys();
        w._send_files({path}, w.device_id);
        // The token is fetched off the GUI thread; the pending send appears once it is there.
        if (!QTest::qWaitFor([&] { return w._pending_sends.size() > before.size(); }, 30000))
            return {};
        for (const QString& fid : w._pending_sends.keys()) {
            if (before.contains(fid))
                continue;
            w._on_file_ack(message(FILE_ACK_TYPE, fid, w.device_id));
            return {fid, w._pending_sends.value(fid).token.value_or(QString())};
        }
        return {};
    }

    // Everything stored is as readable as before: config.json a whole JSON object (nothing
    // kept aside as damaged), the certificate files present, the keyring entries readable.
    void store_intact(bool signed_in) {
        QFile f(config_file());
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(config_file()));
        QVERIFY(QJsonDocument::fromJson(f.readAll()).isObject());
        QVERIFY(QDir(config_dir()).entryList({"config.json.damaged*"}).isEmpty());
        ConfigManager cfg;
        QVERIFY(ConfigManager::take_recovery_note().isEmpty());
        QCOMPARE(cfg.get_user().has_value(), signed_in);
        QCOMPARE(cfg.get_device_id().has_value(), signed_in);
        QCOMPARE(cfg.get_mqtt_creds().has_value(), signed_in);
        if (signed_in) {
            const MqttCreds creds = *cfg.get_mqtt_creds();
            for (const QString& pem : {creds.ca_path, creds.cert_path, creds.key_path})
                QVERIFY2(QFileInfo(pem).size() > 0, qPrintable(pem));
        }
    }

private Q_SLOTS:
    void initTestCase() {
        if (!secret_service_available())
            QSKIP("no Secret Service in this session (run through scripts/test)");
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        QVERIFY2(server_.start(), qPrintable(server_.error()));
    }
    void init() {
        home_ = std::make_unique<TempHome>();
        answers_ = std::make_unique<ModalAnswerer>();
        if (!server_.running())
            QVERIFY2(server_.start(), qPrintable(server_.error()));
    }
    void cleanup() {
        window_.reset();
        answers_.reset();
        try {
            ConfigManager().clear_all();
        } catch (const std::exception& e) {
            qWarning("could not clean the keyring: %s", e.what());
        }
        home_.reset();
    }
    void cleanupTestCase() { server_.stop(); }

    void service_dies_mid_flow_data() {
        QTest::addColumn<Stage>("stage");
        QTest::newRow("sign-in request") << Stage::SignInRequest;
        QTest::newRow("sign-in, device registered") << Stage::SignInRegistered;
        QTest::newRow("device list refresh") << Stage::DeviceList;
        QTest::newRow("upload") << Stage::Upload;
        QTest::newRow("download") << Stage::Download;
    }
    void service_dies_mid_flow() {
        QFETCH(Stage, stage);
        email_ = QStringLiteral("outage-%1@example.org").arg(int(stage));
        QString why;
        QVERIFY2(!server_.sign_up(email_, PASSWORD, &why).isEmpty(), qPrintable(why));
        MainWindow& w = new_window();
        QCOMPARE(WindowFixture::current_page(w), QString("sign_in"));
        QVERIFY(QDir().mkpath(downloads()));

        switch (stage) {
        case Stage::SignInRequest: {
            QVERIFY(kill_service());
            answers_->expect_message();
            CapturedOutput out;
            w.on_sign_in(email_, PASSWORD);
            QVERIFY(WindowFixture::settle(w));
            const QString printed = out.take().out;
            QVERIFY(answers_->wait_done());
            // The box says what really failed, and so does the one line on standard output.
            QVERIFY2(boxes_of(*answers_).startsWith("critical|Error|Could not reach the service (/sign_in)"),
                     qPrintable(boxes_of(*answers_)));
            QVERIFY2(printed.contains("/sign_in"), qPrintable(printed));
            QCOMPARE(WindowFixture::current_page(w), QString("sign_in"));
            store_intact(false);

            restart_service();
            window_.reset();
            sign_in(new_window());
            store_intact(true);
            QCOMPARE(window_->main_page()->list->count(), 1);
            break;
        }
        case Stage::SignInRegistered: {
            // The main page shows once the sign-in is stored and the device registered; the
            // refresh and the connection that follow find the service gone.
            bool killed = false;
            connect(w.stack, &QStackedWidget::currentChanged, this, [&] {
                if (!killed && WindowFixture::current_page(w) == "main")
                    killed = kill_service();
            });
            answers_->expect_message();
            CapturedOutput out;
            w.on_sign_in(email_, PASSWORD);
            QVERIFY(WindowFixture::settle(w));
            const QString printed = out.take().out;
            QVERIFY(killed);
            QVERIFY(answers_->wait_done());
            QCOMPARE(boxes_of(*answers_), QString("critical|Error|No remote configuration"));
            QVERIFY2(!printed.trimmed().isEmpty() && !printed.contains(PASSWORD),
                     qPrintable(printed));
            QCOMPARE(w.main_page()->net_status_label->text(), REFRESH_FAILED);
            QVERIFY(!w.mqtt);
            QCOMPARE(WindowFixture::running_session_timers(w), 0);
            // What was done stays done: the next start restores this sign-in.
            store_intact(true);

            restart_service();
            w.on_refresh();
            QVERIFY(WindowFixture::settle(w));
            QCOMPARE(w.main_page()->net_status_label->text(), QString());
            QCOMPARE(w.main_page()->list->count(), 1);
            QCOMPARE(w.main_page()->list->item(0)->data(Qt::UserRole).toString(), w.device_id);
            w.on_toggle_conn();
            QVERIFY(WindowFixture::settle(w));
            QVERIFY(w.mqtt);
            QTRY_COMPARE_WITH_TIMEOUT(w.main_page()->sync_label->text(), QString("Syncing: ✅"),
                                      30000);
            break;
        }
        case Stage::DeviceList: {
            sign_in(w);
            QCOMPARE(w.main_page()->list->count(), 1);
            QVERIFY(kill_service());
            w.on_refresh();
            QVERIFY(WindowFixture::settle(w));
            QCOMPARE(w.main_page()->net_status_label->text(), REFRESH_FAILED);
            QCOMPARE(w.main_page()->list->count(), 1); // the last list stays up
            QCOMPARE(WindowFixture::current_page(w), QString("main"));
            QVERIFY(answers_->seen().isEmpty());
            store_intact(true);

            restart_service();
            w.on_refresh();
            QVERIFY(WindowFixture::settle(w));
            QCOMPARE(w.main_page()->net_status_label->text(), QString());
            QCOMPARE(w.main_page()->list->count(), 1);
            break;
        }
        case Stage::Upload: {
            sign_in(w);
            // The service stays away through every attempt to go on (see test_resumed_transfers
            // for transfers that do go on).
            w.ft->set_resume_waits(QUICK_RESUMES);
            const QString path = file("big.bin", 4 << 20);
            std::atomic<bool> tried{false};
            std::atomic<bool> killed{false};
            const qint64 pid = server_.pid();
            connect(w.ft, &FileTransferManager::send_progress, this,
                    [&](const QString&, int pct) {
                        if (pct >= 25 && !tried.exchange(true))
                            killed = kill_by_pid(pid);
                    },
                    Qt::DirectConnection);
            answers_->expect_message();
            QVERIFY(!start_upload(w, path).first.isEmpty());
            QVERIFY(answers_->wait_done(60000));
            QVERIFY(killed);
            QCOMPARE(answers_->seen().size(), 1);
            QVERIFY2(boxes_of(*answers_).startsWith("critical|Error Sending File|"),
                     qPrintable(boxes_of(*answers_)));
            QVERIFY(w.main_page()->progress_bar->isHidden());
            store_intact(true);
            QVERIFY(QDir(downloads()).isEmpty());

            restart_service();
            w.ft->disconnect(this);
            answers_->expect_message();
            QVERIFY(!start_upload(w, path).first.isEmpty());
            QVERIFY(answers_->wait_done(60000));
            QCOMPARE(boxes_of(*answers_).section('\n', 1),
                     QString("information|All Files Sent|1 file(s) sent successfully."));
            break;
        }
        case Stage::Download: {
            sign_in(w);
            w.ft->set_resume_waits(QUICK_RESUMES);
            const qint64 size = 32 << 20; // well beyond what the sockets hold in flight
            const QString path = file("big.bin", size);
            answers_->expect_message();
            const auto [fid, token] = start_upload(w, path);
            QVERIFY(!fid.isEmpty());
            QVERIFY(answers_->wait_done(120000));
            QCOMPARE(boxes_of(*answers_),
                     QString("information|All Files Sent|1 file(s) sent successfully."));

            std::atomic<bool> tried{false};
            std::atomic<bool> killed{false};
            const qint64 pid = server_.pid();
            connect(w.ft, &FileTransferManager::recv_progress, this,
                    [&](const QString&, int pct) {
                        if (pct >= 10 && !tried.exchange(true))
                            killed = kill_by_pid(pid);
                    },
                    Qt::DirectConnection);
            w._on_file_request(message(FILE_REQUEST_TYPE, fid, w.device_id, token));
            answers_->expect_message();
            w._on_file_ready(message(FILE_READY_TYPE, fid, w.device_id, token));
            QVERIFY(answers_->wait_done(120000));
            QVERIFY(killed);
            QCOMPARE(answers_->seen().size(), 2);
            QVERIFY2(boxes_of(*answers_).section('\n', 1).startsWith("critical|Error Receiving File|"),
                     qPrintable(boxes_of(*answers_)));
            QVERIFY(w.main_page()->progress_bar->isHidden());
            QVERIFY(QDir(downloads()).isEmpty());
            store_intact(true);

            // The relay still holds the whole file: announced again, it arrives whole.
            restart_service();
            w.ft->disconnect(this);
            // The failed file ended its batch: this one completes a batch of its own.
            answers_->expect_message();
            w._on_file_request(message(FILE_REQUEST_TYPE, fid, w.device_id, token));
            w._on_file_ready(message(FILE_READY_TYPE, fid, w.device_id, token));
            QTRY_COMPARE_WITH_TIMEOUT(QDir(downloads()).entryList(QDir::Files),
                                      QStringList{"big.bin"}, 120000);
            QCOMPARE(sha256_of(QDir(downloads()).filePath("big.bin")), sha256_of(path));
            QVERIFY(answers_->wait_done(120000));
            QCOMPARE(answers_->seen().size(), 3);
            QVERIFY2(boxes_of(*answers_).section('\n', 2).startsWith("information|All Files Received|1 file(s)"),
                     qPrintable(boxes_of(*answers_)));
            break;
        }
        }
    }

    // Started while the service and its broker are down, the window keeps trying and connects
    // once they are back, with no click; the page tells trying from stopped all along. Then the
    // same outage while connected, and the button that stops the trying.
    void sync_comes_back_by_itself() {
        email_ = QStringLiteral("recovers@example.org");
        QString why;
        QVERIFY2(!server_.sign_up(email_, PASSWORD, &why).isEmpty(), qPrintable(why));
        sign_in(new_window());
        window_->on_disconnect(); // one client per device ID on the broker
        window_.reset();

        QVERIFY(kill_service());
        MainWindow& w = new_window();
        MainPage* page = w.main_page();
        QCOMPARE(WindowFixture::current_page(w), QString("main"));
        QCOMPARE(page->sync_label->text(), QString("Connecting…"));
        QCOMPARE(page->btn_toggle->text(), QString("Disconnect"));
        QCOMPARE(page->net_status_label->text(), QString("Could not connect MQTT"));
        QVERIFY(!w.mqtt);
        QVERIFY(!w._device_timer);

        restart_service();
        QTRY_COMPARE_WITH_TIMEOUT(page->sync_label->text(), QString("Syncing: ✅"), 150000);
        QCOMPARE(page->btn_toggle->text(), QString("Disconnect"));
        // The restore's device watch follows the connection it waited for.
        QVERIFY(WindowFixture::timer_running(w._device_timer));
        QVERIFY2(answers_->seen().isEmpty(), qPrintable(boxes_of(*answers_)));

        // Lost while connected: the client tries again by itself, and the page says so.
        QVERIFY(kill_service());
        QTRY_COMPARE_WITH_TIMEOUT(page->sync_label->text(), QString("Connecting…"), 60000);
        QCOMPARE(page->btn_toggle->text(), QString("Disconnect"));
        restart_service();
        QTRY_COMPARE_WITH_TIMEOUT(page->sync_label->text(), QString("Syncing: ✅"), 150000);

        // The button stops it: nothing is trying any more.
        page->btn_toggle->click();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(!w.mqtt);
        QCOMPARE(page->sync_label->text(), QString("Syncing: ❌"));
        QCOMPARE(page->btn_toggle->text(), QString("Connect"));
        QVERIFY2(answers_->seen().isEmpty(), qPrintable(boxes_of(*answers_)));
    }
};

QTEST_MAIN(TestServiceOutages)
#include "test_service_outages.moc"
