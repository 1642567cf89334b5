// Which devices are running: A's device list draws a device that is not connected dimmed and a
// running one as usual, and follows B when it stops; a file A sends to B while B is not running
// ends after the wait for B's answer with a box, instead of waiting for ever.
#include <QDir>
#include <QFile>
#include <QTest>

#include "e2e/scenario.h"
#include "e2e/screen.h"

using namespace tandrel::e2e;

namespace {

// The pictures of two entries as A's window draws them now.
std::pair<QImage, QImage> pictures(Desktop& d, const Layout& layout, int first, int second) {
    const XWindow w = d.main_window();
    if (!w)
        return {};
    const QImage window = d.x().grab(w);
    return {window.copy(layout.picture(first)), window.copy(layout.picture(second))};
}

} // namespace

class E2ePresence : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void a_stopped_device_is_dimmed_and_a_file_for_it_ends() {
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error));

        // B's place in A's list, and the test's subscriber's: a device of the same system that
        // never says it is connected.
        const auto devices = s.service().devices(p.account.email, p.stored_a.username,
                                                 p.stored_a.mqtt_password, &error);
        QVERIFY2(devices && devices->size() == 3, qPrintable(error));
        int b_index = -1;
        int monitor_index = -1;
        for (int i = 0; i < devices->size(); ++i) {
            const QString id =
                devices->at(i).toObject().value(QStringLiteral("device_id")).toString();
            if (id == p.stored_b.device_id)
                b_index = i;
            else if (id == s.monitor_device_id())
                monitor_index = i;
        }
        QVERIFY(b_index >= 0 && monitor_index >= 0);
        QVERIFY2(wait_until([&] { return read_device_grid(*p.a, s.layout(), 3).entries == 3; },
                            45000, 500),
                 "A's window does not list both devices and the test's subscriber");

        // Running, B is drawn unlike the subscriber, which is drawn dimmed.
        QVERIFY2(
            wait_until(
                [&] {
                    const auto [b, monitor] = pictures(*p.a, s.layout(), b_index, monitor_index);
                    return !b.isNull() && b != monitor;
                },
                30000, 500),
            qPrintable(QStringLiteral("A draws running B like a device that is not connected\n") +
                       s.diagnose()));
        p.a->save_screenshot(QStringLiteral("b-online"));

        // B stops: A draws it like the subscriber.
        p.b->stop_tandrel();
        QVERIFY2(
            wait_until(
                [&] {
                    const auto [b, monitor] = pictures(*p.a, s.layout(), b_index, monitor_index);
                    return !b.isNull() && b == monitor;
                },
                30000, 500),
            qPrintable(QStringLiteral("A does not dim B once B has stopped\n") + s.diagnose()));
        p.a->save_screenshot(QStringLiteral("b-offline"));

        // A sends B a file all the same: nobody answers, and the file ends with a box.
        const QString path = QDir(s.root()).filePath(QStringLiteral("for_b.txt"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("for B") == 5);
        f.close();
        const QString menu = open_device_menu(*p.a, s.layout(), b_index);
        QVERIFY2(menu.isEmpty(), qPrintable(menu));
        QVERIFY(p.a->key(QStringLiteral("Down Down Down Return")));
        const XWindow dialog = p.a->wait_window(QStringLiteral("Select files to send"), 20000);
        QVERIFY2(dialog, "A shows no file dialog");
        QTest::qWait(500);
        QVERIFY(p.a->focus(dialog));
        QVERIFY(p.a->type(QStringLiteral("\"%1\"").arg(path)));
        QTest::qWait(300);
        QVERIFY(p.a->key(QStringLiteral("Return")));
        QVERIFY2(wait_until([&] { return !p.a->x().is_viewable(dialog); }, 10000),
                 "the file dialog stayed open");
        // The wait is 30 s from the request.
        QVERIFY2(
            p.a->wait_window(QStringLiteral("Error Sending File"), 60000),
            qPrintable(QStringLiteral("A shows no box for the unanswered file\n") + s.diagnose()));
        p.a->save_screenshot(QStringLiteral("unanswered"));
        QCOMPARE(p.a->open_boxes(), QStringList{QStringLiteral("Error Sending File")});
        QVERIFY(p.a->answer_box(QStringLiteral("Error Sending File")));
        QVERIFY(wait_until([&] { return p.a->open_boxes().isEmpty(); }, 10000));
    }
};

QTEST_MAIN(E2ePresence)
#include "e2e_presence.moc"
