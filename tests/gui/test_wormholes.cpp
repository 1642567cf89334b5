// Wormholes through the real main window: create, join, leave, the member list, the time left,
// sharing the ID, the member menu and the wormhole topic on a real broker, against a scripted
// service.
#include <cstdlib>
#include <ctime>
#include <functional>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

#include "net/mqtt_client.h"
#include "sync/sync_message.h"
#include "window_test.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

constexpr int DEADLINE_MS = 30000;
const QString PEER_DEVICE = QStringLiteral("dev-peer");
const QString WH_ID = QStringLiteral("K7XQ9M2P");
const QString WH_TOPIC = QStringLiteral("wormhole/5f0c1e");

// An expiry this many seconds from now, in one of the written forms.
QString expiry_in(qint64 seconds, const QString& form = QStringLiteral("Z")) {
    const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(seconds);
    const QString plain = QStringLiteral("yyyy-MM-ddTHH:mm:ss");
    if (form == QLatin1String("Z"))
        return at.toString(plain) + QLatin1Char('Z');
    if (form == QLatin1String("fraction"))
        return at.toString(plain) + QStringLiteral(".250000Z");
    if (form == QLatin1String("none"))
        return at.toString(plain);
    if (form == QLatin1String("+02:00"))
        return at.toOffsetFromUtc(2 * 3600).toString(plain) + form;
    if (form == QLatin1String("-0530"))
        return at.toOffsetFromUtc(-(5 * 3600 + 30 * 60)).toString(plain) + form;
    return form; // anything else is sent as it is
}

Json members_json(const QStringList& ids) {
    Json list = Json::array();
    for (const QString& id : ids)
        list.push_back(Json{{"device_id", id.toStdString()}, {"username", "someone"}});
    return list;
}

std::string opened_answer(const QString& id, const QString& topic, const QString& expires_at,
                          const QStringList& members) {
    Json a = Json::object();
    if (!id.isEmpty())
        a["wormhole_id"] = id.toStdString();
    a["topic"] = topic.toStdString();
    a["expires_at"] = expires_at.toStdString();
    a["members"] = members_json(members);
    return write_json(a);
}

QString as_text(const Json& answer) {
    return QString::fromStdString(write_json(answer));
}
std::string soon() {
    return expiry_in(900).toStdString();
}

QStringList texts(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Another device on the broker (same login, its own client ID) that publishes where it is told
// and records what reaches it.
class Peer {
public:
    Peer(const MqttCreds& creds, const MosquittoBroker& broker)
        : client(creds, PEER_DEVICE, BrokerAddress{broker.host(), broker.port()}) {
        QObject::connect(&client, &MQTTClient::connected, &client, [this] {
            for (const QString& t : topics)
                client.subscribe(t);
        });
        QObject::connect(&client, &MQTTClient::message_received, &client,
                         [this](const QString& payload) { received << payload; });
        client.sig_connect();
    }
    ~Peer() { client.sig_disconnect(); }

    void listen(const QString& topic) {
        topics << topic;
        if (client.is_connected())
            client.subscribe(topic);
    }

    // Publishes numbered probes on the topic until heard(probe) holds: the broker does not
    // tell when a subscription is in place.
    bool probe_until(const QString& topic, const std::function<bool(const QString&)>& heard) {
        QDeadlineTimer deadline(DEADLINE_MS);
        while (!deadline.hasExpired()) {
            const QString probe = QStringLiteral("probe %1").arg(++probes);
            if (client.is_connected())
                client.publish(topic, clipboard_message(PEER_DEVICE, probe), false);
            if (QTest::qWaitFor([&] { return heard(probe); }, 1000))
                return true;
        }
        return false;
    }

    MQTTClient client;
    QStringList topics;
    QStringList received;
    int probes = 0;
};

// Answers a popup menu and then a file dialog, for the member menu's "Send File"; the shared
// answerer would dismiss the file dialog as an unknown modal widget.
class MenuThenFile : public QObject {
public:
    MenuThenFile(QString entry, QString file, std::function<void()> while_menu_open)
        : entry_(std::move(entry)), file_(std::move(file)),
          while_open_(std::move(while_menu_open)) {
        connect(&timer_, &QTimer::timeout, this, &MenuThenFile::poll);
        timer_.start(10);
    }
    QStringList menu_entries;
    bool file_chosen = false;

private:
    void poll() {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            menu && menu_entries.isEmpty()) {
            for (QAction* a : menu->actions())
                menu_entries << a->text();
            if (while_open_)
                while_open_();
            for (QAction* a : menu->actions())
                if (a->text() == entry_)
                    menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Return);
            return;
        }
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            dialog && !file_chosen) {
            file_chosen = true;
            dialog->selectFile(file_);
            static_cast<QDialog*>(dialog)->accept(); // protected in QFileDialog
        }
    }
    QString entry_;
    QString file_;
    std::function<void()> while_open_;
    QTimer timer_;
};

} // namespace

class TestWormholes : public WindowTest {
    Q_OBJECT

    MqttCreds creds() const {
        return MqttCreds{fx.broker->username(), fx.broker->password(), fx.pki.ca_cert(),
                         fx.client.cert, fx.client.key};
    }

    // The remote configuration with the test broker, and a "wormholes" value when given.
    void config(const std::optional<Json>& wormholes = Json(true)) {
        Json c = Json::object();
        c["max_file_size"] = 1048576;
        c["topic_template"] = "clipboard/{username}";
        c["mqtt_broker"] = fx.broker->host().toStdString();
        c["mqtt_port"] = fx.broker->port();
        c["file_transfer_host"] = fx.stub->base_url();
        c["file_transfer_port"] = 0;
        if (wormholes)
            c["wormholes"] = *wormholes;
        fx.stub->reply("GET", "/get_config", 200, write_json(c));
    }

    // Signed in, connected to the broker, the session timers held still.
    MainWindow& window(bool wait_connected = true) {
        config();
        fx.stub->reply("POST", "/wormhole/create", 200,
                       opened_answer(WH_ID, WH_TOPIC, expiry_in(15 * 60), {THIS_DEVICE}));
        fx.stub->reply("POST", "/wormhole/leave", 200, R"({"message": "left"})");
        fx.stub->reply("POST", "/wormhole/members", 200,
                       write_json(Json{{"members", members_json({THIS_DEVICE})}}));
        fx.stub->reply("POST", "/file_transfer/create", 200, R"({"token": "tk"})");
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        w._refresh_timer->stop();
        w._device_timer->stop();
        if (wait_connected)
            [&] { QTRY_VERIFY_WITH_TIMEOUT(w.mqtt && w.mqtt->is_connected(), DEADLINE_MS); }();
        fx.stub->clear_requests();
        return w;
    }

    void shown(MainWindow& w) {
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
    }

    // What the window's client receives from now on, in heard_.
    void record(MainWindow& w) {
        heard_.clear();
        connect(w.mqtt, &MQTTClient::message_received, this,
                [this](const QString& p) { heard_ << p; });
    }
    QStringList heard_;

    // The window hears a topic when it answers a file request sent there (a clipboard message
    // on a wormhole's topic is ignored, so it proves nothing).
    bool window_hears(MainWindow&, Peer& peer, const QString& topic) {
        peer.listen(topic);
        QDeadlineTimer deadline(DEADLINE_MS);
        while (!deadline.hasExpired()) {
            const QString id = QStringLiteral("probe-%1").arg(++peer.probes);
            const qsizetype mark = peer.received.size();
            if (peer.client.is_connected())
                peer.client.publish(topic,
                                    file_request_message(PEER_DEVICE, THIS_DEVICE, id,
                                                         QStringLiteral("probe.txt"), topic,
                                                         QStringLiteral("tk")),
                                    false);
            if (QTest::qWaitFor([&] { return acked(peer, mark, id); }, 1000))
                return true;
        }
        return false;
    }
    static bool acked(const Peer& peer, qsizetype from, const QString& file_id) {
        for (qsizetype i = from; i < peer.received.size(); ++i) {
            const auto m = read_sync_message(peer.received.at(i));
            if (m && m->is(FILE_ACK_TYPE) && m->file_id == file_id)
                return true;
        }
        return false;
    }

    Json body(const std::string& path, std::size_t i = 0) const {
        const auto reqs = fx.requests_to(path);
        return i < reqs.size() ? WindowFixture::body_of(reqs[i]) : Json();
    }
    // The paths asked for, in order, without the member refresh's (its timer may tick inside
    // any dialog).
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : fx.stub->requests())
            if (r.path != "/wormhole/members")
                out.push_back(r.path);
        return out;
    }

    static void verify_closed(MainWindow& w) {
        QVERIFY(!w._current_wormhole_id);
        QVERIFY(!w._wormhole_topic);
        QVERIFY(!w._wormhole_expires_at);
        QVERIFY(w.main_page()->wh_frame->isHidden());
        QVERIFY(w.main_page()->wh_expiry_label->isHidden());
        QVERIFY(!w._wh_timer->isActive());
        QVERIFY(!w._expiry_timer->isActive());
    }

    void create(MainWindow& w) {
        w._create_wormhole();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(w._current_wormhole_id, std::optional<QString>(WH_ID));
    }

private Q_SLOTS:
    void initTestCase() {
        // Local time far from UTC, so that an expiry without a zone read as local time shows.
        qputenv("TZ", "XST+05:30");
        tzset();
        WindowTest::initTestCase();
    }

    // The button shows only while the last accepted configuration says "wormholes": true, and
    // goes at sign-out.
    void button_follows_the_remote_configuration() {
        MainWindow& w = window();
        QToolButton* button = w.worm_btn;
        QVERIFY(!button->isHidden());
        const std::vector<std::pair<std::optional<Json>, bool>> fetches = {
            {std::nullopt, false}, {Json(true), true}, {Json(false), false}, {Json(true), true},
            {Json("true"), false}, {Json(1), false},   {Json(true), true},
        };
        for (const auto& [value, visible] : fetches) {
            w.on_disconnect();
            config(value);
            w.on_connect();
            QVERIFY(WindowFixture::settle(w));
            QCOMPARE(!button->isHidden(), visible);
        }
        // A fetch that fails says nothing new: the button stays as it was.
        w.on_disconnect();
        fx.config_answer(false);
        QVERIFY(test::connect_and_wait(w).failure);
        QVERIFY(!button->isHidden());

        w.on_sign_out();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(button->isHidden());
        QCOMPARE(fx.boxes(), QStringList());
    }

    // Clicking the button pops the menu at its bottom-left corner; its entries create and join.
    void button_menu() {
        MainWindow& w = window();
        shown(w);
        fx.answers.reset();
        w.worm_btn->click();
        QTRY_VERIFY(w._wh_menu->isVisible());
        QCOMPARE(w._wh_menu->pos(), w.worm_btn->mapToGlobal(w.worm_btn->rect().bottomLeft()));
        QCOMPARE(w._wh_menu->actions(), (QList<QAction*>{w._wh_create, w._wh_join}));
        w._wh_menu->hide();

        fx.answers = std::make_unique<ModalAnswerer>();
        fx.answers->expect_menu(QStringLiteral("Create Wormhole"));
        w.worm_btn->click();
        QTRY_VERIFY(w._current_wormhole_id.has_value());
        QCOMPARE(fx.requests_to("/wormhole/create").size(), std::size_t(1));

        // Triggered from here: a dialog opened from inside the answerer's own tick would wait
        // for an answer that tick cannot give.
        fx.answers->expect_input_cancel();
        w._wh_join->trigger();
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes().last(), QStringLiteral("input|Join Wormhole|Enter Wormhole ID:"));
    }

    // A create opens the panel with the members and the time left, subscribes the topic and
    // starts both timers; the refresh then follows the members.
    void create_opens_the_wormhole() {
        MainWindow& w = window();
        Peer peer(creds(), *fx.broker);
        fx.stub->reply(
            "POST", "/wormhole/create", 200,
            opened_answer(WH_ID, WH_TOPIC, expiry_in(15 * 60), {THIS_DEVICE, PEER_DEVICE}));
        create(w);
        const Json sent = body("/wormhole/create");
        QCOMPARE(sent, (Json{{"username", "alice"},
                             {"password", "s3cret"},
                             {"device_id", THIS_DEVICE.toStdString()},
                             {"ttl_minutes", 15}}));
        MainPage* page = w.main_page();
        QCOMPARE(w._wormhole_topic, std::optional<QString>(WH_TOPIC));
        QVERIFY(!page->wh_frame->isHidden());
        QVERIFY(!page->wh_expiry_label->isHidden());
        QCOMPARE(page->wh_expiry_label->text(), QStringLiteral("Expires in 14m"));
        QCOMPARE(texts(page->wh_members), (QStringList{"dev-this (this device)", PEER_DEVICE}));
        QVERIFY(w._wh_timer->isActive());
        QVERIFY(w._expiry_timer->isActive());
        QVERIFY(window_hears(w, peer, WH_TOPIC));

        // The refresh, on its own timer, follows joins and departures.
        fx.stub->reply("POST", "/wormhole/members", 200,
                       write_json(Json{{"members", members_json({THIS_DEVICE, "dev-late"})}}));
        QTRY_COMPARE_WITH_TIMEOUT(texts(page->wh_members),
                                  (QStringList{"dev-this (this device)", "dev-late"}), 15000);
        QCOMPARE(body("/wormhole/members"), (Json{{"username", "alice"},
                                                  {"password", "s3cret"},
                                                  {"wormhole_id", WH_ID.toStdString()}}));

        // A failed refresh, or a garbled member, leaves the list as it was, without a box.
        for (const auto& [status, answer] : std::vector<std::pair<int, std::string>>{
                 {500, "{}"}, {200, "{}"}, {200, R"({"members": [{"device_id": 7}]})"}}) {
            fx.stub->reply("POST", "/wormhole/members", status, answer);
            w._refresh_wormhole_members();
            QVERIFY(WindowFixture::settle(w));
            QCOMPARE(texts(page->wh_members), (QStringList{"dev-this (this device)", "dev-late"}));
        }
        // Without a client nothing is asked.
        w.on_disconnect();
        fx.stub->clear_requests();
        w._refresh_wormhole_members();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.requests_to("/wormhole/members").empty());
        QCOMPARE(fx.boxes(), QStringList());
    }

    // A create that fails changes nothing; an answer that cannot be used is a failure too, and
    // a wormhole the service opened for it is left again.
    void create_failures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer"); // "<no creds>": the store holds no MQTT login
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("given_back");
        QTest::newRow("service refuses")
            << 403 << R"({"detail": "nope"})"
            << "critical|Error|Nope" << false;
        QTest::newRow("no credentials")
            << 200 << "<no creds>"
            << "critical|Error|MQTT credentials missing; please sign in again" << false;
        QTest::newRow("no id")
            << 200 << QString::fromStdString(opened_answer({}, WH_TOPIC, expiry_in(900), {}))
            << "critical|Error|The service's answer from /wormhole/create has no `wormhole_id`"
            << false;
        QTest::newRow("no topic")
            << 200 << as_text({{"wormhole_id", "K7XQ9M2P"}, {"expires_at", soon()}})
            << "critical|Error|The service's answer from /wormhole/create has no `topic`" << true;
        QTest::newRow("unreadable expiry")
            << 200 << QString::fromStdString(opened_answer(WH_ID, WH_TOPIC, "tomorrow", {}))
            << "critical|Error|The service's answer from /wormhole/create has an `expires_at` that "
               "is not a date and time: tomorrow"
            << true;
        QTest::newRow("impossible date")
            << 200
            << QString::fromStdString(opened_answer(WH_ID, WH_TOPIC, "2026-02-30T10:00:00Z", {}))
            << "critical|Error|The service's answer from /wormhole/create has an `expires_at` that "
               "is not a date and time: 2026-02-30T10:00:00Z"
            << true;
        QTest::newRow("members not a list")
            << 200
            << as_text({{"wormhole_id", "K7XQ9M2P"},
                        {"topic", "t"},
                        {"expires_at", soon()},
                        {"members", Json{{"device_id", "x"}}}})
            << "critical|Error|The service's answer from /wormhole/create has `members` that is "
               "not a list"
            << true;
    }
    void create_failures() {
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(QString, box);
        QFETCH(bool, given_back);
        MainWindow& w = window();
        if (answer == QLatin1String("<no creds>")) {
            ConfigManager c;
            c.clear_all();
            c.save_user(EMAIL, fx.broker->username());
        } else {
            fx.stub->reply("POST", "/wormhole/create", status, answer.toStdString());
        }
        fx.answers->expect_message();
        w._create_wormhole();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(), QStringList{box});
        verify_closed(w);
        const auto leaves = fx.requests_to("/wormhole/leave");
        QCOMPARE(leaves.size(), std::size_t(given_back ? 1 : 0));
        if (given_back)
            QCOMPARE(body("/wormhole/leave")["wormhole_id"], Json(WH_ID.toStdString()));
    }

    // The time left, rounded down to whole minutes, from every written form of the expiry.
    void expiry_label_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("form");
        QTest::addColumn<QString>("label");
        QTest::newRow("15 min") << 15 * 60 << "Z"
                                << "Expires in 14m";
        QTest::newRow("under a minute") << 30 << "Z"
                                        << "Expires in 0m";
        QTest::newRow("an hour") << 60 * 60 + 30 << "Z"
                                 << "Expires in 1h 0m";
        QTest::newRow("hour and minutes") << 119 * 60 + 30 << "Z"
                                          << "Expires in 1h 59m";
        QTest::newRow("hours") << 5 * 3600 + 7 * 60 + 30 << "Z"
                               << "Expires in 5h 7m";
        QTest::newRow("fraction") << 90 * 60 + 30 << "fraction"
                                  << "Expires in 1h 30m";
        QTest::newRow("no zone is UTC") << 90 * 60 + 30 << "none"
                                        << "Expires in 1h 30m";
        QTest::newRow("positive offset") << 90 * 60 + 30 << "+02:00"
                                         << "Expires in 1h 30m";
        QTest::newRow("negative offset") << 90 * 60 + 30 << "-0530"
                                         << "Expires in 1h 30m";
    }
    void expiry_label() {
        QFETCH(int, seconds);
        QFETCH(QString, form);
        QFETCH(QString, label);
        MainWindow& w = window(false);
        fx.stub->reply("POST", "/wormhole/create", 200,
                       opened_answer(WH_ID, WH_TOPIC, expiry_in(seconds, form), {}));
        create(w);
        QCOMPARE(w.main_page()->wh_expiry_label->text(), label);
        QCOMPARE(w.main_page()->wh_members->count(), 0);
        QCOMPARE(fx.boxes(), QStringList());
    }

    // An expiry already past shows the box and then leaves the new wormhole by its own ID; so
    // does the minute check once the time is reached.
    void expiry_box_then_leave_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("create") << "create";
        QTest::newRow("join") << "join";
        QTest::newRow("timer") << "timer";
    }
    void expiry_box_then_leave() {
        QFETCH(QString, how);
        MainWindow& w = window();
        const std::string past = opened_answer(WH_ID, WH_TOPIC, expiry_in(-1), {THIS_DEVICE});
        if (how == QLatin1String("create")) {
            fx.stub->reply("POST", "/wormhole/create", 200, past);
        } else if (how == QLatin1String("join")) {
            fx.stub->reply("POST", "/wormhole/join", 200, past);
            fx.answers->expect_input(WH_ID);
        } else {
            create(w);
            QCOMPARE(fx.boxes(), QStringList());
            w._wormhole_expires_at = QDateTime::currentDateTimeUtc().addSecs(-1);
        }
        fx.answers->expect_message();
        if (how == QLatin1String("create"))
            w._create_wormhole();
        else if (how == QLatin1String("join"))
            w._join_wormhole();
        else
            w._expiry_timer->setInterval(0); // the next tick, now
        QVERIFY(fx.answers->wait_done());
        QTRY_VERIFY(!w._current_wormhole_id);
        QVERIFY(WindowFixture::settle(w));
        w._expiry_timer->setInterval(EXPIRY_TIMER_INTERVAL);
        QCOMPARE(fx.boxes().last(),
                 QStringLiteral("information|Wormhole expired|This wormhole has expired and you "
                                "have been disconnected."));
        verify_closed(w);
        const auto leaves = fx.requests_to("/wormhole/leave");
        QCOMPARE(leaves.size(), std::size_t(1));
        QCOMPARE(body("/wormhole/leave")["wormhole_id"], Json(WH_ID.toStdString()));
    }

    // The typed ID is trimmed and upper-cased; blank or cancelled input does nothing.
    void join_data() {
        QTest::addColumn<QString>("typed"); // "<cancel>" cancels the dialog
        QTest::addColumn<QString>("sent");  // empty: nothing is sent
        QTest::newRow("lower case with spaces") << "  k7xq9m2p \t"
                                                << "K7XQ9M2P";
        QTest::newRow("as given") << "K7XQ9M2P"
                                  << "K7XQ9M2P";
        QTest::newRow("spaces only") << "   "
                                     << "";
        QTest::newRow("cancelled") << "<cancel>"
                                   << "";
    }
    void join() {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        MainWindow& w = window();
        Peer peer(creds(), *fx.broker);
        fx.stub->reply("POST", "/wormhole/join", 200,
                       opened_answer({}, WH_TOPIC, expiry_in(10 * 60), {PEER_DEVICE, THIS_DEVICE}));
        if (typed == QLatin1String("<cancel>"))
            fx.answers->expect_input_cancel();
        else
            fx.answers->expect_input(typed);
        w._join_wormhole();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        if (sent.isEmpty()) {
            QVERIFY(fx.stub->requests().empty());
            verify_closed(w);
            return;
        }
        QCOMPARE(body("/wormhole/join"), (Json{{"username", "alice"},
                                               {"password", "s3cret"},
                                               {"wormhole_id", sent.toStdString()},
                                               {"device_id", THIS_DEVICE.toStdString()}}));
        MainPage* page = w.main_page();
        QCOMPARE(w._current_wormhole_id, std::optional<QString>(sent));
        QCOMPARE(texts(page->wh_members), (QStringList{PEER_DEVICE, "dev-this (this device)"}));
        QCOMPARE(page->wh_expiry_label->text(), QStringLiteral("Expires in 9m"));
        QVERIFY(!page->wh_frame->isHidden());
        QVERIFY(!page->wh_expiry_label->isHidden());
        // After a join the list is not refreshed.
        QVERIFY(!w._wh_timer->isActive());
        QVERIFY(w._expiry_timer->isActive());
        QVERIFY(window_hears(w, peer, WH_TOPIC));
        QVERIFY(fx.requests_to("/wormhole/members").empty());
        QCOMPARE(fx.boxes().size(), 1); // the input dialog
    }

    void join_failures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("given_back");
        QTest::newRow("unknown ID")
            << 404 << R"({"detail": "no such wormhole"})"
            << "No such wormhole" << false;
        QTest::newRow("no members")
            << 200 << as_text({{"topic", "t"}, {"expires_at", soon()}})
            << "The service's answer from /wormhole/join has no `members`" << true;
        QTest::newRow("member without ID")
            << 200
            << as_text({{"topic", "t"},
                        {"expires_at", soon()},
                        {"members", Json::array({Json::object()})}})
            << "The service's answer from /wormhole/join has no `device_id`" << true;
        QTest::newRow("unreadable expiry")
            << 200 << R"({"topic": "t", "expires_at": 1700000000, "members": []})"
            << "The service's answer from /wormhole/join has an unusable `expires_at`" << true;
    }
    void join_failures() {
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(QString, box);
        QFETCH(bool, given_back);
        MainWindow& w = window();
        fx.stub->reply("POST", "/wormhole/join", status, answer.toStdString());
        fx.answers->expect_input(QStringLiteral(" abc234 "));
        fx.answers->expect_message();
        w._join_wormhole();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes().last(), "critical|Error Joining Wormhole|" + box);
        verify_closed(w);
        QCOMPARE(fx.requests_to("/wormhole/leave").size(), std::size_t(given_back ? 1 : 0));
        if (given_back)
            QCOMPARE(body("/wormhole/leave")["wormhole_id"], Json("ABC234"));
    }

    // Leave, by its button and without confirmation: the service is told, the topic is no
    // longer heard, and a failing service only adds a warning.
    void leave_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("boxes");
        QTest::newRow("service agrees") << 200 << QStringList{};
        QTest::newRow("service fails")
            << 500
            << QStringList{"warning|Wormhole|Failed to leave: Broken"};
    }
    void leave() {
        QFETCH(int, status);
        QFETCH(QStringList, boxes);
        MainWindow& w = window();
        Peer peer(creds(), *fx.broker);
        create(w);
        QVERIFY(window_hears(w, peer, WH_TOPIC));
        record(w);
        fx.stub->reply("POST", "/wormhole/leave", status, R"({"detail": "broken"})");
        for (int i = 0; i < boxes.size(); ++i)
            fx.answers->expect_message();
        w.main_page()->btn_leave->click();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(), boxes);
        QCOMPARE(body("/wormhole/leave"), (Json{{"username", "alice"},
                                                {"password", "s3cret"},
                                                {"wormhole_id", WH_ID.toStdString()},
                                                {"device_id", THIS_DEVICE.toStdString()}}));
        verify_closed(w);
        // The entries stay in the hidden list until the next create or join.
        QCOMPARE(w.main_page()->wh_members->count(), 1);

        // Unsubscribed: a message on the wormhole topic, then one on the user topic; only the
        // second arrives.
        const QString gone = clipboard_message(PEER_DEVICE, QStringLiteral("gone"));
        peer.client.publish(WH_TOPIC, gone, false);
        QVERIFY(window_hears(w, peer, w.user_topic()));
        QVERIFY(!heard_.contains(gone));
    }

    // Creating or joining with a wormhole open leaves that one first.
    void second_wormhole_replaces_the_first_data() {
        QTest::addColumn<bool>("join");
        QTest::newRow("create") << false;
        QTest::newRow("join") << true;
    }
    void second_wormhole_replaces_the_first() {
        QFETCH(bool, join);
        MainWindow& w = window();
        Peer peer(creds(), *fx.broker);
        create(w);
        const QString second_topic = QStringLiteral("wormhole/second");
        const std::string answer = opened_answer(join ? QString() : QStringLiteral("SECOND22"),
                                                 second_topic, expiry_in(600), {THIS_DEVICE});
        fx.stub->reply("POST", join ? "/wormhole/join" : "/wormhole/create", 200, answer);
        fx.stub->clear_requests();
        if (join) {
            fx.answers->expect_input(QStringLiteral("second22"));
            w._join_wormhole();
            QVERIFY(WindowFixture::settle(w));
        } else {
            w._create_wormhole();
            QVERIFY(WindowFixture::settle(w));
        }
        QVERIFY(fx.answers->wait_done());
        const std::string opened = join ? "/wormhole/join" : "/wormhole/create";
        QCOMPARE(paths(), (std::vector<std::string>{"/wormhole/leave", opened}));
        QCOMPARE(body("/wormhole/leave")["wormhole_id"], Json(WH_ID.toStdString()));
        QCOMPARE(w._current_wormhole_id, std::optional<QString>("SECOND22"));
        QCOMPARE(w._wormhole_topic, std::optional<QString>(second_topic));
        QCOMPARE(w._wh_timer->isActive(), !join);
        // The old topic is no longer heard, the new one is.
        record(w);
        const QString old = clipboard_message(PEER_DEVICE, QStringLiteral("old"));
        peer.client.publish(WH_TOPIC, old, false);
        QVERIFY(window_hears(w, peer, second_topic));
        QVERIFY(!heard_.contains(old));
        QCOMPARE(fx.boxes().size(), join ? 1 : 0);
    }

    // Share shows the ID and "Copy" puts it on the clipboard, leaving the dialog open.
    void share_copies_the_id() {
        MainWindow& w = window(false);
        w._share_wormhole_id(); // nothing open: no dialog
        QCOMPARE(fx.boxes(), QStringList());
        create(w);
        fx.answers.reset();
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        QString title, shown_text, copied;
        int point_size = 0;
        Qt::TextInteractionFlags flags;
        bool open_after_copy = false;
        QTimer driver;
        connect(&driver, &QTimer::timeout, &driver, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog || !title.isEmpty())
                return;
            title = dialog->windowTitle();
            const auto labels = dialog->findChildren<QLabel*>();
            if (labels.size() == 1) {
                shown_text = labels.first()->text();
                point_size = labels.first()->font().pointSize();
                flags = labels.first()->textInteractionFlags();
            }
            for (QPushButton* b : dialog->findChildren<QPushButton*>())
                if (b->text() == QLatin1String("Copy"))
                    b->click();
            copied = QGuiApplication::clipboard()->text();
            open_after_copy = dialog->isVisible();
            dialog->reject();
        });
        driver.start(10);
        w.main_page()->share_btn->click();
        driver.stop();
        QCOMPARE(title, QStringLiteral("Share Wormhole ID"));
        QCOMPARE(shown_text, WH_ID);
        QCOMPARE(point_size, 12);
        QCOMPARE(flags, Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        QCOMPARE(copied, WH_ID);
        QVERIFY(open_after_copy);
    }

    // The member menu: none on this machine's entry, on an entry without a word, or off the
    // entries; "Send File" on another member's, which sends on the wormhole topic with the ID
    // read before the menu opened.
    void member_menu() {
        MainWindow& w = window();
        shown(w);
        Peer peer(creds(), *fx.broker);
        peer.listen(WH_TOPIC);
        QVERIFY(peer.probe_until(WH_TOPIC, [&](const QString& p) {
            return peer.received.contains(clipboard_message(PEER_DEVICE, p));
        }));
        fx.stub->reply("POST", "/wormhole/create", 200,
                       opened_answer(WH_ID, WH_TOPIC, expiry_in(900), {THIS_DEVICE, PEER_DEVICE}));
        create(w);
        w._wh_timer->stop();
        QListWidget* list = w.main_page()->wh_members;
        list->addItem(QStringLiteral("   "));
        QTRY_VERIFY(list->visualItemRect(list->item(2)).isValid());
        const auto at = [&](int row) { return list->visualItemRect(list->item(row)).center(); };

        w._on_member_context_menu(at(0));
        w._on_member_context_menu(at(2));
        w._on_member_context_menu(QPoint(2, list->viewport()->height() - 2));
        QCOMPARE(fx.boxes(), QStringList()); // no menu came up

        fx.answers.reset();
        QFile file(QDir(fx.home->path()).filePath("w.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("for the peer");
        file.close();
        const qsizetype mark = peer.received.size();
        // The refresh may rebuild the list behind the menu.
        MenuThenFile driver(QStringLiteral("Send File"), file.fileName(),
                            [list] { list->clear(); });
        w._on_member_context_menu(at(1));
        QCOMPARE(driver.menu_entries, QStringList{"Send File"});
        QVERIFY(driver.file_chosen);
        // The token is fetched off the GUI thread.
        QTRY_VERIFY_WITH_TIMEOUT(!fx.requests_to("/file_transfer/create").empty(), DEADLINE_MS);
        QCOMPARE(body("/file_transfer/create")["receiver_device_id"],
                 Json(PEER_DEVICE.toStdString()));
        QTRY_VERIFY_WITH_TIMEOUT(peer.received.size() > mark, DEADLINE_MS);
        std::optional<SyncMessage> request;
        for (qsizetype i = mark; i < peer.received.size() && !request; ++i) {
            request = read_sync_message(peer.received.at(i));
            if (request && !request->is(FILE_REQUEST_TYPE))
                request.reset();
        }
        QVERIFY(request);
        QCOMPARE(request->to, std::optional<QString>(PEER_DEVICE));
        QCOMPARE(request->ack_topic, std::optional<QString>(WH_TOPIC));
        QCOMPARE(request->filename, std::optional<QString>("w.txt"));

        // The wormhole closes behind the menu (it expired): choosing "Send File" sends nothing.
        auto* entry = new QListWidgetItem(PEER_DEVICE);
        entry->setData(Qt::UserRole, PEER_DEVICE);
        list->addItem(entry);
        QTRY_VERIFY(list->visualItemRect(list->item(0)).isValid());
        fx.stub->clear_requests();
        MenuThenFile late(QStringLiteral("Send File"), file.fileName(),
                          [&w] { w._close_wormhole_locally(); });
        w._on_member_context_menu(at(0));
        QCOMPARE(late.menu_entries, QStringList{"Send File"});
        QVERIFY(!late.file_chosen);
        QVERIFY(fx.requests_to("/file_transfer/create").empty());
    }

    // A file request from a member arrives on the wormhole topic and is acknowledged there.
    void member_request_is_answered_on_the_wormhole_topic() {
        MainWindow& w = window();
        Peer peer(creds(), *fx.broker);
        peer.listen(WH_TOPIC);
        create(w);
        QVERIFY(window_hears(w, peer, WH_TOPIC));
        const qsizetype mark = peer.received.size();
        const int batch_before = w._recv_batch_total;
        peer.client.publish(WH_TOPIC,
                            file_request_message(PEER_DEVICE, THIS_DEVICE, QStringLiteral("f9"),
                                                 QStringLiteral("x.txt"), WH_TOPIC,
                                                 QStringLiteral("tk9")),
                            false);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (qsizetype i = mark; i < peer.received.size(); ++i) {
                    const auto m = read_sync_message(peer.received.at(i));
                    if (m && m->is(FILE_ACK_TYPE) && m->file_id == QStringLiteral("f9") &&
                        m->to == PEER_DEVICE)
                        return true;
                }
                return false;
            }(),
            DEADLINE_MS);
        QCOMPARE(w._recv_batch_total, batch_before + 1);
    }

    // Another account's device may offer files on the wormhole topic, never write this
    // machine's clipboard (the clipboard sync would hand it on to the whole account).
    void wormhole_topic_carries_no_clipboard() {
        MainWindow& w = window();
        Peer peer(creds(), *fx.broker);
        create(w);
        QVERIFY(window_hears(w, peer, WH_TOPIC));
        QStringList shown_texts;
        connect(w.main_page()->last_msg_text, &QPlainTextEdit::textChanged, this, [&] {
            shown_texts << w.main_page()->last_msg_text->toPlainText();
        });
        peer.client.publish(WH_TOPIC, clipboard_message(PEER_DEVICE, QStringLiteral("outside")),
                            false);
        // The same publisher's next message, on the user topic, arrives after it.
        peer.client.publish(w.user_topic(),
                            clipboard_message(PEER_DEVICE, QStringLiteral("own account")), false);
        QTRY_VERIFY_WITH_TIMEOUT(shown_texts.contains(QStringLiteral("own account")), DEADLINE_MS);
        QVERIFY2(!shown_texts.contains(QStringLiteral("outside")),
                 qPrintable(shown_texts.join(QLatin1Char('|'))));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("own account"));
    }

    // Sign-out and the removal of this device leave the wormhole first, while the login is
    // still there; a login the service refused closes it here without asking.
    void session_end_closes_the_wormhole_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("leave_status");
        QTest::addColumn<QStringList>("before"); // requests expected before the leave's
        QTest::newRow("sign-out") << "sign-out" << 200 << QStringList{};
        QTest::newRow("sign-out, service fails") << "sign-out" << 500 << QStringList{};
        QTest::newRow("removal of this device") << "remove" << 200 << QStringList{};
        QTest::newRow("refused login") << "refused" << 200 << QStringList{};
    }
    void session_end_closes_the_wormhole() {
        QFETCH(QString, how);
        QFETCH(int, leave_status);
        MainWindow& w = window();
        Peer peer(creds(), *fx.broker);
        create(w);
        QVERIFY(window_hears(w, peer, WH_TOPIC));
        fx.stub->reply("POST", "/wormhole/leave", leave_status, "{}");
        fx.stub->reply("POST", "/remove_device", 200, "{}");
        fx.stub->clear_requests();
        if (how == QLatin1String("sign-out")) {
            w.on_sign_out();
            QVERIFY(WindowFixture::settle(w));
        } else if (how == QLatin1String("remove")) {
            fx.answers->expect_message();
            fx.answers->expect_message();
            w.on_remove_device(THIS_DEVICE);
            QVERIFY(WindowFixture::settle(w));
        } else {
            fx.answers->expect_message();
            w._on_login_refused();
            QVERIFY(WindowFixture::settle(w));
        }
        QVERIFY(fx.answers->wait_done());
        verify_closed(w);
        QVERIFY(w.worm_btn->isHidden());
        const std::vector<std::string> seen = paths();
        if (how == QLatin1String("refused")) {
            QVERIFY(fx.requests_to("/wormhole/leave").empty());
            return;
        }
        QVERIFY(seen.size() >= 2);
        QCOMPARE(seen.at(0), std::string("/wormhole/leave"));
        QCOMPARE(seen.at(1), std::string("/remove_device"));
        QCOMPARE(body("/wormhole/leave")["password"], Json("s3cret"));
        QCOMPARE(body("/wormhole/leave")["wormhole_id"], Json(WH_ID.toStdString()));
        for (const QString& b : fx.boxes())
            QVERIFY2(!b.contains("Failed to leave"), qPrintable(b));
    }

    // Every connection subscribes the open wormhole's topic again: by the button, after a
    // create without a client, and (last: it stops the shared broker) after a broker restart.
    void topic_subscribed_on_every_connection() {
        MainWindow& w = window();
        Peer peer(creds(), *fx.broker);
        w.on_toggle_conn(); // disconnect
        QVERIFY(!w.mqtt);
        create(w); // without a client
        w.on_toggle_conn();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(window_hears(w, peer, WH_TOPIC));
        w.on_toggle_conn();
        QVERIFY(WindowFixture::settle(w));
        w.on_toggle_conn();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(window_hears(w, peer, WH_TOPIC));

        MQTTClient* client = w.mqtt;
        fx.broker->kill();
        QTRY_VERIFY_WITH_TIMEOUT(!client->is_connected(), DEADLINE_MS);
        QVERIFY2(fx.broker->restart(), qPrintable(fx.broker->error()));
        // Reconnection waits grow up to 60 s between attempts.
        QTRY_VERIFY_WITH_TIMEOUT(client->is_connected(), 120000);
        QTRY_VERIFY_WITH_TIMEOUT(peer.client.is_connected(), 120000);
        QCOMPARE(w.mqtt, client);
        QVERIFY(window_hears(w, peer, WH_TOPIC));
    }
};

QTEST_MAIN(TestWormholes)
#include "test_wormholes.moc"
