// The account flows of the main window against a scripted service, the real keyring and a real
// broker: start-up restore, sign-in, sign-up, password reset, sign-out and the device watch.
#include <QDir>
#include <QLineEdit>
#include <QStackedLayout>

#include "gui/sign_up_page.h"
#include "locked_keyring.h"
#include "window_test.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {
// Boxes are recorded as "kind|title|text", and the tests compare that whole string. This one is
// expected for 401 and 403 alike, so the wording must not depend on which status came back.
const QString SIGN_IN_FAILED = QStringLiteral(
    "critical|Error|Either the email is not registered or the password is incorrect.");
// Expected word for word from both sources of a refused login, the device watch and the broker, so
// both paths have to end in the same box.
const QString LOGIN_REFUSED =
    QStringLiteral("warning|Session Ended|The service no longer accepts this device's sign-in: "
                   "the account's password may have been changed, or this device removed.\n"
                   "Please sign in again.");
// How long a broker's answer may take to reach the window.
constexpr int BROKER_DEADLINE_MS = 20000;
} // namespace

// Most slots follow one order: fill the store, script the service's replies, queue the answers to
// expected boxes, then make the window. The order matters because making the window already runs
// the start-up restore, which reads the store and may send requests or open a box. A slot with a
// _data partner runs once per row of that table.
class TestSessionFlows : public WindowTest {
    Q_OBJECT

    // A window restored from a complete stored sign-in, connected, with both timers.
    MainWindow& signed_in_window() {
        // The store has to be filled before the window exists, since the restore runs while the
        // window is being made. Callers script further replies afterwards, for the requests their
        // own steps cause.
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        return *fx.window;
    }

    // kept_device: the device ID the store keeps for the next sign-in (after a refused login).
    void expect_signed_out(MainWindow& w, const QString& kept_device = {}) {
        // The wipe of the store may still be on its way after the last box.
        QVERIFY(WindowFixture::settle(w));
        // A failing QVERIFY or QCOMPARE returns from this helper alone. The calling slot runs on,
        // although the test is already marked as failed.
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        // Two end states are allowed. An ordinary sign-out leaves nothing stored. A refused login
        // leaves the device ID and nothing of the user or the MQTT credentials, so the caller
        // passes the ID it expects to find, for example THIS_DEVICE.
        if (kept_device.isEmpty()) {
            QVERIFY(WindowFixture::store_is_empty());
        } else {
            // A new ConfigManager is asked, not the window, because the window's own fields are
            // checked separately below. The two must agree that nobody is signed in.
            ConfigManager c;
            QVERIFY(!c.get_user() && !c.get_mqtt_creds());
            QCOMPARE(c.get_device_id().value_or(QString()), kept_device);
        }
        QVERIFY(w.email.isEmpty() && w.user.isEmpty() && w.device_id.isEmpty());
        QVERIFY(w.main_page()->device_id().isEmpty());
        QVERIFY(!w.mqtt);
        // The pointers and the count are checked separately: a cleared pointer does not by itself
        // show that the timer behind it has stopped.
        QVERIFY(!w._refresh_timer && !w._device_timer);
        QCOMPARE(WindowFixture::running_session_timers(w), 0);
    }

private Q_SLOTS:
    // --- start-up restore ---

    void restore_with_device_connects_and_starts_both_timers() {
        MainWindow& w = signed_in_window();
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QCOMPARE(w.email, EMAIL);
        // The window's user is the broker's user name, not the email. Registration sends the two
        // as separate fields as well.
        QCOMPARE(w.user, fx.broker->username());
        QCOMPARE(w.device_id, THIS_DEVICE);
        QCOMPARE(w.main_page()->device_id(), THIS_DEVICE);
        QVERIFY(w.mqtt);
        QVERIFY(WindowFixture::timer_running(w._refresh_timer));
        QVERIFY(WindowFixture::timer_running(w._device_timer));
        // The list refresh and the device watch share one interval, so a change of
        // REFRESH_INTERVAL moves both.
        QCOMPARE(w._refresh_timer->interval(), REFRESH_INTERVAL);
        QCOMPARE(w._device_timer->interval(), REFRESH_INTERVAL);
        QCOMPARE(w.main_page()->list->count(), 2);
        // An empty status label shows that neither the refresh nor the connect step reported a
        // failure; each has its own text in the offline test below.
        QCOMPARE(w.main_page()->net_status_label->text(), QString());
        QCOMPARE(fx.boxes(), QStringList());
    }

    // A user without a device ID still gets the main page and a refreshed device list, but no
    // connection and no watch, since there is no device of this machine to look for.
    void restore_without_device_only_refreshes() {
        fx.store_signed_in(false);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QVERIFY(!w.mqtt);
        // A null mqtt would look the same after a failed connect. The absence of a /get_config
        // request shows that the connect step was not even begun.
        QVERIFY(fx.requests_to("/get_config").empty());
        QVERIFY(WindowFixture::timer_running(w._refresh_timer));
        QVERIFY(!w._device_timer);
        QCOMPARE(w.main_page()->list->count(), 2);
        QCOMPARE(fx.boxes(), QStringList());
    }

    // Both rows fail the refresh. With a device stored, the connect step runs next, fails too and
    // overwrites the label's text; without one the connect step is skipped, so the refresh's text
    // remains.
    void restore_while_service_is_down_data() {
        QTest::addColumn<bool>("with_device");
        QTest::addColumn<QString>("status");
        QTest::newRow("device stored: the connect failure is the last word")
            << true << "Could not connect MQTT";
        QTest::newRow("no device: the refresh failure stays")
            << false << "Unable to refresh device list; check connection";
    }
    void restore_while_service_is_down() {
        QFETCH(bool, with_device);
        QFETCH(QString, status);
        fx.store_signed_in(with_device);
        fx.window = fx.make_offline_window();
        MainWindow& w = *fx.window;
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QCOMPARE(w.main_page()->net_status_label->text(), status);
        // The refresh failed first in both cases, and only it sets the style.
        QCOMPARE(w.main_page()->net_status_label->styleSheet(), QStringLiteral("color: red;"));
        QVERIFY(!w.mqtt);
        // The refresh timer runs even though the first refresh failed, so a later tick can try
        // again. The watch stays off even in the row with a stored device, because it starts after
        // a successful connect.
        QVERIFY(WindowFixture::timer_running(w._refresh_timer));
        QVERIFY(!w._device_timer);
        QCOMPARE(fx.boxes(), QStringList());
        // The stored sign-in survives a start without network.
        QVERIFY(ConfigManager().get_user().has_value());
    }

    // The connect step can end the session in the middle of the restore. The restore must notice
    // this when control comes back to it; otherwise it would start timers for a user who is no
    // longer signed in.
    void restore_whose_connect_signs_out_starts_no_timers() {
        // A user and device, but the MQTT credentials are gone: the connect step signs out.
        fx.store_signed_in(true, /*with_creds=*/false);
        // The answer is queued before the window is made because the box opens during start-up.
        // Queued later, it would come too late for that box.
        fx.answers->expect_message();
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        QCOMPARE(fx.boxes(),
                 QStringList{"warning|Session Expired|MQTT credentials missing; signing out."});
        // No kept device is passed, so the device ID must be wiped along with the user. That
        // differs from a login the service refused.
        expect_signed_out(w);
    }

    // The store gives the user but not this machine's device ID (its entry sits in a keyring
    // that cannot be unlocked): no session is restored without its device, which could neither
    // sync nor be taken off the service at sign-out.
    void restore_whose_device_id_cannot_be_read_restores_nothing() {
        // Stores the user without a device ID. The ID is then put into the locked keyring, which
        // makes it present but unreadable, as opposed to absent as in
        // restore_without_device_only_refreshes.
        fx.store_signed_in(false);
        LockedKeyring locked("device_id", THIS_DEVICE.toStdString());
        QVERIFY2(locked.ok(), locked.error().c_str());
        // Makes sure of the precondition: the user entry can be read, so the failure that follows
        // comes from the device ID and not from an unreadable store as a whole.
        QVERIFY(ConfigManager().get_user().has_value());
        fx.answers->expect_message();
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes().size(), 1);
        // A prefix is compared, because the text after the first sentence about the keyring is not
        // fixed by this test.
        QVERIFY2(fx.boxes()[0].startsWith(QStringLiteral(
                     "warning|Credential Store|Could not read the stored sign-in:\n"
                     "The system keyring is locked.")),
                 qPrintable(fx.boxes()[0]));
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        QVERIFY(w.email.isEmpty() && w.user.isEmpty() && w.device_id.isEmpty());
        QVERIFY(!w.mqtt);
        QCOMPARE(WindowFixture::running_session_timers(w), 0);
        // Nothing at all may be sent, not even the list refresh that a restore without a device ID
        // makes.
        QVERIFY(fx.stub->requests().empty());
    }

    void no_stored_user_shows_sign_in() {
        fx.window = fx.make_window();
        QCOMPARE(WindowFixture::current_page(*fx.window), QStringLiteral("sign_in"));
        // Without a stored user the start is silent: no request goes out and no timer runs until
        // somebody signs in.
        QVERIFY(fx.stub->requests().empty());
        QCOMPARE(WindowFixture::running_session_timers(*fx.window), 0);
    }

    // --- sign-in ---

    void sign_in_registers_this_machine_and_connects() {
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        // The literal has to match THIS_DEVICE, which the checks below expect in the window and in
        // the store.
        fx.stub->reply("POST", "/register_device", 200, R"({"device_id": "dev-this"})");
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;

        // Capturing starts after the window is made, so what is checked is the output of the
        // sign-in and not that of the start-up.
        CapturedOutput out;
        w.on_sign_in(EMAIL, QStringLiteral("typed pässword"));
        QVERIFY(WindowFixture::settle(w));
        const CapturedOutput::Text printed = out.take();

        QCOMPARE(fx.boxes(), QStringList());
        // The at(0) throws if no such request was made, so a missing request fails the test here
        // instead of reading past the end.
        const Json sign_in = WindowFixture::body_of(fx.requests_to("/sign_in").at(0));
        QCOMPARE(sign_in["email"].get<std::string>(), EMAIL.toStdString());
        // The password holds a non-ASCII letter, so a wrong conversion between QString and the
        // UTF-8 of the request body would show up in this comparison.
        QCOMPARE(QString::fromStdString(sign_in["password"].get<std::string>()),
                 QStringLiteral("typed pässword"));
        const auto reg = fx.requests_to("/register_device");
        QCOMPARE(reg.size(), std::size_t(1));
        const Json body = WindowFixture::body_of(reg[0]);
        QCOMPARE(body["email"].get<std::string>(), EMAIL.toStdString());
        QCOMPARE(body["username"].get<std::string>(), fx.broker->username().toStdString());
        // Registration uses the broker's user name and password, which come with the service's
        // answer to the sign-in. The password the user typed goes to /sign_in and must not turn up
        // here.
        QCOMPARE(body["password"].get<std::string>(), fx.broker->password().toStdString());
        // The window reports the system it runs on, so this expectation holds on Linux.
        QCOMPARE(body["operating_system"].get<std::string>(), std::string("linux"));

        ConfigManager store;
        // The store is read back through a separate ConfigManager, which shows that the sign-in
        // was saved and not merely kept in the window.
        QCOMPARE(store.get_user()->email, EMAIL);
        QCOMPARE(store.get_device_id().value_or(QString()), THIS_DEVICE);
        QVERIFY(store.get_mqtt_creds().has_value());
        QCOMPARE(w.device_id, THIS_DEVICE);
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QVERIFY(w.mqtt);
        QVERIFY(WindowFixture::timer_running(w._refresh_timer));
        QVERIFY(WindowFixture::timer_running(w._device_timer));
        QCOMPARE(w.main_page()->list->count(), 2);
        QVERIFY2(!printed.all().contains(QStringLiteral("pässword")), qPrintable(printed.all()));
    }

    void wrong_password_stores_nothing_and_prints_one_clean_line() {
        // A service that echoes the password in its refusal must not get it printed.
        fx.stub->reply("POST", "/sign_in", 401, R"({"detail": "wrong password hunter2-secret"})");
        fx.answers->expect_message();
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;

        CapturedOutput out;
        w.on_sign_in(EMAIL, QStringLiteral("hunter2-secret"));
        QVERIFY(WindowFixture::settle(w));
        const CapturedOutput::Text printed = out.take();

        QCOMPARE(fx.boxes(), QStringList{SIGN_IN_FAILED});
        QVERIFY(WindowFixture::store_is_empty());
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        QVERIFY(w.email.isEmpty() && w.user.isEmpty());
        QCOMPARE(WindowFixture::running_session_timers(w), 0);
        // One newline in total, and that at the end, means exactly one complete line. A multi-line
        // error or a second message would break one of the two checks.
        QCOMPARE(printed.out.count(QLatin1Char('\n')), 1);
        QVERIFY(printed.out.endsWith(QLatin1Char('\n')));
        // The status code has to be in the line, so the cause can still be found, while the
        // service's own text with the echoed password must be left out of both output streams.
        QVERIFY2(printed.out.contains(QStringLiteral("401")), qPrintable(printed.out));
        QVERIFY2(!printed.all().contains(QStringLiteral("hunter2")), qPrintable(printed.all()));
    }

    void stored_device_id_is_reused() {
        // A device ID without a user is the state a refused login leaves behind. Signing in again
        // must take up that ID, or the machine would be registered a second time.
        ConfigManager().set_device_id(THIS_DEVICE);
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        // The window already has the ID before the sign-in, although the missing user means it
        // shows the sign-in page.
        QCOMPARE(w.device_id, THIS_DEVICE);
        w.on_sign_in(EMAIL, QStringLiteral("pw"));
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes(), QStringList());
        // No reply for /register_device is scripted in this test. The stored ID must keep the
        // request from being made at all.
        QVERIFY(fx.requests_to("/register_device").empty());
        QCOMPARE(w.device_id, THIS_DEVICE);
        QCOMPARE(ConfigManager().get_device_id().value_or(QString()), THIS_DEVICE);
        QVERIFY(WindowFixture::timer_running(w._device_timer));
    }

    // The steps run in the order sign-in, registration, connect. A failure in the last does not
    // undo the first two: the credentials and the device ID stay stored and the main page is
    // shown, but no timer starts. A restore without network differs here, as it keeps its refresh
    // timer.
    void sign_in_whose_connect_fails_keeps_what_was_done() {
        fx.config_answer(false);
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        fx.stub->reply("POST", "/register_device", 200, R"({"device_id": "dev-this"})");
        fx.answers->expect_message();
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;

        CapturedOutput out;
        w.on_sign_in(EMAIL, QStringLiteral("pw-typed"));
        QVERIFY(WindowFixture::settle(w));
        const CapturedOutput::Text printed = out.take();

        // What failed, not the password.
        QCOMPARE(fx.boxes(), QStringList{"critical|Error|No remote configuration"});
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QVERIFY(ConfigManager().get_mqtt_creds().has_value());
        QCOMPARE(ConfigManager().get_device_id().value_or(QString()), THIS_DEVICE);
        QCOMPARE(WindowFixture::running_session_timers(w), 0);
        QVERIFY(!w._refresh_timer && !w._device_timer);
        // The remote-configuration warning and then the sign-in's own line.
        const QStringList lines = printed.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(
            lines[0].startsWith(QStringLiteral("\u26a0\ufe0f Could not fetch remote config: ")),
            qPrintable(lines[0]));
        // Each secret is looked up under its key in the bundle, and the key is passed as the
        // failure message, so a failing run names the field without printing its value.
        for (const char* secret : {"password", "key", "cert"}) {
            const QString value = QString::fromStdString(fx.bundle()[secret].get<std::string>());
            QVERIFY2(!printed.all().contains(value), secret);
        }
        QVERIFY(!printed.all().contains(QStringLiteral("pw-typed")));
    }

    // The box blames the address or the password only when the service refused them; a
    // service that cannot be reached, or a keyring that cannot be read, is said as it is.
    void sign_in_failures_say_what_happened_data() {
        // For 401 and 403 the service's "busy" is ignored in favour of the fixed text. For 503 the
        // service's own word is shown with its first letter raised, so "busy" becomes "Busy".
        QTest::addColumn<int>("status"); // 0: no service at all
        QTest::addColumn<QString>("box");
        QTest::newRow("401") << 401 << SIGN_IN_FAILED;
        QTest::newRow("403") << 403 << SIGN_IN_FAILED;
        QTest::newRow("503") << 503 << "critical|Error|Busy";
        QTest::newRow("no service") << 0 << "critical|Error|Could not reach the service (/sign_in)";
    }
    void sign_in_failures_say_what_happened() {
        QFETCH(int, status);
        QFETCH(QString, box);
        // In the row with status 0 this reply is scripted but not used, because the offline window
        // has no service to reach.
        fx.stub->reply("POST", "/sign_in", status, R"({"detail": "busy"})");
        fx.answers->expect_message();
        fx.window = status == 0 ? fx.make_offline_window() : fx.make_window();
        CapturedOutput out;
        fx.window->on_sign_in(EMAIL, QStringLiteral("pw"));
        QVERIFY(fx.answers->wait_done());
        out.take();
        QCOMPARE(fx.boxes().size(), 1);
        // Compared as a prefix: the row without a service expects the opening of the message and
        // leaves open what detail follows it.
        QVERIFY2(fx.boxes()[0].startsWith(box), qPrintable(fx.boxes()[0]));
    }

    // The locked entry is met twice, once by the start-up restore and once by the sign-in, so two
    // boxes are expected and the second is the one examined.
    void sign_in_with_a_locked_keyring_says_so() {
        LockedKeyring locked("device_id", THIS_DEVICE.toStdString());
        QVERIFY2(locked.ok(), locked.error().c_str());
        // The service accepts the sign-in, which leaves the keyring as the cause of the failure.
        // The box must therefore not blame the email or the password.
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        fx.answers->expect_message(); // the start-up restore's
        fx.window = fx.make_window();
        fx.answers->expect_message();
        CapturedOutput out;
        fx.window->on_sign_in(EMAIL, QStringLiteral("pw"));
        out.take();
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes().size(), 2);
        QVERIFY2(fx.boxes()[1].startsWith("critical|Error|The system keyring is locked."),
                 qPrintable(fx.boxes()[1]));
    }

    void sign_in_without_a_device_id_from_the_service_fails() {
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        // The request succeeds with 200 but carries no device_id, so checking the status alone
        // would let an empty ID through to the window and the store.
        fx.stub->reply("POST", "/register_device", 200, R"({"detail": "no id today"})");
        fx.answers->expect_message();
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        CapturedOutput out;
        w.on_sign_in(EMAIL, QStringLiteral("pw"));
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(out.take().out.count(QLatin1Char('\n')), 1);
        QCOMPARE(fx.boxes(), QStringList{"critical|Error|the service returned no device ID"});
        // The failure comes before the change to the main page. A connect failure comes after that
        // change, which is why the window is on "main" in that test and on "sign_in" in this one.
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        QVERIFY(w.device_id.isEmpty());
        QVERIFY(!ConfigManager().get_device_id());
        QVERIFY(ConfigManager().get_user().has_value()); // completed steps stay
    }

    // --- timers ---

    void starting_a_timer_again_replaces_it() {
        MainWindow& w = signed_in_window();
        // A QPointer becomes null when its object is deleted, so these can tell a timer that was
        // merely stopped from one that is gone.
        QPointer<QTimer> old_refresh = w._refresh_timer;
        QPointer<QTimer> old_watch = w._device_timer;
        w._start_auto_refresh();
        w._start_device_watch();
        // Two, not four: starting again has to stop the old timer, or each interval would bring
        // two refreshes and two device checks.
        QCOMPARE(WindowFixture::running_session_timers(w), 2);
        QVERIFY(w._refresh_timer != old_refresh && w._device_timer != old_watch);
        // QTRY_VERIFY keeps the event loop running while it waits, which a deletion put off to the
        // event loop needs in order to happen.
        QTRY_VERIFY(old_refresh.isNull() && old_watch.isNull()); // disposed, not leaked
    }

    // --- sign-up ---

    void sign_up_request_data() {
        // The step is the index the sign-up page's stack must show afterwards: 1 once the service
        // has accepted the request, 0 while the form stays up after a refusal.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("step");
        QTest::newRow("message") << 200 << R"({"message": "Token sent to a@b.c"})"
                                 << "information|Check Your Email|Token sent to a@b.c" << 1;
        // A successful answer without a message still moves on to the next step. The box then has
        // nothing after its title that this test can expect.
        QTest::newRow("no message") << 200 << "{}"
                                    << "information|Check Your Email|" << 1;
        // The box gives the service's own words, not the status line and path.
        QTest::newRow("refused") << 409 << R"({"detail": "exists"})"
                                 << "critical|Signup Error|Could not request signup token:\nExists"
                                 << 0;
        // The service may put its reason under "error" as well as under "detail". The typed
        // password is replaced inside it and the first letter raised: "the password pw-secret-1 is
        // too weak" becomes "The password *** is too weak".
        QTest::newRow("refused, echoing the password")
            << 400 << R"({"error": "the password pw-secret-1 is too weak"})"
            << "critical|Signup Error|Could not request signup token:\nThe password *** is too weak"
            << 0;
    }
    void sign_up_request() {
        QFETCH(int, status);
        QFETCH(QString, answer);
        QFETCH(QString, box);
        QFETCH(int, step);
        fx.stub->reply("POST", "/sign_up_request", status, answer.toStdString());
        fx.answers->expect_message();
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        w.on_sign_up_request(QStringLiteral("Ann"), QStringLiteral("Lee"), EMAIL,
                             QStringLiteral("pw-secret-1"));
        QVERIFY(WindowFixture::settle(w));
        const Json body = WindowFixture::body_of(fx.requests_to("/sign_up_request").at(0));
        // The whole body is compared as text, so the order of the fields counts as well as their
        // values. The email must arrive with its capitals as typed, and the literal has to be
        // changed together with EMAIL.
        QCOMPARE(QString::fromStdString(write_json(body)),
                 QStringLiteral(R"({"first_name": "Ann", "last_name": "Lee", "email": )"
                                R"("Alice@Example.org", "password": "pw-secret-1"})"));
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes()[0].startsWith(box), qPrintable(fx.boxes()[0]));
        QVERIFY(!fx.boxes()[0].contains(QStringLiteral("pw-secret-1")));
        QVERIFY(!fx.boxes()[0].contains(QStringLiteral("/sign_up_request")));
        QCOMPARE(w.sign_up_page()->stack->currentIndex(), step);
    }

    // Unlike a sign-in, a verified sign-up does not reuse a stored device ID. The old "dev-old"
    // belongs to whoever used this machine before, so a new registration has to replace it in the
    // window and in the store.
    void sign_up_verify_always_registers() {
        ConfigManager().set_device_id(QStringLiteral("dev-old"));
        fx.stub->reply("POST", "/sign_up_verify", 200, write_json(fx.bundle()));
        fx.stub->reply("POST", "/register_device", 200, R"({"device_id": "dev-this"})");
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        SignUpPage* page = w.sign_up_page();
        // The fields are filled and the verify step is shown so that the reset checked below has
        // something to undo. On a fresh page the step would be 0 and the fields empty anyway.
        page->f->setText(QStringLiteral("Ann"));
        page->e->setText(EMAIL);
        page->t->setText(QStringLiteral("123456"));
        page->show_verify();

        CapturedOutput out;
        w.on_sign_up_verify(EMAIL, QStringLiteral("123456"));
        QVERIFY(WindowFixture::settle(w));
        const CapturedOutput::Text printed = out.take();

        QCOMPARE(fx.boxes(), QStringList());
        const Json verify = WindowFixture::body_of(fx.requests_to("/sign_up_verify").at(0));
        QCOMPARE(verify["token"].get<std::string>(), std::string("123456"));
        const auto reg = fx.requests_to("/register_device");
        QCOMPARE(reg.size(), std::size_t(1));
        QCOMPARE(WindowFixture::body_of(reg[0])["operating_system"].get<std::string>(),
                 std::string("linux"));
        QCOMPARE(w.device_id, THIS_DEVICE);
        QCOMPARE(ConfigManager().get_device_id().value_or(QString()), THIS_DEVICE);
        QCOMPARE(page->stack->currentIndex(), 0);
        QVERIFY(page->f->text().isEmpty() && page->e->text().isEmpty() &&
                page->t->text().isEmpty());
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        // Once on its own, once more inside the refresh.
        QCOMPARE(fx.requests_to("/important_news").size(), std::size_t(2));
        QVERIFY(w.mqtt);
        QCOMPARE(WindowFixture::running_session_timers(w), 2);
        QVERIFY(!printed.all().contains(QStringLiteral("123456")));
    }

    void sign_up_verify_failure_says_only_that() {
        fx.stub->reply("POST", "/sign_up_verify", 400, R"({"detail": "bad token 654321"})");
        fx.answers->expect_message();
        fx.window = fx.make_window();
        CapturedOutput out;
        fx.window->on_sign_up_verify(EMAIL, QStringLiteral("654321"));
        QVERIFY(WindowFixture::settle(*fx.window));
        // Nothing goes to standard output here, whereas a failed sign-in prints one line.
        QCOMPARE(out.take().out, QString());
        // The service's words, with the code hidden.
        QCOMPARE(fx.boxes(),
                 QStringList{"critical|Verification Error|Could not complete signup:\nBad token ***"});
        QVERIFY(WindowFixture::store_is_empty());
        // The refusal must stop the flow before registration, since no credentials have arrived to
        // register with.
        QVERIFY(fx.requests_to("/register_device").empty());
    }

    // --- password reset ---

    void reset_data() {
        // The two statuses script the two requests. The boxes column lists everything that opens,
        // in order, input dialogs included, and each entry is compared as a prefix.
        QTest::addColumn<int>("request_status");
        QTest::addColumn<int>("update_status");
        QTest::addColumn<QStringList>("inputs"); // "<cancel>" cancels a dialog
        QTest::addColumn<QStringList>("boxes");
        QTest::addColumn<QString>("page");

        const QString token_dialog = QStringLiteral(
            "input|Enter Reset Token|A token was sent to your email.\nEnter the 6-digit code:");
        const QString password_dialog =
            QStringLiteral("input|Choose New Password|Enter your new password:");
        // The scripted refusal has an empty body, so the expected text stops after the line break.
        // The update status in this row plays no part, as the flow ends before that request.
        QTest::newRow("request refused")
            << 500 << 200 << QStringList{}
            << QStringList{"critical|Reset Error|Could not request reset token:\n"} << "forgot";
        QTest::newRow("token cancelled")
            << 200 << 200 << QStringList{"<cancel>"} << QStringList{token_dialog} << "forgot";
        // An empty answer is a different case from a cancelled dialog, but has the same result: no
        // further dialog, no update request and no error box.
        QTest::newRow("token empty")
            << 200 << 200 << QStringList{""} << QStringList{token_dialog} << "forgot";
        QTest::newRow("password cancelled")
            << 200 << 200 << QStringList{"12 34x", "<cancel>"}
            << QStringList{token_dialog, password_dialog} << "forgot";
        QTest::newRow("password empty") << 200 << 200 << QStringList{"12 34x", ""}
                                        << QStringList{token_dialog, password_dialog} << "forgot";
        QTest::newRow("wrong token")
            << 200 << 400 << QStringList{"12 34x", "new-pw"}
            << QStringList{token_dialog, password_dialog,
                           "critical|Update Error|Could not update password:\nThe code is wrong"}
            << "forgot";
        QTest::newRow("service down")
            << 200 << 503 << QStringList{"12 34x", "new-pw"}
            << QStringList{token_dialog, password_dialog,
                           "critical|Update Error|Could not update password:\nBusy"}
            << "forgot";
        QTest::newRow("updated")
            << 200 << 200 << QStringList{"12 34x", "new-pw"}
            << QStringList{token_dialog, password_dialog,
                           "information|Success|Your password has been updated.\nPlease sign in."}
            << "sign_in";
    }
    void reset() {
        QFETCH(int, request_status);
        QFETCH(int, update_status);
        QFETCH(QStringList, inputs);
        QFETCH(QStringList, boxes);
        QFETCH(QString, page);
        fx.stub->reply("POST", "/reset_request", request_status, "");
        // Only the two refusals carry a body. A 200 with an empty body must count as success, so
        // the flow cannot insist on JSON in the answer.
        fx.stub->reply("POST", "/update_password", update_status,
                       update_status == 400 ? R"({"error": "the code is wrong"})"
                       : update_status == 503 ? R"({"error": "busy"})"
                                              : "");
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        // Starting on "forgot" makes the final page check meaningful: a flow that stops or fails
        // stays there, and a completed one moves to "sign_in".
        w.show_page(QStringLiteral("forgot"));
        // Answers are used up in the order they are queued, so the token comes before the
        // password, as the dialogs do.
        for (const QString& input : inputs) {
            if (input == QStringLiteral("<cancel>"))
                fx.answers->expect_input_cancel();
            else
                fx.answers->expect_input(input);
        }
        // Each input accounts for one dialog, so an extra entry in the list is a message box that
        // needs an answer. "updated" has three boxes and two inputs, so one message is queued;
        // "token cancelled" has one of each, so none is.
        if (boxes.size() > inputs.size())
            fx.answers->expect_message();

        CapturedOutput out;
        w.on_reset_request(QStringLiteral("alice@example.org"));
        QVERIFY(WindowFixture::settle(w));
        const CapturedOutput::Text printed = out.take();

        QVERIFY(fx.answers->wait_done());
        const QStringList seen = fx.boxes();
        // The sizes must match before the loop, which uses one index for both lists.
        QCOMPARE(seen.size(), boxes.size());
        for (int i = 0; i < boxes.size(); ++i)
            QVERIFY2(seen[i].startsWith(boxes[i]), qPrintable(seen[i]));
        QCOMPARE(fx.requests_to("/reset_request").size(), std::size_t(1));
        const auto update = fx.requests_to("/update_password");
        // The update may be sent only when both dialogs were answered with text. The inputs "12
        // 34x" and "new-pw" give one request; "12 34x" and an empty password give none, because
        // the list then contains an empty string.
        const bool both_given = inputs.size() == 2 &&
                                !inputs.contains(QStringLiteral("<cancel>")) &&
                                !inputs.contains(QString());
        QCOMPARE(update.size(), std::size_t(both_given ? 1 : 0));
        if (both_given) {
            // The token goes as typed: not trimmed, not checked for digits.
            QCOMPARE(QString::fromStdString(update[0].body),
                     QStringLiteral(R"({"email": "alice@example.org", "token": "12 34x", )"
                                    R"("password": "new-pw"})"));
        }
        QCOMPARE(WindowFixture::current_page(w), page);
        QVERIFY(!printed.all().contains(QStringLiteral("new-pw")));
    }

    // --- sign-out ---

    void sign_out_removes_this_device_and_wipes_the_store() {
        MainWindow& w = signed_in_window();
        fx.stub->reply("POST", "/remove_device", 200, R"({"ok": true})");
        w.on_sign_out();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes(), QStringList());
        const auto removal = fx.requests_to("/remove_device");
        QCOMPARE(removal.size(), std::size_t(1));
        const Json body = WindowFixture::body_of(removal[0]);
        QCOMPARE(body["email"].get<std::string>(), EMAIL.toStdString());
        // The removal is authorised with the broker password kept in the store. A restored session
        // has no typed password to send.
        QCOMPARE(body["password"].get<std::string>(), fx.broker->password().toStdString());
        QCOMPARE(body["device_id"].get<std::string>(), THIS_DEVICE.toStdString());
        expect_signed_out(w);
        // The wipe empties the store but leaves its folder in place.
        QVERIFY(QDir(config_dir()).exists());
    }

    void sign_out_without_network() {
        MainWindow& w = signed_in_window();
        // The service stops after the window has connected, so the removal request cannot succeed.
        // Signing out must work regardless: the failure is not shown and the local store is wiped
        // all the same.
        fx.stub->stop();
        w.on_sign_out();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes(), QStringList());
        expect_signed_out(w);
    }

    // A session without a device ID (registration never completed) has nothing of this
    // machine's on the service: the service is not asked to remove a device "".
    void sign_out_without_a_device_id_asks_no_removal() {
        fx.store_signed_in(false);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        // Confirms that a session is running before the sign-out. On the sign-in page the checks
        // below would pass without showing anything.
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        w.on_sign_out();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes(), QStringList());
        QVERIFY(fx.requests_to("/remove_device").empty());
        expect_signed_out(w);
    }

    void sign_out_reports_a_store_that_cannot_be_wiped() {
        MainWindow& w = signed_in_window();
        fx.stub->reply("POST", "/remove_device", 200, "{}");
        // A folder where the configuration file belongs cannot be replaced by a file.
        const QString file = config_file();
        QVERIFY(QFile::remove(file));
        // The subfolder keeps the folder from being empty, so it cannot simply be swapped for a
        // file.
        QVERIFY(QDir().mkpath(file + QStringLiteral("/blocker")));
        fx.answers->expect_message();
        w.on_sign_out();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(fx.answers->wait_done());
        QCOMPARE(fx.boxes().size(), 1);
        QVERIFY2(fx.boxes()[0].startsWith(QStringLiteral(
                     "critical|Sign Out Error|Could not clear the stored sign-in:\n")),
                 qPrintable(fx.boxes()[0]));
        // The session on this machine has ended all the same.
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        // expect_signed_out cannot be used here because it demands an empty store, so the window's
        // side of the sign-out is checked directly.
        QVERIFY(w.email.isEmpty() && w.device_id.isEmpty() && !w.mqtt);
        QCOMPARE(WindowFixture::running_session_timers(w), 0);
        // Clears the blocked path again, so that the configuration file can be written there
        // afterwards.
        QVERIFY(QDir(file).removeRecursively());
    }

    // --- device watch ---

    void device_watch_signs_out_when_this_device_is_gone_data() {
        QTest::addColumn<bool>("empty");
        QTest::addColumn<bool>("broker_refuses");
        QTest::newRow("others only") << false << false;
        QTest::newRow("empty list") << true << false;
        // The broker kicks a removed device at once and refuses its reconnection while the
        // box is still open: still one box.
        QTest::newRow("broker refuses behind the box") << false << true;
    }
    void device_watch_signs_out_when_this_device_is_gone() {
        QFETCH(bool, empty);
        QFETCH(bool, broker_refuses);
        MainWindow& w = signed_in_window();
        // The refusal comes while the box is up: the watch marks the session as ending just
        // before it opens the box.
        QTimer refusal;
        // With an interval of 0 the timer fires whenever the event loop is free, including the
        // loop that an open box runs. That is how the refusal gets in behind the box.
        refusal.setInterval(0);
        connect(&refusal, &QTimer::timeout, &w, [&w, &refusal] {
            // Until the watch has marked the session as ending, the timer merely polls. Acting
            // earlier would make the refusal the first cause and bring up the other box.
            if (!w._session_ending)
                return;
            // Stopped before the call, so the refusal is delivered once even if the call lets the
            // event loop run again.
            refusal.stop();
            w._on_login_refused();
        });
        if (broker_refuses)
            refusal.start();
        // Changed after the window is made, because the start-up must still find this device in
        // the list. From here on either another device or none is listed, and both count as
        // removed.
        if (empty)
            fx.devices_answer({});
        else
            fx.devices_answer({{OTHER_DEVICE, "win32"}});
        // The sign-out's own removal fails; that is not shown.
        fx.stub->reply("POST", "/remove_device", 404, R"({"detail": "no such device"})");
        fx.answers->expect_message();
        w._check_device_still_registered();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes(),
                 QStringList{"warning|Session Ended|Device removed on server; signing out."});
        QCOMPARE(fx.requests_to("/remove_device").size(), std::size_t(1));
        // The device ID goes as well in this case: the service no longer knows it, so it is of no
        // use to a later sign-in.
        expect_signed_out(w);
    }

    // After a password reset on another device the service refuses this device's stored login:
    // the device watch gets 401 and the broker refuses the connection (CONNACK 5). Either ends
    // the session here, once, without sending the refused login again.
    void refused_login_ends_the_session_data() {
        QTest::addColumn<bool>("from_broker");
        QTest::newRow("device watch: 401") << false;
        QTest::newRow("broker: CONNACK 5") << true;
    }
    void refused_login_ends_the_session() {
        QFETCH(bool, from_broker);
        // Queued before either branch, because in the broker's row the box may open any time after
        // the window is made.
        fx.answers->expect_message();
        if (from_broker) {
            // A real broker and a password it does not take; the box comes from the window's
            // queue once the broker has answered.
            fx.store_signed_in(true, true, QStringLiteral("an old MQTT password"));
            fx.window = fx.make_window();
            // The answer comes from a real broker over a connection, so the wait is bounded by the
            // longer deadline.
            QVERIFY(fx.answers->wait_done(BROKER_DEADLINE_MS));
        } else {
            signed_in_window();
            // Scripted after the restore, so that the start-up succeeds and the 401 meets the
            // watch's own request.
            fx.stub->reply("POST", "/get_devices", 401,
                           R"({"detail": "wrong e-mail address, user name or password"})");
            fx.window->_check_device_still_registered();
            QVERIFY(WindowFixture::settle(*fx.window));
        }
        MainWindow& w = *fx.window;
        QCOMPARE(fx.boxes(), QStringList{LOGIN_REFUSED});
        // The device ID survives, so the next sign-in can take it up without registering again, as
        // stored_device_id_is_reused checks.
        expect_signed_out(w, THIS_DEVICE);
        QVERIFY(fx.requests_to("/remove_device").empty());
        // A refusal that comes in afterwards (from the other source) finds nobody to sign out.
        w._on_login_refused();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes(), QStringList{LOGIN_REFUSED});
    }

    // Refusals other than of the login itself change nothing: the next tick tries again.
    void device_watch_keeps_the_session_on_other_refusals_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("403") << 403;
        QTest::newRow("429: too many attempts") << 429;
        QTest::newRow("500") << 500;
    }
    void device_watch_keeps_the_session_on_other_refusals() {
        QFETCH(int, status);
        MainWindow& w = signed_in_window();
        fx.stub->reply("POST", "/get_devices", status, R"({"detail": "no"})");
        // The check is called directly instead of waiting for the timer, whose interval is far too
        // long to rely on in a test.
        w._check_device_still_registered();
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes(), QStringList());
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QVERIFY(w.mqtt);
        QCOMPARE(WindowFixture::running_session_timers(w), 2);
        QVERIFY(ConfigManager().get_user().has_value());
    }

    void device_watch_changes_nothing_while_all_is_well_or_unreachable() {
        MainWindow& w = signed_in_window();
        // Counted beforehand because the watch asks for the device list too, but must leave the
        // visible list alone, even when the request fails.
        const int items = w.main_page()->list->count();
        w._check_device_still_registered(); // this device is listed
        fx.stub->stop();
        // A service that cannot be reached says nothing about whether the device is still
        // registered, so it must not be taken for a removal.
        w._check_device_still_registered(); // the service is gone
        QCOMPARE(fx.boxes(), QStringList());
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("main"));
        QCOMPARE(w.main_page()->list->count(), items);
        QVERIFY(ConfigManager().get_user().has_value());
        QCOMPARE(WindowFixture::running_session_timers(w), 2);
    }
};

// QTEST_MAIN supplies main() and the application object that widgets need. The .moc include has to
// follow the class, because Q_OBJECT is used in a source file and its generated code refers to the
// full class definition.
QTEST_MAIN(TestSessionFlows)
#include "test_session_flows.moc"
