// What a user sees in passing: the news line, the room dialogs give their titles, the Rename and
// Device ID boxes, the name a new device gets, wormhole members' names, the sign-up code step,
// where the file dialog opens and the sign-in page after sign-out. The real window against a
// scripted service, the real keyring and a real broker.
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QStackedLayout>
#include <QSysInfo>

#include "gui/sign_in_page.h"
#include "net/mqtt_client.h"
#include "sync/sync_message.h"
#include "gui/sign_up_page.h"
#include "window_test.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

constexpr int DEADLINE_MS = 20000;

QStringList texts(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// What a title needs at the least: its text in the dialog's font, beside a title bar's buttons.
int title_room(const ModalAnswerer::Seen& seen) {
    return QFontMetrics(QApplication::font()).horizontalAdvance(seen.title) + 100;
}

} // namespace

class TestWindowDetails : public WindowTest {
    Q_OBJECT

    MainWindow& signed_in_window() {
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        w._refresh_timer->stop();
        w._device_timer->stop();
        return w;
    }

private Q_SLOTS:
    void a_long_news_line_wraps() {
        const std::string news(40, 'x');
        std::string line;
        for (int i = 0; i < 8; ++i)
            line += news + " ";
        fx.stub->reply("GET", "/important_news", 200, write_json(Json{{"message", line}}));
        MainWindow& w = signed_in_window();
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QLabel* label = w.main_page()->news_label;
        QCOMPARE(label->text().toStdString(), line);
        QVERIFY(label->wordWrap());
        QVERIFY2(label->minimumSizeHint().width() < w.width(),
                 qPrintable(QString::number(label->minimumSizeHint().width())));
    }

    // Message boxes and input dialogs come up wide enough for their titles.
    void dialogs_have_room_for_their_titles() {
        fx.stub->reply("POST", "/reset_request", 200, "{}");
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        fx.answers->expect_input_cancel();
        w.on_reset_request(EMAIL);
        QVERIFY(WindowFixture::settle(w));
        fx.answers->expect_message();
        QMessageBox::warning(&w, QStringLiteral("A Title Longer Than What The Box Says"),
                             QStringLiteral("ok"));
        QVERIFY(fx.answers->wait_done());
        const QList<ModalAnswerer::Seen>& seen = fx.answers->seen();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].title, QStringLiteral("Enter Reset Token"));
        for (const ModalAnswerer::Seen& s : seen)
            QVERIFY2(
                s.width >= title_room(s),
                qPrintable(
                    QStringLiteral("%1: %2 < %3").arg(s.title).arg(s.width).arg(title_room(s))));
    }

    // Rename starts with the name the entry shows; an entry shown by its ID starts empty. The
    // Device ID box lets the ID be selected.
    void rename_and_device_id_boxes() {
        fx.devices_answer({{THIS_DEVICE, "linux", "Desk"}, {OTHER_DEVICE, "win32"}});
        MainWindow& w = signed_in_window();
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        fx.answers->expect_input_cancel();
        w.on_rename_device(THIS_DEVICE);
        fx.answers->expect_input_cancel();
        w.on_rename_device(OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.answers->seen().at(0).value, QStringLiteral("Desk"));
        QCOMPARE(fx.answers->seen().at(1).value, QString());

        MainPage* page = w.main_page();
        fx.answers->expect_menu(QStringLiteral("Get Device ID"));
        fx.answers->expect_message();
        page->_on_context_menu(page->list->visualItemRect(page->list->item(1)).center());
        QVERIFY(fx.answers->wait_done());
        const ModalAnswerer::Seen& box = fx.answers->seen().at(3);
        QCOMPARE(box.title, QStringLiteral("Device ID"));
        QCOMPARE(box.text, OTHER_DEVICE);
        QVERIFY(box.selectable);
    }

    // A device registered at sign-in is named after this computer at once.
    void a_new_device_is_named_after_the_host() {
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        fx.stub->reply("POST", "/register_device", 200, R"({"device_id": "dev-this"})");
        fx.stub->reply("POST", "/set_device_alias", 200, R"({"message": "ok"})");
        fx.window = fx.make_window();
        fx.window->on_sign_in(EMAIL, QStringLiteral("pw"));
        QVERIFY(WindowFixture::settle(*fx.window));
        QCOMPARE(fx.boxes(), QStringList());
        const auto renamed = fx.requests_to("/set_device_alias");
        QCOMPARE(renamed.size(), std::size_t(1));
        const Json body = WindowFixture::body_of(renamed[0]);
        QCOMPARE(body["device_id"], Json("dev-this"));
        QCOMPARE(QString::fromStdString(body["alias"].get<std::string>()),
                 QSysInfo::machineHostName());
    }

    // Members show the alias the service gives (it gives this account's own) or the ID's first
    // part; sending still goes to the whole ID.
    void wormhole_members_by_name() {
        const QString peer = QStringLiteral("0b7ab5a4-5b3e-4c55-9d0d-3c1f0f7f3c11");
        Json members = Json::array();
        members.push_back(Json{{"device_id", THIS_DEVICE.toStdString()}, {"alias", "Laptop"}});
        members.push_back(Json{{"device_id", peer.toStdString()}});
        Json answer = Json::object();
        answer["wormhole_id"] = "K7XQ9M2P";
        answer["topic"] = "wormhole/5f0c1e";
        answer["expires_at"] =
            QDateTime::currentDateTimeUtc().addSecs(900).toString(Qt::ISODate).toStdString();
        answer["members"] = members;
        fx.stub->reply("POST", "/wormhole/create", 200, write_json(answer));
        fx.stub->reply("POST", "/wormhole/leave", 200, "{}");
        MainWindow& w = signed_in_window();
        w._create_wormhole();
        QVERIFY(WindowFixture::settle(w));
        QListWidget* list = w.main_page()->wh_members;
        QCOMPARE(texts(list), (QStringList{"Laptop (this device)", "0b7ab5a4"}));
        QCOMPARE(list->item(1)->data(Qt::UserRole).toString(), peer);
    }

    // The code step names the request that its mail names.
    void the_code_step_names_the_request() {
        fx.stub->reply("POST", "/sign_up_request", 200,
                       R"({"message": "We sent a code for request 4F2A.", "request": "4F2A"})");
        fx.window = fx.make_window();
        fx.answers->expect_message();
        fx.window->on_sign_up_request(QStringLiteral("A"), QStringLiteral("B"), EMAIL,
                                      QStringLiteral("pw"));
        QVERIFY(WindowFixture::settle(*fx.window));
        SignUpPage* page = fx.window->sign_up_page();
        QCOMPARE(page->stack->currentIndex(), 1);
        QVERIFY2(page->info->text().contains(QStringLiteral("request 4F2A")),
                 qPrintable(page->info->text()));
    }

    // The file dialog opens in the home folder, not the folder the program was started in.
    void the_file_dialog_opens_at_home() {
        MainWindow& w = signed_in_window();
        QTRY_VERIFY_WITH_TIMEOUT(w.mqtt && w.MAX_FILE_SIZE, DEADLINE_MS);
        QVERIFY(QDir::currentPath() != QDir::homePath());
        QString opened_in;
        fx.answers->expect_dialog([&opened_in](QDialog* d) {
            if (auto* files = qobject_cast<QFileDialog*>(d))
                opened_in = files->directory().absolutePath();
            d->reject();
        });
        w.on_send_file(OTHER_DEVICE);
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(opened_in, QDir::home().absolutePath());
    }

    // The tray icon's tooltip follows the broker connection.
    void the_tray_tells_the_sync_state() {
        const QString syncing = QStringLiteral("Tandrel — syncing");
        const QString not_connected = QStringLiteral("Tandrel — not connected");
        fx.window = fx.make_window();
        QCOMPARE(fx.window->tray->toolTip(), not_connected);
        fx.window.reset();
        MainWindow& w = signed_in_window();
        QTRY_COMPARE_WITH_TIMEOUT(w.tray->toolTip(), syncing, DEADLINE_MS);
        w.on_disconnect();
        QCOMPARE(w.tray->toolTip(), not_connected);
        w.on_toggle_conn();
        QTRY_COMPARE_WITH_TIMEOUT(w.tray->toolTip(), syncing, DEADLINE_MS);
        // The broker goes away under a running connection.
        fx.broker->kill();
        QTRY_COMPARE_WITH_TIMEOUT(w.tray->toolTip(), not_connected, DEADLINE_MS);
        QVERIFY(fx.broker->restart());
    }

    // The device list dims the devices that are not connected, and says so in their tooltip:
    // another device's presence comes and goes with its connection.
    void offline_devices_are_dimmed() {
        MainWindow& w = signed_in_window();
        QTRY_VERIFY_WITH_TIMEOUT(w.mqtt && w.mqtt->is_connected(), DEADLINE_MS);
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QListWidget* list = w.main_page()->list;
        QCOMPARE(list->count(), 2);
        QListWidgetItem* own = list->item(0);
        QListWidgetItem* other = list->item(1);
        QCOMPARE(other->data(Qt::UserRole).toString(), OTHER_DEVICE);
        const auto dimmed = [](const QListWidgetItem* item) {
            return item->toolTip().endsWith(QStringLiteral(" (offline)"));
        };
        QTRY_VERIFY_WITH_TIMEOUT(dimmed(other), DEADLINE_MS);
        QVERIFY(!dimmed(own));
        const QColor offline_colour = other->foreground().color();

        MQTTClient peer(*ConfigManager().get_mqtt_creds(), OTHER_DEVICE,
                        BrokerAddress{fx.broker->host(), fx.broker->port()});
        peer.set_presence(presence_topic(w.user_topic(), OTHER_DEVICE),
                          presence_message(OTHER_DEVICE, true),
                          presence_message(OTHER_DEVICE, false));
        peer.sig_connect();
        QTRY_VERIFY_WITH_TIMEOUT(!dimmed(list->item(1)), DEADLINE_MS);
        QVERIFY(list->item(1)->foreground().color() != offline_colour);
        QCOMPARE(list->item(1)->toolTip(), OTHER_DEVICE + QStringLiteral(" (win32)"));
        // A refresh rebuilds the list with what is known.
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(!dimmed(list->item(1)));

        peer.sig_disconnect();
        QTRY_VERIFY_WITH_TIMEOUT(dimmed(list->item(1)), DEADLINE_MS);
        QCOMPARE(list->item(1)->toolTip(), OTHER_DEVICE + QStringLiteral(" (win32) (offline)"));

        // Not connected itself, the window knows nothing and dims nothing.
        w.on_disconnect();
        QVERIFY(!dimmed(list->item(1)));
    }

    // After sign-out the password field is empty; the address stays for the next sign-in.
    void sign_out_clears_the_password() {
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        fx.stub->reply("POST", "/register_device", 200, R"({"device_id": "dev-this"})");
        fx.stub->reply("POST", "/remove_device", 200, "{}");
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        SignInPage* page = w.sign_in_page();
        page->e->setText(EMAIL);
        page->p->setText(QStringLiteral("secret pw"));
        w.on_sign_in(page->e->text(), page->p->text());
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        w.on_sign_out();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        QCOMPARE(page->p->text(), QString());
        QCOMPARE(page->e->text(), EMAIL);
    }
};

QTEST_MAIN(TestWindowDetails)
#include "test_window_details.moc"
