// tandrel on the desktops people run, each real and headless: X11 with a bare window manager and
// with a tray, GNOME's Mutter with Xwayland, sway with and without Xwayland, KWin. On each,
// computer A signs in on its own display as in every scenario, then runs tandrel in the desktop
// while B stays on plain X:
// - a text from B lands in A's clipboard, as other programs there paste it, and A publishes
//   it once more;
// - closing A's window hides it into the tray where there is one, and minimises it where there
//   is none, and the program runs on;
// - with the window closed (unfocused, hidden or minimised), another program's copy on A
//   reaches B, and B's copies land in A's clipboard;
// - the tray's calls (sway's bar) bring the window back and open no hole; Ctrl+Q quits.
// A desktop that cannot start on this machine skips its row and says why.
#include <QTest>
#include <QUuid>

#include "e2e/desktop_shell.h"
#include "e2e/scenario.h"

using namespace tandrel::e2e;

Q_DECLARE_METATYPE(tandrel::e2e::Shell)

namespace {

QString unique(const char* what) {
    return QString::fromLatin1(what) + QLatin1Char(' ') + QUuid::createUuid().toString();
}

} // namespace

class E2eDesktops : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void sync_and_window_on_each_desktop_data() {
        QTest::addColumn<Shell>("shell");
        QTest::newRow("x11_openbox") << Shell::Openbox;
        QTest::newRow("x11_openbox_trayer") << Shell::OpenboxTrayer;
        QTest::newRow("mutter_xwayland") << Shell::Mutter;
        QTest::newRow("sway") << Shell::Sway;
        QTest::newRow("sway_xwayland") << Shell::SwayXwayland;
        QTest::newRow("kwin") << Shell::KWin;
    }

    void sync_and_window_on_each_desktop() {
        QFETCH(Shell, shell);
        // Made before the scenario and so removed after it, when its processes are gone.
        ThrowawayUser user;
        Scenario s;
        if (needs_own_user(shell)) {
            if (const QString why = user.create(); !why.isEmpty())
                QSKIP(qPrintable(shell_name(shell) + QStringLiteral(": ") + why));
            s.run_computer_as(QStringLiteral("A"), user.uid());
        }
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error + s.diagnose()));

        // A moves into the desktop, as after a login there: the same user, home and keyring.
        p.a->stop_tandrel();
        DesktopShell d(shell, *p.a);
        if (const QString why = d.start(); !why.isEmpty())
            QSKIP(qPrintable(shell_name(shell) + QStringLiteral(" cannot run here: ") + why));
        const QString a_id = p.stored_a.device_id;
        const int connections = s.broker_connections(a_id);
        QVERIFY2((error = p.a->launch_tandrel()).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return s.broker_connections(a_id) > connections; }, 60000),
                 qPrintable(QStringLiteral("A did not connect again\n") + s.diagnose()));
        QVERIFY2(
            wait_until([&] { return d.window_state() == DesktopShell::WindowState::Shown; }, 30000),
            qPrintable(QStringLiteral("A's window did not show: ") + describe(d.window_state())));
        // The account's retained text lands in the new desktop's clipboard at the connection,
        // and A publishes it once more when the clipboard there was another; that exchange
        // ends before B copies, or B could take the late text over its own fresh copy.
        QVERIFY2(wait_until([&] { return d.paste() == p.first_text.toUtf8(); }, 30000),
                 qPrintable(QStringLiteral("the account's text did not reach A's clipboard\n") +
                            s.diagnose()));
        QTest::qWait(QUIET_MS);

        // B's copy lands in A's clipboard, and A publishes it once more.
        qsizetype from = s.monitor().live_count();
        const QString first = unique("copied on B");
        QVERIFY2((error = p.b->copy(first.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(
            wait_until([&] { return d.paste() == first.toUtf8(); }, 30000),
            qPrintable(QStringLiteral("B's text did not reach A's clipboard\n") + s.diagnose()));
        QVERIFY2(s.wait_message(from, a_id, first), "A did not publish B's text again");

        // Closing the window: into the tray where one shows it, minimised where none does.
        QVERIFY(d.close_window());
        const auto closed =
            d.has_tray() ? DesktopShell::WindowState::Hidden : DesktopShell::WindowState::Minimised;
        QVERIFY2(wait_until([&] { return d.window_state() == closed; }, 15000),
                 qPrintable(QStringLiteral("after a close the window is ") +
                            describe(d.window_state()) + QStringLiteral(", not ") +
                            describe(closed)));
        QVERIFY(p.a->tandrel_running());

        // Another program's copy on A while tandrel's window is closed reaches B.
        from = s.monitor().live_count();
        const QString second = unique("copied on A while closed");
        QVERIFY2((error = d.copy(second.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(s.wait_message(from, a_id, second),
                 qPrintable(QStringLiteral("A did not publish the copy\n") + s.diagnose()));
        QVERIFY2(wait_until([&] { return p.b->clipboard() == second.toUtf8(); }, 30000),
                 "A's copy did not reach B's clipboard");

        // And B's next copy still lands in A's clipboard.
        from = s.monitor().live_count();
        const QString third = unique("copied on B again");
        QVERIFY2((error = p.b->copy(third.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return d.paste() == third.toUtf8(); }, 30000),
                 qPrintable(QStringLiteral("B's text did not reach A's closed window\n") +
                            s.diagnose()));
        QVERIFY2(s.wait_message(from, a_id, third), "A did not publish B's text again");

        // The tray's right click (sway's bar asks the program for its menu) opens the menu;
        // its click shows the window again.
        if (d.tray_call(QStringLiteral("ContextMenu"))) {
            QVERIFY2(wait_until([&] { return d.menu_shown(); }, 10000),
                     "the tray's right click opened no menu");
            QVERIFY(p.a->tandrel_running());
            QVERIFY(d.tray_call(QStringLiteral("Activate")));
            QVERIFY2(
                wait_until([&] { return d.window_state() == DesktopShell::WindowState::Shown; },
                           15000),
                qPrintable(QStringLiteral("the tray's click left the window ") +
                           describe(d.window_state())));
        }

        // Ctrl+Q quits from the window, on X where a test can type into it.
        if (shell == Shell::Openbox || shell == Shell::OpenboxTrayer) {
            QVERIFY(p.a->run_tandrel_again().ok()); // the second start brings the window back
            QVERIFY2(
                wait_until([&] { return d.window_state() == DesktopShell::WindowState::Shown; },
                           15000),
                qPrintable(QStringLiteral("a second start left the window ") +
                           describe(d.window_state())));
            // The window manager frames it: activated by its title, as a click would, then
            // typed into.
            QVERIFY(p.a->run(QStringLiteral("wmctrl"), {QStringLiteral("-a"), WINDOW_TITLE}).ok());
            QTest::qWait(300);
            QVERIFY(p.a->key(QStringLiteral("ctrl+q")));
            QVERIFY2(wait_until([&] { return !p.a->tandrel_running(); }, 15000),
                     "Ctrl+Q did not end tandrel");
            QCOMPARE(p.a->tandrel_exit_code(), 0);
        }
    }

    void wayland_without_data_control_or_x_runs_on() {
        // GNOME without Xwayland: no data-control and no X display. Qt stays on Wayland (forced
        // onto X without an X display it would abort), the program runs and connects, and a
        // text from B is published again at most once, never over and over.
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error + s.diagnose()));
        p.a->stop_tandrel();
        DesktopShell d(Shell::MutterWaylandOnly, *p.a);
        if (const QString why = d.start(); !why.isEmpty())
            QSKIP(qPrintable(shell_name(Shell::MutterWaylandOnly) +
                             QStringLiteral(" cannot run here: ") + why));
        const QString a_id = p.stored_a.device_id;
        const int connections = s.broker_connections(a_id);
        QVERIFY2((error = p.a->launch_tandrel()).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return s.broker_connections(a_id) > connections; }, 60000),
                 qPrintable(QStringLiteral("A did not connect again\n") + s.diagnose()));
        QTest::qWait(QUIET_MS); // the retained text's exchange at the connection is over

        const qsizetype from = s.monitor().live_count();
        const QString text = unique("copied on B");
        QVERIFY2((error = p.b->copy(text.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY(s.wait_message(from, p.stored_b.device_id, text));
        QTest::qWait(QUIET_MS);
        int from_a = 0;
        for (const SyncMessage& m : s.sync_messages(from))
            if (m.from == a_id)
                ++from_a;
        QVERIFY2(from_a <= 1, qPrintable(QStringLiteral("A published %1 times").arg(from_a)));
        QVERIFY(p.a->tandrel_running());
    }
};

QTEST_MAIN(E2eDesktops)
#include "e2e_desktops.moc"
