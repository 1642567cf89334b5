// Closing the window on a real X display while a tray comes and goes (trayer, an XEmbed tray):
// into the tray while one shows the icon, minimised while none does, so the window is never
// out of reach; and Ctrl+Q in the window quits as the tray's "Quit" does.
#include <memory>

#include <QAction>
#include <QCloseEvent>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

#include "gui/main_window.h"
#include "support/test_env.h"

using namespace tandrel;

namespace {

// Sends the close request of a title-bar button; whether the window refused it.
bool refused_close(MainWindow& w) {
    QCloseEvent event;
    QCoreApplication::sendEvent(&w, &event);
    return !event.isAccepted();
}

} // namespace

class TestMainWindowTray : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempHome> home_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<QProcess> tray_;

    void start_tray() {
        tray_ = std::make_unique<QProcess>();
        tray_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        tray_->start(QStringLiteral("trayer"), {});
        QVERIFY(tray_->waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 15000);
    }

    void stop_tray() {
        tray_->terminate();
        QVERIFY(tray_->waitForFinished(10000));
        tray_.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 15000);
    }

private Q_SLOTS:
    void initTestCase() {
        if (!test::secret_service_available())
            QSKIP("needs the test session's Secret Service (scripts/test)");
        if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
            QSKIP("trayer is not installed");
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("the display has a tray of its own already");
    }

    void init() {
        home_ = std::make_unique<test::TempHome>();
        ServiceEndpoint nowhere{"https://127.0.0.1:9", ""};
        window_ = std::make_unique<MainWindow>(nowhere);
    }

    void cleanup() {
        window_.reset();
        if (tray_) {
            tray_->kill();
            tray_->waitForFinished(5000);
            tray_.reset();
        }
        home_.reset();
    }

    void close_follows_the_tray() {
        MainWindow& w = *window_;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        // No tray yet: minimised, not hidden.
        QVERIFY(refused_close(w));
        QVERIFY(!w.isHidden());
        QVERIFY(w.isMinimized());
        w.showNormal();

        // A tray that appears later takes the window in.
        start_tray();
        QVERIFY(refused_close(w));
        QVERIFY(w.isHidden());
        w.showNormal();
        QVERIFY(QTest::qWaitForWindowExposed(&w));

        // And once it is gone, the window stays in reach again.
        stop_tray();
        QVERIFY(refused_close(w));
        QVERIFY(!w.isHidden());
        QVERIFY(w.isMinimized());
    }

    void ctrl_q_in_the_window_quits() {
        MainWindow& w = *window_;
        QAction* quit = w.tray->contextMenu()->actions().last();
        QCOMPARE(quit->text(), QStringLiteral("Quit"));
        QSignalSpy quitting(quit, &QAction::triggered);
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // The keys go to the window as the display delivers them, so its shortcuts apply.
        QTest::keyClick(w.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quitting.size(), 1);
    }
};

QTEST_MAIN(TestMainWindowTray)
#include "test_main_window_tray.moc"
