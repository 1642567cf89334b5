// The main page's device grid and news line, and renaming and removing devices, driven through
// the real main window against a scripted service.
#include <QFile>
#include <QIcon>
#include <QImage>

#include "gui/device_picture.h"
#include "sync/sync_message.h"
#include "window_test.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

// Gives the picture as the grid holds it, or a null image for an entry without one, so a caller
// can compare pixels or test for absence.
QImage icon_image(const QListWidgetItem* item) {
    const QIcon icon = item->icon();
    if (icon.isNull() || icon.availableSizes().isEmpty())
        return {};
    // Asking for a size the icon itself lists gets the picture unscaled, so it can be compared
    // pixel by pixel with the file it came from.
    return icon.pixmap(icon.availableSizes().first())
        .toImage()
        .convertToFormat(QImage::Format_ARGB32);
}

// Converts to the same format as icon_image, since images of different formats do not compare as
// equal. A file that cannot be read gives a null image, which callers have to check for.
QImage file_image(const QString& name) {
    return QImage(icon_path(name)).convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// Each test scripts the service's replies and queues the answers to expected boxes first, then
// calls a window handler directly, lets the window settle, and only then reads widgets, recorded
// requests and boxes. Replies set after the handler call could come too late for it, and checks
// made before settle() could see work half done.
class TestDeviceList : public WindowTest {
    Q_OBJECT

    // A signed-in, connected window whose timers are held still, so that every request the
    // test sees comes from the handler it calls.
    MainWindow& signed_in_window() {
        // The stored sign-in has to be there before the window is made, so that the window comes
        // up in the signed-in state.
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        w._refresh_timer->stop();
        w._device_timer->stop();
        // Drops the requests recorded while the window was being made, so that the counts and the
        // at(0) lookups in the tests start from here.
        fx.stub->clear_requests();
        return w;
    }

    // The devices heard as connected: the list draws them as they are, whether or not the
    // window's own connection is up yet (a device not heard from is dimmed once it is).
    static void heard_online(MainWindow& w, const QStringList& ids) {
        for (const QString& id : ids)
            w._on_presence(id, presence_message(id, true));
    }

    // The labels in row order, so comparing against a list checks the order of the entries as well
    // as their words.
    static QStringList texts(const QListWidget* list) {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text();
        return out;
    }

private Q_SLOTS:
    void refresh_builds_the_grid() {
        MainWindow& w = signed_in_window();
        // One record for each way an entry can be labelled: no alias, an alias, an empty alias,
        // and a system the icon table does not know.
        fx.devices_answer({{THIS_DEVICE, "linux"},
                           {OTHER_DEVICE, "Linux", "Laptop"},
                           {QStringLiteral("dev-empty-alias"), "win32", ""},
                           {QStringLiteral("dev-odd"), "plan9"}});
        heard_online(w,
                     {OTHER_DEVICE, QStringLiteral("dev-empty-alias"), QStringLiteral("dev-odd")});
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        const QListWidget* list = w.main_page()->list;
        // A missing alias and an empty one both fall back to the device ID, and the rows keep the
        // order of the service's answer.
        QCOMPARE(texts(list), (QStringList{THIS_DEVICE, "Laptop", "dev-empty-alias", "dev-odd"}));
        // The tooltip still shows the ID when an alias has replaced it in the label, and gives the
        // system as the service wrote it, capital included.
        QCOMPARE(list->item(1)->toolTip(), QStringLiteral("dev-other (Linux)"));
        QCOMPARE(list->item(3)->toolTip(), QStringLiteral("dev-odd (plan9)"));
        // The user role carries the device ID whatever the label says: row 1 reads "Laptop" but
        // holds OTHER_DEVICE.
        for (int i = 0; i < list->count(); ++i)
            QCOMPARE(list->item(i)->data(Qt::UserRole).toString(),
                     QString::fromStdString(std::vector<std::string>{
                         THIS_DEVICE.toStdString(), OTHER_DEVICE.toStdString(), "dev-empty-alias",
                         "dev-odd"}[i]));
        // A system outside the icon table shows by its text alone.
        QVERIFY(list->item(3)->icon().isNull());
        QCOMPARE(w.main_page()->net_status_label->text(), QString());
        const Json body = WindowFixture::body_of(fx.requests_to("/get_devices").at(0));
        // Compared as written text, so the order of the keys is checked along with their values.
        QCOMPARE(QString::fromStdString(write_json(body)),
                 QStringLiteral(R"({"email": "Alice@Example.org", "username": "alice", )"
                                R"("password": "s3cret"})"));
    }

    void this_machine_carries_the_band() {
        const QImage linux_png = file_image(QStringLiteral("linux.png"));
        // Without this skip a missing file would make linux_png null, and the comparisons below
        // would say nothing about the band.
        if (linux_png.isNull())
            QSKIP("no linux.png in the icon folder");
        MainWindow& w = signed_in_window();
        fx.devices_answer({{THIS_DEVICE, "linux"}, {OTHER_DEVICE, "LINUX"}});
        heard_online(w, {OTHER_DEVICE});
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        const QImage mine = icon_image(w.main_page()->list->item(0));
        const QImage other = icon_image(w.main_page()->list->item(1));
        QCOMPARE(other, linux_png); // capitals pick the same picture, without a band
        QCOMPARE(mine.size(), linux_png.size());

        // The expected picture is made with the same drawing function on the same machine, so the
        // fonts installed there cannot make the comparison fail. The checks after it look at the
        // drawn area independently of that function.
        QPixmap expected = QPixmap::fromImage(linux_png);
        draw_current_device_band(expected);
        QCOMPARE(mine, expected.toImage().convertToFormat(QImage::Format_ARGB32));
        // Above the band the picture is untouched; the band's far left corner is darkened.
        const int band_top = linux_png.height() - linux_png.height() / 6;
        // The division is a whole-number one: a picture 125 pixels high has a band of 125 / 6 = 20
        // rows, starting at row 105.
        QCOMPARE(mine.copy(0, 0, mine.width(), band_top),
                 linux_png.copy(0, 0, mine.width(), band_top));
        QVERIFY(mine.copy(0, band_top, mine.width(), mine.height() - band_top) !=
                linux_png.copy(0, band_top, mine.width(), mine.height() - band_top));
    }

    // The band needs a picture to lie on. Being the current device does not give an entry an icon
    // when its system has none.
    void this_machine_with_an_unknown_system_has_no_picture() {
        MainWindow& w = signed_in_window();
        fx.devices_answer({{THIS_DEVICE, "haiku"}});
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(w.main_page()->list->item(0)->icon().isNull());
    }

    // Four refreshes on one window, each starting from what the one before left behind, so the
    // order of the steps matters.
    void failed_refresh_keeps_what_was_built() {
        MainWindow& w = signed_in_window();
        QLabel* status = w.main_page()->net_status_label;
        const QListWidget* list = w.main_page()->list;
        const QString failure = QStringLiteral("Unable to refresh device list; check connection");
        QCOMPARE(status->styleSheet(), QStringLiteral("color: orange; font-size: 10pt;"));

        // A record without its system: the entries before it stay.
        fx.stub->reply(
            "POST", "/get_devices", 200,
            R"({"devices": [{"device_id": "dev-a", "operating_system": "linux"},)"
            R"( {"device_id": "dev-b"}, {"device_id": "dev-c", "operating_system": "ios"}]})");
        // Building stops at dev-b, which has no operating_system. dev-c is complete but comes
        // after it, so only dev-a is in the grid.
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(texts(list), QStringList{"dev-a"});
        QCOMPARE(status->text(), failure);
        QCOMPARE(status->styleSheet(), QStringLiteral("color: red;"));

        // The list call itself fails: the old entries stay.
        fx.stub->reply("POST", "/get_devices", 500, "{}");
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(texts(list), QStringList{"dev-a"});
        QCOMPARE(status->text(), failure);

        // Back to normal: the text goes, the red stays. An empty list empties the grid.
        fx.devices_answer({});
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(list->count(), 0);
        QCOMPARE(status->text(), QString());
        QCOMPARE(status->styleSheet(), QStringLiteral("color: red;"));

        // Without MQTT credentials nothing is sent.
        ConfigManager().clear_all();
        // Forgets the requests of the three refreshes above, so that an empty result below can
        // only mean this last refresh sent none.
        fx.stub->clear_requests();
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.requests_to("/get_devices").empty());
        QCOMPARE(status->text(), failure);
        // None of the failures above opened a box; they are reported in the status label alone.
        QCOMPARE(fx.boxes(), QStringList());
    }

    // Three answers in turn: a message is shown, a failed call leaves the old message standing,
    // and a successful answer without a message clears and hides the line.
    void news_line() {
        MainWindow& w = signed_in_window();
        QLabel* news = w.main_page()->news_label;
        fx.stub->reply("GET", "/important_news", 200, R"({"message": "Maintenance at 18:00"})");
        w._load_news();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(news->text(), QStringLiteral("Maintenance at 18:00"));
        // isHidden() tells whether the label itself was hidden, whereas isVisible() would also
        // depend on its parent windows being shown.
        QVERIFY(!news->isHidden());

        fx.stub->reply("GET", "/important_news", 500, "{}");
        // Uses the refresh handler instead of _load_news(), so that the news failure is checked
        // together with the status line of the device list, which must stay empty.
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(news->text(), QStringLiteral("Maintenance at 18:00"));
        QVERIFY(!news->isHidden());
        QCOMPARE(w.main_page()->net_status_label->text(), QString()); // the list was fine

        fx.stub->reply("GET", "/important_news", 200, "{}");
        w._load_news();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(news->text(), QString());
        QVERIFY(news->isHidden());
        QCOMPARE(fx.boxes(), QStringList());
    }

    void rename_data() {
        QTest::addColumn<QString>("input"); // "<cancel>" cancels the dialog
        QTest::addColumn<int>("status");
        // The start of the box expected after the input dialog, as kind, title and text joined by
        // bars. An empty value means no such box.
        QTest::addColumn<QString>("box");
        QTest::newRow("empty alias is sent") << "" << 200 << "information|Rename|Alias cleared";
        QTest::newRow("untrimmed alias")
            << " Work PC " << 200 << "information|Rename|Alias cleared";
        // Only the beginning is given, up to the line break; whatever reason follows it is not
        // checked.
        QTest::newRow("refused") << "x" << 403 << "critical|Error|Could not rename device:\n";
        QTest::newRow("cancelled") << "<cancel>" << 200 << "";
    }
    void rename() {
        QFETCH(QString, input);
        QFETCH(int, status);
        QFETCH(QString, box);
        MainWindow& w = signed_in_window();
        // Every row gets the same body, so "Alias cleared" in the information box is the service's
        // message and not wording of the window.
        fx.stub->reply("POST", "/set_device_alias", status, R"({"message": "Alias cleared"})");
        fx.devices_answer({{THIS_DEVICE, "linux"}, {OTHER_DEVICE, "win32", ""}});
        // Answers are queued before the handler runs because its dialogs wait for one. They go in
        // the order the dialogs appear: the input first, then the message.
        const bool cancel = input == QStringLiteral("<cancel>");
        if (cancel)
            fx.answers->expect_input_cancel();
        else
            fx.answers->expect_input(input);
        if (!box.isEmpty())
            fx.answers->expect_message();

        w.on_rename_device(OTHER_DEVICE);
        QVERIFY(WindowFixture::settle(w));

        QVERIFY(fx.answers->wait_done());
        const QStringList seen = fx.boxes();
        // value(0) yields an empty string when no dialog was seen, so the comparison fails cleanly
        // instead of reading past the end of the list.
        QCOMPARE(seen.value(0),
                 QStringLiteral("input|Rename Device|Enter new name for this device:"));
        // The input dialog counts as one: the cancelled row sees 1 dialog, the other rows see 2.
        QCOMPARE(seen.size(), box.isEmpty() ? 1 : 2);
        if (!box.isEmpty())
            QVERIFY2(seen[1].startsWith(box), qPrintable(seen[1]));
        const auto sent = fx.requests_to("/set_device_alias");
        QCOMPARE(sent.size(), std::size_t(cancel ? 0 : 1));
        if (!cancel) {
            const Json body = WindowFixture::body_of(sent[0]);
            QCOMPARE(QString::fromStdString(body["device_id"].get<std::string>()), OTHER_DEVICE);
            // The alias must arrive exactly as typed: " Work PC " keeps its outer spaces and "" is
            // sent as an empty string.
            QCOMPARE(QString::fromStdString(body["alias"].get<std::string>()), input);
        }
        // Only a successful rename refreshes the list.
        QCOMPARE(fx.requests_to("/get_devices").size(), std::size_t(status == 200 && !cancel));
    }

    void remove_another_device() {
        MainWindow& w = signed_in_window();
        fx.stub->reply("POST", "/remove_device", 200, R"({"ok": true})");
        // The list as it stands after the removal. Finding it in the grid below shows that the
        // window refreshed by itself.
        fx.devices_answer({{THIS_DEVICE, "linux"}});
        fx.answers->expect_message();
        w.on_remove_device(OTHER_DEVICE);
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(), QStringList{"information|Removed|Device dev-other removed."});
        const Json body = WindowFixture::body_of(fx.requests_to("/remove_device").at(0));
        QCOMPARE(QString::fromStdString(write_json(body)),
                 QStringLiteral(R"({"email": "Alice@Example.org", "username": "alice", )"
                                R"("password": "s3cret", "device_id": "dev-other"})"));
        QCOMPARE(texts(w.main_page()->list), QStringList{THIS_DEVICE});
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        // Removing a different device leaves this session alone: the stored user, the main page
        // and the MQTT client all remain.
        QVERIFY(ConfigManager().get_user().has_value());
        QVERIFY(w.mqtt);
    }

    void remove_this_device_ends_the_session() {
        MainWindow& w = signed_in_window();
        // signed_in_window() stopped both timers. They run again here so that the test can see the
        // end of the session take down running timers.
        w._refresh_timer->start();
        w._device_timer->start();
        fx.stub->reply("POST", "/remove_device", 200, R"({"ok": true})");
        fx.devices_answer({{OTHER_DEVICE, "win32"}});
        // Two boxes follow one another, the confirmation of the removal and then the notice that
        // this device is gone, so two answers are queued.
        fx.answers->expect_message();
        fx.answers->expect_message();
        w.on_remove_device(THIS_DEVICE);
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(), (QStringList{"information|Removed|Device dev-this removed.",
                                          "warning|Removed|This device has been removed."}));
        QCOMPARE(fx.requests_to("/remove_device").size(), std::size_t(1)); // not asked twice
        QCOMPARE(texts(w.main_page()->list), QStringList{OTHER_DEVICE});   // refreshed first
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        QVERIFY(WindowFixture::store_is_empty());
        QVERIFY(w.email.isEmpty() && w.user.isEmpty() && w.device_id.isEmpty());
        QVERIFY(!w.mqtt);
        QVERIFY(!w._refresh_timer && !w._device_timer);
        QCOMPARE(WindowFixture::running_session_timers(w), 0);
    }

    // An entry whose ID came back empty names no device: the service is never asked to
    // remove "".
    void removal_without_a_device_id_asks_nothing() {
        MainWindow& w = signed_in_window();
        fx.answers->expect_message();
        w.on_remove_device(QString());
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes(),
                 QStringList{"critical|Error|This entry has no device ID; nothing was removed."});
        QVERIFY(fx.requests_to("/remove_device").empty());
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        // An empty ID is not mistaken for this device either, so the session goes on.
        QCOMPARE(w.device_id, THIS_DEVICE);
    }

    void failed_removal_shows_only_the_error() {
        MainWindow& w = signed_in_window();
        // The detail reaches the user with its first letter raised: "busy" is shown as "Busy".
        fx.stub->reply("POST", "/remove_device", 500, R"({"detail": "busy"})");
        // An empty list is scripted on purpose: a refresh after the failed removal would empty the
        // grid, and the count of 2 below would not hold.
        fx.devices_answer({});
        fx.answers->expect_message();
        // Aimed at this device because that is the removal that ends the session when it succeeds.
        // After a failure the page and the device ID must be unchanged.
        w.on_remove_device(THIS_DEVICE);
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes()[0].startsWith(QStringLiteral("critical|Error|")),
                 qPrintable(fx.boxes()[0]));
        // The service's own words, not its status line.
        QCOMPARE(fx.boxes()[0], QStringLiteral("critical|Error|Busy"));
        QVERIFY(fx.requests_to("/get_devices").empty());
        QCOMPARE(w.main_page()->list->count(), 2);
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QCOMPARE(w.device_id, THIS_DEVICE);
    }
};

// Supplies main() with the application object that widgets need and runs the private slots as
// tests. The .moc file is included after it because a Q_OBJECT class defined in a .cpp file needs
// its generated code in the same unit.
QTEST_MAIN(TestDeviceList)
#include "test_device_list.moc"
