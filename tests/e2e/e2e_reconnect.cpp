// Connections that go away and come back: a computer that was disconnected takes over only the
// account's last text when it connects again, and a restart of the broker under both computers
// is got over by themselves.
#include <QTest>
#include <QUuid>

#include "e2e/scenario.h"

using namespace tandrel::e2e;

namespace {
QString unique(const QString& text) { return text + QLatin1Char(' ') + QUuid::createUuid().toString(); }
} // namespace

class E2eReconnect : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void disconnected_computer_takes_over_only_the_last_text() {
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error));
        QTest::qWait(QUIET_MS);
        const QString b_id = p.stored_b.device_id;

        // B's user presses "Disconnect".
        const int gone = s.broker_disconnections(b_id);
        QVERIFY2((error = s.click_connect_button(*p.b)).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return s.broker_disconnections(b_id) > gone; }, 30000),
                 "B's connection did not end at the button");

        // Meanwhile three texts are copied on A, one after the other.
        const qsizetype from = s.monitor().live_count();
        const QString texts[] = {unique(QStringLiteral("first while B is away")),
                                 unique(QStringLiteral("second while B is away")),
                                 unique(QStringLiteral("third while B is away"))};
        for (const QString& text : texts) {
            QVERIFY2((error = p.a->copy(text.toUtf8())).isEmpty(), qPrintable(error));
            QVERIFY2(s.wait_message(from, p.stored_a.device_id, text), "A did not publish a text");
        }
        QTest::qWait(QUIET_MS);
        QCOMPARE(p.b->clipboard(), std::optional<QByteArray>(p.first_text.toUtf8()));

        // B's user presses "Connect": B takes over the last text, and only that one.
        const qsizetype reconnect = s.monitor().live_count();
        QVERIFY2((error = s.click_connect_button(*p.b)).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return p.b->clipboard() == texts[2].toUtf8(); }, 30000, 100),
                 "B did not take over the last text at its new connection");
        QVERIFY2(s.wait_message(reconnect, b_id, texts[2]), "B did not publish the last text");
        QTest::qWait(QUIET_MS);
        QStringList from_b;
        for (const SyncMessage& m : s.sync_messages(from))
            if (m.from == b_id)
                from_b.append(m.text.value_or(QStringLiteral("(none)")));
        QCOMPARE(from_b, QStringList{texts[2]});
        QCOMPARE(p.a->clipboard(), std::optional<QByteArray>(texts[2].toUtf8()));
        QCOMPARE(p.a->open_boxes(), QStringList());
        QCOMPARE(p.b->open_boxes(), QStringList());
    }

    void both_reconnect_by_themselves_after_a_broker_restart() {
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error));
        QTest::qWait(QUIET_MS);
        const QString a_id = p.stored_a.device_id;
        const QString b_id = p.stored_b.device_id;
        const int a_before = s.broker_connections(a_id);
        const int b_before = s.broker_connections(b_id);

        // The broker dies and the service starts it again; nobody touches the computers.
        QVERIFY2((error = s.service().crash_broker()).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until(
                     [&] {
                         return s.broker_connections(a_id) > a_before &&
                                s.broker_connections(b_id) > b_before;
                     },
                     90000, 250),
                 "a computer did not connect again to the restarted broker");
        // The test's own subscriber is not under test: it simply connects anew.
        QVERIFY2((error = s.monitor().restart()).isEmpty(), qPrintable(error));

        // Both sync again, in both directions.
        const qsizetype from = s.monitor().live_count();
        const QString from_a = unique(QStringLiteral("after the restart, from A"));
        QVERIFY2((error = p.a->copy(from_a.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return p.b->clipboard() == from_a.toUtf8(); }, 60000, 100),
                 "A's text did not reach B after the restart");
        QVERIFY2(s.wait_message(from, b_id, from_a), "B did not publish A's text again");
        const QString from_b = unique(QStringLiteral("after the restart, from B"));
        QVERIFY2((error = p.b->copy(from_b.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return p.a->clipboard() == from_b.toUtf8(); }, 60000, 100),
                 "B's text did not reach A after the restart");
        QVERIFY2(s.wait_message(from, a_id, from_b), "A did not publish B's text again");
        QCOMPARE(p.a->open_boxes(), QStringList());
        QCOMPARE(p.b->open_boxes(), QStringList());
    }
};

QTEST_MAIN(E2eReconnect)
#include "e2e_reconnect.moc"
