// A signed-in, connected window whose service stops answering: it hangs (accepts and sends
// nothing), trickles (a byte now and then, never tripping the per-wait limit), or refuses
// connections. With the session timers ticking fast, the window keeps handling events, the timers
// do not pile up calls behind the stuck one, a close and a second start are answered, and a
// peer's clipboard text is taken over. Once the service answers again the session is as before.
#include <atomic>
#include <chrono>
#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QPlainTextEdit>
#include <QPushButton>

#include "gui/activation_library.h"
#include "gui/single_instance.h"
#include "net/mqtt_client.h"
#include "sync/clipboard_monitor.h"
#include "sync/sync_message.h"
#include "window_test.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

enum class Mode { Hanging, Trickling, Refusing };

constexpr int DEADLINE_MS = 30000;
// Fast enough that a window waiting on the service would queue dozens of calls per timer.
constexpr int FAST_TICK_MS = 100;

// What the service's stuck handlers share with the test: how many are stuck, and when to let go.
struct Gate {
    std::atomic<int> inside{0};
    std::atomic<bool> open{false};
};

// Ticks every 20 ms on the GUI thread and remembers the longest gap between two ticks.
class StallProbe : public QObject {
public:
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
            ++ticks_;
        });
        last_ = Clock::now();
        timer_.start();
    }
    int ticks() const { return ticks_; }
    qint64 longest_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(longest_).count();
    }

private:
    using Clock = std::chrono::steady_clock;
    QTimer timer_;
    Clock::time_point last_;
    Clock::duration longest_{};
    int ticks_ = 0;
};

std::string expiry_in(int seconds) {
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate).toStdString();
}

} // namespace

Q_DECLARE_METATYPE(Mode)

class TestWindowStaysLive : public WindowTest {
    Q_OBJECT

    // Every call the timers make (and the connect step's) gets stuck the same way.
    void break_service(Mode mode, const std::shared_ptr<Gate>& gate) {
        if (mode == Mode::Refusing) {
            fx.stub->stop();
            return;
        }
        StubHttpsServer* stub = fx.stub.get();
        StubHttpsServer::Handler handler;
        if (mode == Mode::Hanging) {
            handler = [gate, stub](const httplib::Request&, httplib::Response& res) {
                ++gate->inside;
                while (!gate->open && stub->pause(std::chrono::milliseconds(20))) {
                }
                --gate->inside;
                res.status = 503;
            };
        } else {
            handler = [gate, stub](const httplib::Request&, httplib::Response& res) {
                res.status = 200;
                res.set_chunked_content_provider(
                    "application/json", [gate, stub](size_t offset, httplib::DataSink& sink) {
                        if (offset == 0)
                            ++gate->inside;
                        if (gate->open || !stub->pause(std::chrono::milliseconds(1000))) {
                            --gate->inside;
                            sink.done();
                            return true;
                        }
                        sink.write(" ", 1);
                        return true;
                    });
            };
        }
        for (const auto& [method, path] :
             std::vector<std::pair<std::string, std::string>>{{"POST", "/get_devices"},
                                                              {"GET", "/important_news"},
                                                              {"POST", "/wormhole/members"},
                                                              {"GET", "/get_config"}})
            stub->on(method, path, handler);
    }

    // A peer device of the same account on the test broker.
    std::unique_ptr<MQTTClient> connected_peer() {
        const MqttCreds creds{fx.broker->username(), fx.broker->password(), fx.pki.ca_cert(),
                              fx.client.cert, fx.client.key};
        auto peer = std::make_unique<MQTTClient>(
            creds, QStringLiteral("dev-peer"), BrokerAddress{fx.broker->host(), fx.broker->port()});
        QSignalSpy up(peer.get(), &MQTTClient::connected);
        peer->sig_connect();
        if (!up.wait(DEADLINE_MS))
            return nullptr;
        return peer;
    }

private Q_SLOTS:
    void window_stays_live_while_the_service_does_not_answer_data() {
        QTest::addColumn<Mode>("mode");
        QTest::newRow("hanging") << Mode::Hanging;
        QTest::newRow("trickling") << Mode::Trickling;
        QTest::newRow("refusing") << Mode::Refusing;
    }
    void window_stays_live_while_the_service_does_not_answer() {
        QFETCH(Mode, mode);
        fx.stub->reply("POST", "/wormhole/create", 200,
                       write_json(Json{{"wormhole_id", "WH1"},
                                       {"topic", "wormhole/WH1"},
                                       {"expires_at", expiry_in(15 * 60)},
                                       {"members", Json::array({Json{{"device_id", "dev-this"}}})}}));
        fx.stub->reply("POST", "/wormhole/leave", 200, "{}");
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        QTRY_COMPARE_WITH_TIMEOUT(w.main_page()->sync_label->text(), QStringLiteral("Syncing: ✅"),
                                  DEADLINE_MS);
        w._create_wormhole();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(w._current_wormhole_id);
        activation_library::start_activation_server(&w);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto peer = connected_peer();
        QVERIFY(peer);

        auto gate = std::make_shared<Gate>();
        break_service(mode, gate);
        for (QTimer* t : {w._refresh_timer, w._device_timer, w._wh_timer})
            t->setInterval(FAST_TICK_MS);
        StallProbe probe;

        if (mode != Mode::Refusing)
            QTRY_VERIFY_WITH_TIMEOUT(gate->inside > 0, DEADLINE_MS);
        // A call is stuck in the service: the event loop still runs what is queued for it.
        bool probed = false;
        QTimer::singleShot(0, &w, [&probed] { probed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(probed, DEADLINE_MS);
        if (mode != Mode::Refusing)
            QVERIFY(gate->inside > 0);

        // Closing hides the window (minimises it, with no tray here); a second start brings it
        // back.
        w.close();
        QVERIFY(!w.isVisible() || w.isMinimized());
        QLocalSocket second_start;
        second_start.connectToServer(single_instance::socket_name(), QIODevice::WriteOnly);
        QVERIFY(second_start.waitForConnected(5000));
        second_start.write(single_instance::ACTIVATE);
        second_start.flush();
        QTRY_VERIFY_WITH_TIMEOUT(w.isVisible() && !w.isMinimized(), DEADLINE_MS);
        second_start.disconnectFromServer();

        // Another device's copy arrives over the broker, which still runs.
        const QString text = QStringLiteral("copied on the peer while the service hangs");
        peer->publish(w.user_topic(), clipboard_message(QStringLiteral("dev-peer"), text));
        QTRY_COMPARE_WITH_TIMEOUT(clipboard_text(), text, DEADLINE_MS);
        QCOMPARE(w.main_page()->current_clip_text->toPlainText(), text);

        // Many ticks later, each timer holds at most its one call (the refresh two: the news
        // and the list), not one per tick.
        QTest::qWait(30 * FAST_TICK_MS);
        QVERIFY2(w.calls_under_way() <= 6, qPrintable(QString::number(w.calls_under_way())));
        if (mode != Mode::Refusing)
            QVERIFY(gate->inside > 0);
        qInfo("longest GUI-thread stall: %lld ms over %d probe ticks", probe.longest_ms(),
              probe.ticks());

        // Answers again (503 for the hanging service, a cut body for the trickling one): the
        // refresh says so, the watch keeps the session, the connection stays.
        gate->open = true;
        for (QTimer* t : {w._refresh_timer, w._device_timer, w._wh_timer})
            t->stop();
        QVERIFY(WindowFixture::settle(w, 60000));
        QCOMPARE(w.main_page()->net_status_label->text(),
                 QStringLiteral("Unable to refresh device list; check connection"));
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QVERIFY(!w.user.isEmpty());
        QVERIFY(w.mqtt);
        QCOMPARE(w.main_page()->sync_label->text(), QStringLiteral("Syncing: ✅"));
        QCOMPARE(fx.boxes(), QStringList());
        peer->sig_disconnect();
    }

    // A start whose service hangs: the window is built and can be shown before the restore has
    // asked the service anything, and the restore's calls do not hold it.
    void start_does_not_wait_for_the_service() {
        auto gate = std::make_shared<Gate>();
        break_service(Mode::Hanging, gate);
        fx.store_signed_in(true);
        auto w = std::make_unique<MainWindow>(
            ServiceEndpoint{fx.stub->base_url(), fx.stub->ca_bundle()});
        QCOMPARE(fx.stub->request_count(), std::size_t(0));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTRY_VERIFY_WITH_TIMEOUT(gate->inside > 0, DEADLINE_MS);
        QCOMPARE(WindowFixture::current_page(*w), QStringLiteral("main"));
        bool probed = false;
        QTimer::singleShot(0, w.get(), [&probed] { probed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(probed, DEADLINE_MS);
        QVERIFY(gate->inside > 0);
        // The window goes while a call hangs: nothing of it is delivered afterwards.
        w.reset();
        gate->open = true;
        QTest::qWait(200);
    }
};

QTEST_MAIN(TestWindowStaysLive)
#include "test_window_stays_live.moc"
