// A removes B from its device list: B finds its device gone at its next device check and signs
// itself out; A keeps going on its own.
#include <QElapsedTimer>
#include <QTest>
#include <QUuid>

#include "e2e/scenario.h"
#include "e2e/screen.h"

using namespace tandrel::e2e;

namespace {
// The device check runs every 10 s; a generous bound for a loaded machine.
constexpr int SIGN_OUT_TIMEOUT = 60000;
} // namespace

class E2eDeviceRemoval : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void computer_removed_elsewhere_signs_itself_out() {
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error));
        const QString a_id = p.stored_a.device_id;
        const QString b_id = p.stored_b.device_id;
        const auto devices =
            s.service().devices(p.account.email, p.stored_a.username, p.stored_a.mqtt_password, &error);
        // A, B, and the test's own subscriber (a device of its own, after them).
        QVERIFY2(devices && devices->size() == 3, qPrintable(error));
        int b_index = -1;
        for (int i = 0; i < devices->size(); ++i)
            if (devices->at(i).toObject().value(QStringLiteral("device_id")).toString() == b_id)
                b_index = i;
        QVERIFY(b_index >= 0);
        QVERIFY2(wait_until([&] { return read_device_grid(*p.a, s.layout(), 3).entries == 3; },
                            45000, 500),
                 "A's window does not list both devices and the test's subscriber");

        // On A: right-click B's entry, "Remove Device" (the last of Get Device ID, Rename
        // Device, Send File, Remove Device).
        const QString menu = open_device_menu(*p.a, s.layout(), b_index);
        QVERIFY2(menu.isEmpty(), qPrintable(menu));
        QVERIFY(p.a->key(QStringLiteral("Down Down Down Down Return")));
        QVERIFY2(p.a->wait_window(QStringLiteral("Removed"), 30000), "A shows no \"Removed\" box");
        QElapsedTimer since_removal;
        since_removal.start();
        QVERIFY(p.a->answer_box(QStringLiteral("Removed")));

        // On B: the device check finds the device gone and says so; confirming signs out.
        QVERIFY2(p.b->wait_window(QStringLiteral("Session Ended"), SIGN_OUT_TIMEOUT),
                 "B did not notice that its device was removed");
        qInfo("B noticed the removal %lld ms after A removed it (device check every 10 s)",
              since_removal.elapsed());
        // Every box the check put up while the first was open leads to the same sign-out.
        while (p.b->answer_box(QStringLiteral("Session Ended")))
            QTest::qWait(500);
        QVERIFY2(wait_until([&] { return !s.stored(*p.b) && !p.b->secret(QStringLiteral("user_email")); },
                            30000, 250),
                 "B's stored sign-in was not wiped");
        for (const char* entry : {"user_email", "user_username", "mqtt_username", "mqtt_password"})
            QVERIFY2(!p.b->secret(QString::fromLatin1(entry)), entry);
        // The broker's refusal may end the session before the device check does: the device ID
        // then stays for the next sign-in, which finds the device gone and replaces it.
        const std::optional<QString> kept_id = p.b->secret(QStringLiteral("device_id"));
        QVERIFY2(!kept_id || *kept_id == b_id, qPrintable(kept_id.value_or(QString())));
        QCOMPARE(p.b->config_text(), QStringLiteral("{\n  \"mqtt_ssl\": {}\n}"));
        QVERIFY(p.b->tandrel_running());
        QCOMPARE(read_device_grid(*p.b, s.layout(), 2).entries, 0); // the sign-in page shows

        // The account has only A now (beside the test's subscriber), and A shows just that.
        const auto left =
            s.service().devices(p.account.email, p.stored_a.username, p.stored_a.mqtt_password, &error);
        QVERIFY2(left, qPrintable(error));
        QCOMPARE(left->size(), 2);
        QCOMPARE(left->at(0).toObject().value(QStringLiteral("device_id")).toString(), a_id);
        QCOMPARE(left->at(1).toObject().value(QStringLiteral("device_id")).toString(),
                 s.monitor_device_id());
        const DeviceGrid a_grid = read_device_grid(*p.a, s.layout(), 3); // B's entry is gone
        QCOMPARE(a_grid.entries, 2);
        QCOMPARE(a_grid.banded, QList<int>{0});

        // B is out of the exchange: it neither publishes nor takes over.
        const qsizetype from = s.monitor().live_count();
        const QString on_b = QStringLiteral("copied on B after ") + QUuid::createUuid().toString();
        QVERIFY2((error = p.b->copy(on_b.toUtf8())).isEmpty(), qPrintable(error));
        const QString on_a = QStringLiteral("copied on A after ") + QUuid::createUuid().toString();
        QVERIFY2((error = p.a->copy(on_a.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(s.wait_message(from, a_id, on_a), "A stopped publishing");
        QTest::qWait(QUIET_MS);
        for (const SyncMessage& m : s.sync_messages(from))
            QVERIFY2(m.from != b_id, "B still publishes");
        QCOMPARE(p.b->clipboard(), std::optional<QByteArray>(on_b.toUtf8()));
        QCOMPARE(p.a->open_boxes(), QStringList());
        QCOMPARE(p.b->open_boxes(), QStringList());
    }
};

QTEST_MAIN(E2eDeviceRemoval)
#include "e2e_device_removal.moc"
