// Sign-up on one computer and sign-in on another: the account then has both devices, and each
// computer's window lists both, with "Current Device" on its own entry only.
#include <QSet>
#include <QTest>

#include "e2e/scenario.h"
#include "e2e/screen.h"

using namespace tandrel::e2e;

class E2eDevices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void sign_up_on_a_and_sign_in_on_b_list_both_devices_on_both() {
        Scenario s;
        QString error;
        Desktop* a = nullptr;
        Desktop* b = nullptr;
        QVERIFY2((error = s.two_running(&a, &b)).isEmpty(), qPrintable(error));

        const Account account = new_account();
        QVERIFY2((error = s.sign_up(*a, account)).isEmpty(), qPrintable(error));
        QVERIFY2((error = s.sign_in(*b, account)).isEmpty(), qPrintable(error));
        const auto stored_a = s.stored(*a);
        const auto stored_b = s.stored(*b);
        QVERIFY(stored_a && stored_b);
        QCOMPARE(stored_a->email, account.email);
        QCOMPARE(stored_b->email, account.email);
        QCOMPARE(stored_b->username, stored_a->username);
        QVERIFY2(stored_a->device_id != stored_b->device_id, "both computers got one device ID");

        // The service lists exactly the two devices.
        const auto devices =
            s.service().devices(account.email, stored_a->username, stored_a->mqtt_password, &error);
        QVERIFY2(devices, qPrintable(error));
        QStringList ids;
        for (const auto& d : *devices)
            ids.append(d.toObject().value(QStringLiteral("device_id")).toString());
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()),
                 (QSet<QString>{stored_a->device_id, stored_b->device_id}));

        // Each window shows both entries (A's after its periodic refresh), and the band on the
        // entry of its own device: the window's entries come in the service's order.
        const int index_a = int(ids.indexOf(stored_a->device_id));
        const int index_b = int(ids.indexOf(stored_b->device_id));
        for (const auto& [d, own] : {std::pair{a, index_a}, std::pair{b, index_b}}) {
            DeviceGrid grid;
            const bool shown = wait_until(
                [&] {
                    grid = read_device_grid(*d, s.layout(), 2);
                    return grid.entries == 2;
                },
                45000, 500);
            QVERIFY2(shown, qPrintable(QStringLiteral("computer %1 shows %2 device entries")
                                           .arg(d->name())
                                           .arg(grid.entries)));
            QVERIFY2(grid.banded == QList<int>{own},
                     qPrintable(QStringLiteral("computer %1: \"Current Device\" band on entries "
                                               "%2, expected on entry %3 only")
                                    .arg(d->name(), grid.describe_banded())
                                    .arg(own)));
        }
        QCOMPARE(a->open_boxes(), QStringList());
        QCOMPARE(b->open_boxes(), QStringList());
    }
};

QTEST_MAIN(E2eDevices)
#include "e2e_devices.moc"
