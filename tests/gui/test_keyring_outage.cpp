// The keyring locked, or its daemon ended, while the window is signed in. Runs inside
// scripts/lib/private-keyring (its own D-Bus session and keyring), since the keyring the other
// tests share must stay unlocked. Everything that reads the keyring meanwhile fails with a clear
// word and takes nothing away; once the keyring is back, the same window and the next start
// work as before.
#include <csignal>

#include <sys/types.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QThread>
#include <QtTest>

#include "core/credential_store.h"
#include "gui/window_test.h"
#include "private_keyring.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {

const QString REFRESH_FAILED = QStringLiteral("Unable to refresh device list; check connection");

// Running and not yet a zombie.
bool alive(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z' &&
           text.at(close + 2) != 'X';
}

QByteArray bytes_of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class TestKeyringOutage : public WindowTest {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (private_keyring::daemon_pid() == 0)
            QSKIP("needs a keyring of its own: run through scripts/lib/private-keyring");
        WindowTest::initTestCase();
    }
    void cleanup() {
        std::string error;
        private_keyring::unlock(&error); // the fixture's cleanup wipes the keyring entries
        WindowTest::cleanup();
    }

    void keyring_fails_while_signed_in_data() {
        QTest::addColumn<bool>("end_daemon");
        QTest::newRow("locked") << false;
        QTest::newRow("daemon ended") << true;
    }
    void keyring_fails_while_signed_in() {
        QFETCH(bool, end_daemon);
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        QCOMPARE(WindowFixture::current_page(w), QString("main"));
        QTRY_COMPARE_WITH_TIMEOUT(w.main_page()->sync_label->text(), QString("Syncing: ✅"),
                                  30000);
        w._refresh_timer->stop();
        w._device_timer->stop();
        QCOMPARE(w.main_page()->list->count(), 2);
        const QByteArray config_before = bytes_of(config_file());
        QVERIFY(!config_before.isEmpty());

        if (end_daemon) {
            // Ended by its PID; the bus starts a new daemon when next asked, and that one
            // finds the keyring on disk locked.
            const qint64 pid = private_keyring::daemon_pid();
            QVERIFY(alive(pid));
            QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
            QTRY_VERIFY_WITH_TIMEOUT(!alive(pid), 30000);
        } else {
            std::string error;
            QVERIFY2(private_keyring::lock(&error), error.c_str());
        }

        // The periodic refresh says so on the page; the list stays.
        fx.stub->clear_requests();
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(w.main_page()->net_status_label->text(), REFRESH_FAILED);
        QCOMPARE(w.main_page()->list->count(), 2);
        QVERIFY(fx.requests_to("/get_devices").empty());

        // The device watch keeps the session: an unreadable keyring is no removed device.
        w._check_device_still_registered();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(WindowFixture::current_page(w), QString("main"));
        QCOMPARE(w.user, fx.broker->username());

        // A device action says why it could not be done, and asks the service nothing.
        fx.answers->expect_input(QStringLiteral("Laptop"));
        fx.answers->expect_message();
        w.on_rename_device(OTHER_DEVICE);
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done(30000));
        QCOMPARE(fx.boxes().size(), 2);
        const QString rename_box = fx.boxes().at(1);
        QVERIFY2(rename_box.startsWith("critical|Error|Could not rename device:\n") &&
                     rename_box.contains("keyring is locked"),
                 qPrintable(rename_box));
        QVERIFY(fx.requests_to("/set_device_alias").empty());

        // A new connection cannot be made without the MQTT login; the button stays quiet (as
        // for any failure it meets) and the window stays without a client.
        w.on_disconnect();
        w.on_toggle_conn();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(!w.mqtt);
        QCOMPARE(WindowFixture::current_page(w), QString("main"));

        // The next start cannot read the sign-in: it says so and keeps it.
        fx.answers->expect_message();
        {
            std::unique_ptr<MainWindow> next = fx.make_window();
            QVERIFY(fx.answers->wait_done(30000));
            QCOMPARE(WindowFixture::current_page(*next), QString("sign_in"));
        }
        const QString start_box = fx.boxes().at(2);
        QVERIFY2(start_box.startsWith("warning|Credential Store|Could not read the stored sign-in:\n") &&
                     start_box.contains("keyring is locked"),
                 qPrintable(start_box));
        QCOMPARE(fx.boxes().size(), 3);
        QCOMPARE(bytes_of(config_file()), config_before);

        // The keyring is back: the same window refreshes and connects again, and the next
        // start restores the whole sign-in.
        std::string error;
        QVERIFY2(private_keyring::unlock(&error), error.c_str());
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(w.main_page()->net_status_label->text(), QString());
        QCOMPARE(fx.requests_to("/get_devices").size(), std::size_t(1));
        w.on_toggle_conn();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(w.mqtt);
        QTRY_COMPARE_WITH_TIMEOUT(w.main_page()->sync_label->text(), QString("Syncing: ✅"),
                                  30000);
        w.on_disconnect(); // one client per device ID on the broker
        std::unique_ptr<MainWindow> next = fx.make_window();
        QCOMPARE(WindowFixture::current_page(*next), QString("main"));
        QCOMPARE(next->device_id, THIS_DEVICE);
        QCOMPARE(fx.boxes().size(), 3);
        QCOMPARE(bytes_of(config_file()), config_before);
        ConfigManager cfg;
        QVERIFY(cfg.get_mqtt_creds());
    }

    // The keyring daemon stopped (SIGSTOP), as a hung desktop session leaves it: the first read
    // waits out the store's limit off the GUI thread, and for a while after it the calls that
    // need the store fail at once with its error instead of waiting again.
    void stopped_keyring_leaves_the_window_live() {
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        QTRY_COMPARE_WITH_TIMEOUT(w.main_page()->sync_label->text(), QString("Syncing: ✅"),
                                  30000);
        w._refresh_timer->stop();
        w._device_timer->stop();
        fx.stub->clear_requests();

        // The daemon serving now: an earlier test may have ended the wrapper's own.
        const qint64 pid = private_keyring::serving_pid();
        QVERIFY(alive(pid));
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        struct Resume {
            qint64 pid;
            ~Resume() { ::kill(pid_t(pid), SIGCONT); }
        } resume{pid};

        w.on_refresh();
        bool probed = false;
        QTimer::singleShot(0, &w, [&probed] { probed = true; });
        QTRY_VERIFY(probed);
        QVERIFY(w.calls_under_way() > 0); // the read still waits for the keyring
        QVERIFY(WindowFixture::settle(w, 60000));
        QCOMPARE(w.main_page()->net_status_label->text(), REFRESH_FAILED);
        QVERIFY(fx.requests_to("/get_devices").empty());

        // Within the pause the store is not asked: the refresh keeps its status line, the watch
        // keeps the session, and neither waits for the keyring's limit again.
        QElapsedTimer quick;
        quick.start();
        w.on_refresh();
        w._check_device_still_registered();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY2(quick.elapsed() < credential_store::CALL_TIMEOUT.count() / 2,
                 qPrintable(QString::number(quick.elapsed())));
        QCOMPARE(w.main_page()->net_status_label->text(), REFRESH_FAILED);
        QCOMPARE(WindowFixture::current_page(w), QString("main"));
        QCOMPARE(w.user, fx.broker->username());
        QVERIFY(w.mqtt);
        QCOMPARE(fx.boxes(), QStringList());

        // Going again, the keyring is asked once the pause is over, and answers.
        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(store_answers(), 60000);
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(w.main_page()->net_status_label->text(), QString());
        QCOMPARE(fx.requests_to("/get_devices").size(), std::size_t(1));
    }

private:
    static bool store_answers() {
        try {
            return ConfigManager().get_mqtt_creds().has_value();
        } catch (const std::exception&) {
            return false;
        }
    }
};

QTEST_MAIN(TestKeyringOutage)
#include "test_keyring_outage.moc"
