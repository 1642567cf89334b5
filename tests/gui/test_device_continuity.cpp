// This machine stays one device of the account: a session that the service ended (a password
// reset elsewhere) leaves the device ID behind for the next sign-in, which takes the device up
// again with its name; a device removed meanwhile is replaced by one with the same name.
#include "net/mqtt_client.h"
#include "window_test.h"

using namespace tandrel;
using namespace tandrel::test;

namespace {
constexpr int DEADLINE_MS = 20000;
}

class TestDeviceContinuity : public WindowTest {
    Q_OBJECT

    // Signed in as THIS_DEVICE named "Desk", the list shown; then the service refuses the login.
    MainWindow& revoked_window() {
        fx.devices_answer({{THIS_DEVICE, "linux", "Desk"}, {OTHER_DEVICE, "win32"}});
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        w.on_refresh();
        [&] { QVERIFY(WindowFixture::settle(w)); }();
        fx.answers->expect_message();
        w._on_login_refused();
        [&] { QVERIFY(fx.answers->wait_done()); }();
        // The store's wipe (which keeps the device ID) runs on its queue behind the box.
        [&] { QVERIFY(WindowFixture::settle(w)); }();
        return w;
    }

private Q_SLOTS:
    void a_revoked_session_keeps_this_device() {
        MainWindow& w = revoked_window();
        QCOMPARE(WindowFixture::current_page(w), QStringLiteral("sign_in"));
        QVERIFY(!ConfigManager().get_user());
        QVERIFY(!ConfigManager().get_mqtt_creds());
        QCOMPARE(ConfigManager().get_device_id().value_or(QString()), THIS_DEVICE);

        // The new sign-in (with the new password's bundle) takes the same device up again.
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        fx.stub->clear_requests();
        w.on_sign_in(EMAIL, QStringLiteral("new pw"));
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.boxes().size(), 1); // the "Session Ended" box only
        QVERIFY(fx.requests_to("/register_device").empty());
        QVERIFY(fx.requests_to("/set_device_alias").empty());
        QCOMPARE(w.device_id, THIS_DEVICE);
        QCOMPARE(w.main_page()->list->count(), 2);
        QCOMPARE(w.main_page()->list->item(0)->text(), QStringLiteral("Desk"));
        QTRY_VERIFY_WITH_TIMEOUT(w.mqtt && w.mqtt->is_connected(), DEADLINE_MS);
    }

    void a_device_removed_meanwhile_is_replaced_under_its_name() {
        MainWindow& w = revoked_window();
        fx.devices_answer({{OTHER_DEVICE, "win32"}});
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        fx.stub->reply("POST", "/register_device", 200, R"({"device_id": "dev-new"})");
        fx.stub->reply("POST", "/set_device_alias", 200, R"({"message": "ok"})");
        w.on_sign_in(EMAIL, QStringLiteral("new pw"));
        QVERIFY(WindowFixture::settle(w));
        QCOMPARE(fx.requests_to("/register_device").size(), std::size_t(1));
        QCOMPARE(w.device_id, QStringLiteral("dev-new"));
        QCOMPARE(ConfigManager().get_device_id().value_or(QString()), QStringLiteral("dev-new"));
        const auto renamed = fx.requests_to("/set_device_alias");
        QCOMPARE(renamed.size(), std::size_t(1));
        const Json body = WindowFixture::body_of(renamed[0]);
        QCOMPARE(body["device_id"], Json("dev-new"));
        QCOMPARE(body["alias"], Json("Desk"));
    }

    // A sign-out removes the device; the next sign-in on this machine names the new one as the
    // old one was named.
    void the_name_survives_a_sign_out() {
        fx.devices_answer({{THIS_DEVICE, "linux", "Desk"}, {OTHER_DEVICE, "win32"}});
        fx.store_signed_in(true);
        fx.window = fx.make_window();
        MainWindow& w = *fx.window;
        QVERIFY(WindowFixture::settle(w));
        w.on_refresh();
        QVERIFY(WindowFixture::settle(w));
        fx.stub->reply("POST", "/remove_device", 200, "{}");
        w.on_sign_out();
        QVERIFY(WindowFixture::settle(w));
        QVERIFY(!ConfigManager().get_device_id());
        fx.stub->reply("POST", "/sign_in", 200, write_json(fx.bundle()));
        fx.stub->reply("POST", "/register_device", 200, R"({"device_id": "dev-new"})");
        fx.stub->reply("POST", "/set_device_alias", 200, R"({"message": "ok"})");
        w.on_sign_in(EMAIL, QStringLiteral("pw"));
        QVERIFY(WindowFixture::settle(w));
        const auto renamed = fx.requests_to("/set_device_alias");
        QCOMPARE(renamed.size(), std::size_t(1));
        QCOMPARE(WindowFixture::body_of(renamed[0])["alias"], Json("Desk"));
    }
};

QTEST_MAIN(TestDeviceContinuity)
#include "test_device_continuity.moc"
