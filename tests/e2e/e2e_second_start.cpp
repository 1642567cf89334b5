// A second start of tandrel on a computer where it runs already: the running copy's window
// comes to the front (shown again with the keyboard when hidden in the tray, raised over another
// program's window) and the second start ends with status 0.
#include <QDir>
#include <QTest>

#include "e2e/scenario.h"

using namespace tandrel::e2e;

class E2eSecondStart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void second_start_brings_the_running_window_forward() {
        Scenario s;
        QString error;
        Desktop* a = s.add_desktop(QStringLiteral("A"), &error);
        QVERIFY2(a, qPrintable(error));
        // A tray to hide into: without one, closing minimises instead (e2e_desktops).
        QVERIFY2(
            a->start_program(QStringLiteral("trayer"), {}, QStringLiteral("trayer.log"), &error),
            qPrintable(error));
        QVERIFY2(wait_until(
                     [&] {
                         return a
                             ->run(QStringLiteral("xwininfo"),
                                   {QStringLiteral("-root"), QStringLiteral("-tree")})
                             .out.contains("\"panel\"");
                     },
                     15000),
                 "trayer did not come up");
        QVERIFY2((error = a->launch_tandrel()).isEmpty(), qPrintable(error));
        const XWindow w = a->wait_main_window(60000);
        QVERIFY2(w, "tandrel's window did not show");
        const qint64 first_pid = a->tandrel_pid();

        // Closed, the window hides in the tray; the program runs on.
        QVERIFY(a->x().request_close(w));
        QVERIFY2(wait_until([&] { return !a->x().is_viewable(w); }, 15000),
                 "closing did not hide the window");
        QTest::qWait(1000);
        QVERIFY(a->tandrel_running());

        ToolResult second = a->run_tandrel_again();
        QVERIFY2(second.finished, "the second start did not end");
        QCOMPARE(second.exit_code, 0);
        QVERIFY2(wait_until([&] { return a->x().is_viewable(w); }, 15000),
                 "the hidden window was not shown again");
        QVERIFY2(wait_until([&] { return a->x().focus() == w && a->x().is_on_top(w); }, 15000),
                 "the shown window is not in front with the keyboard");

        // Under another program's window, which has the keyboard.
        QProcess* other = s.processes().start(
            QStringLiteral("xmessage"),
            {QStringLiteral("-geometry"), QStringLiteral("600x700+0+0"),
             QStringLiteral("-title"), QStringLiteral("another program"),
             QStringLiteral("another program's window")},
            a->env(), QDir(a->log_dir()).filePath(QStringLiteral("xmessage.log")), &error);
        QVERIFY2(other, qPrintable(error));
        const XWindow cover = a->wait_window(QStringLiteral("another program"), 15000);
        QVERIFY2(cover, "the other program's window did not show");
        QVERIFY(a->focus(cover));
        QVERIFY2(wait_until([&] { return a->x().is_on_top(cover) && a->x().focus() != w; }, 15000),
                 "the other program's window is not in front");

        second = a->run_tandrel_again();
        QVERIFY2(second.finished, "the second start did not end");
        QCOMPARE(second.exit_code, 0);
        // Raised above it. (The keyboard is not checked here: with no window manager, the X
        // server ignores Qt's focus request, which carries the time of the last event Qt saw,
        // because the other window got the focus later; with a window manager the activation
        // goes through it. The hidden case above checks the keyboard.)
        QVERIFY2(wait_until([&] { return a->x().is_on_top(w); }, 15000),
                 "tandrel's window did not come in front of the other program's window");
        QVERIFY(a->x().is_viewable(cover));

        // Still the one first copy.
        QVERIFY(a->tandrel_running());
        QCOMPARE(a->tandrel_pid(), first_pid);
        QCOMPARE(a->x().viewable_named(WINDOW_TITLE).size(), 1);
    }
};

QTEST_MAIN(E2eSecondStart)
#include "e2e_second_start.moc"
