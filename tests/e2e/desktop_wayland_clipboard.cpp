// The Wayland clipboard of the program's own (data-control) against a real compositor, KWin,
// and other programs' copies and pastes there (wl-copy, wl-paste), with no window of ours
// focused, as a tray program's always is: other programs' texts are read as they are, a text
// with no plain-text format reads as the empty text, a password manager's is not read, a hung
// owner costs a read its deadline and no more, what we set is served in each text format until
// another program copies, and the monitor and the write with its read-back work through it.
#include <QDir>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

#include "e2e/desktop_shell.h"
#include "sync/clipboard_access.h"
#include "sync/clipboard_monitor.h"
#include "sync/wayland_clipboard.h"

using namespace tandrel;
using namespace tandrel::e2e;
using namespace std::chrono_literals;

class DesktopWaylandClipboard : public QObject {
    Q_OBJECT

    QTemporaryDir dir_{QDir::tempPath() + QStringLiteral("/tandrel-wl-XXXXXX")};
    ProcessGroup processes_;
    std::unique_ptr<Desktop> computer_;
    std::unique_ptr<DesktopShell> kwin_;
    std::unique_ptr<WaylandClipboard> clipboard_;

    // Another program's copy, served by wl-copy in the foreground until another copy.
    QString other_copies(const QByteArray& bytes, const QString& type) {
        QString error;
        const std::uint64_t before = clipboard_->owner();
        if (!computer_->start_program(
                QStringLiteral("wl-copy"),
                {QStringLiteral("--foreground"), QStringLiteral("-t"), type}, computer_->env(),
                QDir(computer_->log_dir()).filePath(QStringLiteral("wl-copy.log")), &error,
                ProcessGroup::Output::Log, bytes))
            return error;
        if (!wait_until([&] { return clipboard_->owner() != before; }, 15000, 20))
            return QStringLiteral("the selection did not change");
        return {};
    }

    std::optional<QByteArray> other_pastes(const QString& type) {
        const ToolResult r = computer_->run(QStringLiteral("wl-paste"),
                                            {QStringLiteral("-n"), QStringLiteral("-t"), type});
        if (!r.ok())
            return std::nullopt;
        return r.out;
    }

private Q_SLOTS:
    void initTestCase() {
        install_run_marker();
        computer_ = std::make_unique<Desktop>(QStringLiteral("W"), dir_.path(), processes_);
        QString error;
        QVERIFY2((error = computer_->start()).isEmpty(), qPrintable(error));
        kwin_ = std::make_unique<DesktopShell>(Shell::KWin, *computer_);
        if (const QString why = kwin_->start(); !why.isEmpty())
            QSKIP(qPrintable(QStringLiteral("KWin cannot run here: ") + why));
        // This process is a program of that desktop.
        qputenv(
            "WAYLAND_DISPLAY",
            QFile::encodeName(QDir(computer_->run_dir()).filePath(QStringLiteral("tandrel-kwin"))));
        clipboard_ = WaylandClipboard::connect();
        QVERIFY2(clipboard_, "no data-control on KWin");
        QCOMPARE(clipboard_->protocol(), QStringLiteral("zwlr_data_control_manager_v1"));
        // The process's own choice, as at a start on this desktop: the monitor reads through it.
        choose_clipboard_access();
    }

    void cleanupTestCase() {
        clipboard_.reset();
        kwin_.reset();
        computer_.reset();
        processes_.stop_all();
        end_marked_processes();
    }

    void reads_other_programs_copies_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        const QString text = QStringLiteral("Grüße € naïve\tcafé\nzweite Zeile");
        QTest::newRow("utf-8 text")
            << QStringLiteral("text/plain;charset=utf-8") << text.toUtf8() << text;
        QTest::newRow("text as UTF8_STRING")
            << QStringLiteral("UTF8_STRING") << text.toUtf8() << text;
        QTest::newRow("one space")
            << QStringLiteral("text/plain") << QByteArray(" ") << QStringLiteral(" ");
        QTest::newRow("a large text")
            << QStringLiteral("text/plain;charset=utf-8") << QByteArray(512 * 1024, 'x')
            << QString(512 * 1024, QLatin1Char('x'));
        QTest::newRow("an image only")
            << QStringLiteral("image/png") << QByteArray("\x89PNG\r\n\x1a\n", 8) << QString();
    }

    void reads_other_programs_copies() {
        QFETCH(QString, type);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QString error;
        QVERIFY2((error = other_copies(bytes, type)).isEmpty(), qPrintable(error));
        const WaylandClipboard::Read read = clipboard_->read_text(400ms);
        QCOMPARE(read.status, WaylandClipboard::Status::Ok);
        QCOMPARE(read.text, expected);
    }

    void a_password_managers_copy_is_not_read() {
        QString error;
        QVERIFY2((error = other_copies("before", QStringLiteral("text/plain"))).isEmpty(),
                 qPrintable(error));
        const std::uint64_t before = clipboard_->owner();
        QVERIFY2(computer_->start_program(QStringLiteral(E2E_WAYLAND_SECRET_OWNER_BIN),
                                          {QStringLiteral("hunter2")},
                                          QStringLiteral("secret-owner.log"), &error),
                 qPrintable(error));
        QVERIFY(wait_until([&] { return clipboard_->owner() != before; }, 15000, 20));
        // Other programs can paste it; this one does not even read it.
        QCOMPARE(other_pastes(QStringLiteral("text/plain;charset=utf-8")),
                 std::optional(QByteArray("hunter2")));
        const WaylandClipboard::Read read = clipboard_->read_text(400ms);
        QCOMPARE(read.status, WaylandClipboard::Status::Secret);
        QCOMPARE(read.text, QString());
    }

    void a_hung_owner_times_out_and_the_monitor_leaves_it_alone() {
        QString error;
        QVERIFY2((error = other_copies("before", QStringLiteral("text/plain"))).isEmpty(),
                 qPrintable(error));
        ClipboardMonitor monitor(100);
        QSignalSpy changed(&monitor, &ClipboardMonitor::clipboard_changed);
        const std::uint64_t before = clipboard_->owner();
        QVERIFY2(computer_->start_program(QStringLiteral(E2E_WAYLAND_SECRET_OWNER_BIN),
                                          {QStringLiteral("never sent"), QStringLiteral("hang")},
                                          QStringLiteral("hung-owner.log"), &error),
                 qPrintable(error));
        QVERIFY(wait_until([&] { return clipboard_->owner() != before; }, 15000, 20));
        QCOMPARE(clipboard_->read_text(300ms).status, WaylandClipboard::Status::TimedOut);
        // Polls meanwhile report nothing: a read that did not finish is no change.
        QTest::qWait(1000);
        QCOMPARE(changed.size(), 0);
        // The next program's copy is read again at once.
        QVERIFY2((error = other_copies("after", QStringLiteral("text/plain"))).isEmpty(),
                 qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
        QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("after"));
    }

    void serves_its_text_in_each_format_until_another_copy() {
        const QString text = QStringLiteral("from tandrel: Grüße €");
        QVERIFY(clipboard_->set_text(text, 400ms));
        QCOMPARE(clipboard_->read_text(400ms).text, text);
        for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"})
            QCOMPARE(other_pastes(QLatin1String(type)), std::optional(text.toUtf8()));
        // STRING is Latin-1: what it cannot hold becomes a question mark.
        QCOMPARE(other_pastes(QStringLiteral("STRING")),
                 std::optional(QStringLiteral("from tandrel: Grüße ?").toLatin1()));

        QString error;
        QVERIFY2((error = other_copies("the next copy", QStringLiteral("text/plain"))).isEmpty(),
                 qPrintable(error));
        QCOMPARE(clipboard_->read_text(400ms).text, QStringLiteral("the next copy"));
        QCOMPARE(other_pastes(QStringLiteral("text/plain")),
                 std::optional(QByteArray("the next copy")));
    }

    void monitor_and_write_go_through_it() {
        QCOMPARE(clipboard_access(), ClipboardAccess::DataControl);
        QCOMPARE(clipboard_access_notice(), QString());

        ClipboardMonitor monitor(100);
        QSignalSpy changed(&monitor, &ClipboardMonitor::clipboard_changed);
        QString error;
        QVERIFY2((error = other_copies("copied elsewhere", QStringLiteral("text/plain"))).isEmpty(),
                 qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
        QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("copied elsewhere"));
        QCOMPARE(clipboard_text(), QStringLiteral("copied elsewhere"));

        // A write reads back, reaches other programs, and the monitor sees it like any copy.
        QVERIFY(set_clipboard_text(QStringLiteral("received from another device")));
        QCOMPARE(other_pastes(QStringLiteral("text/plain;charset=utf-8")),
                 std::optional(QByteArray("received from another device")));
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
        QCOMPARE(changed.at(1).at(0).toString(), QStringLiteral("received from another device"));
        // The empty text too: a clipboard message without text empties the clipboard.
        QVERIFY(set_clipboard_text(QString()));
        QCOMPARE(clipboard_text(), QString());
    }
};

QTEST_MAIN(DesktopWaylandClipboard)
#include "desktop_wayland_clipboard.moc"
