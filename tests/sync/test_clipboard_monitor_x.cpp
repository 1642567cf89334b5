// The monitor against other programs on a real X display: what they offer is read as the same
// text Qt would read, and one that holds the clipboard without answering never freezes the
// window.
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "sync/clipboard_monitor.h"

using namespace tandrel;

namespace {

constexpr int NEVER_MS = 24 * 3600 * 1000;
// What "the window stays usable" means here: Qt's own reads waited about 15 s on such an owner.
constexpr qint64 FREEZE_BOUND_MS = 1000;

// A clipboard_owner process; killed when the test is done with it.
struct Owner {
    std::unique_ptr<QProcess> process;
    ~Owner() {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
};

QString owner_program() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/clipboard_owner");
}

// Starts an owner and waits until the clipboard is its own. Empty, or what went wrong.
QString start_owner(Owner& owner, const QStringList& args) {
    owner.process = std::make_unique<QProcess>();
    owner.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    owner.process->start(owner_program(), args);
    if (!owner.process->waitForStarted(10000))
        return QStringLiteral("clipboard_owner did not start");
    while (!owner.process->canReadLine()) {
        if (!owner.process->waitForReadyRead(10000))
            return QStringLiteral("clipboard_owner never took the clipboard");
    }
    return owner.process->readLine().trimmed() == "owner ready"
               ? QString()
               : QStringLiteral("clipboard_owner said something else");
}

QStringList texts(const QSignalSpy& spy) {
    QStringList out;
    for (const auto& args : spy)
        out << args.at(0).toString();
    return out;
}

} // namespace

class TestClipboardMonitorX : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }

    void another_programs_clipboard_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("text") << QStringList{"--text", "from elsewhere"}
                              << QStringLiteral("from elsewhere");
        QTest::newRow("unicode") << QStringList{"--text", "grüße ✅ 日本"}
                                 << QStringLiteral("grüße ✅ 日本");
        QString large;
        for (int n = 0; n < 1024 * 1024; ++n)
            large += QLatin1Char(static_cast<char>('a' + n % 26));
        // Far past one X request: it arrives in pieces.
        QTest::newRow("1 MiB") << QStringList{"--text-bytes", QString::number(1024 * 1024)}
                               << large;
        QTest::newRow("password manager secret")
            << QStringList{"--text", "hunter2", "--secret"} << QString();
        QTest::newRow("image") << QStringList{"--image"} << QString();
        QTest::newRow("rich text only") << QStringList{"--html", "<b>bold</b>"} << QString();
    }

    void another_programs_clipboard() {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        Owner before;
        QString error = start_owner(before, {"--text", "before"});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        Owner owner;
        error = start_owner(owner, args);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(clipboard_text(), expected);
        monitor._check_clipboard();
        monitor._check_clipboard();
        QCOMPARE(texts(spy), QStringList({expected}));
    }

    void hung_owner_never_freezes_the_window() {
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        Owner hung;
        const QString error = start_owner(hung, {"--text", "never sent", "--hang"});
        QVERIFY2(error.isEmpty(), qPrintable(error));

        for (int i = 0; i < 4; ++i) {
            QElapsedTimer timer;
            timer.start();
            monitor._check_clipboard();
            QVERIFY2(timer.elapsed() < FREEZE_BOUND_MS,
                     qPrintable(QStringLiteral("poll %1 took %2 ms").arg(i).arg(timer.elapsed())));
        }
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(clipboard_text(), QString());
        QVERIFY(timer.elapsed() < FREEZE_BOUND_MS);
        QCOMPARE(spy.count(), 0); // a read that timed out is no change

        // The next owner is read at once, although the hung one was left alone for a while.
        Owner next;
        const QString next_error = start_owner(next, {"--text", "recovered"});
        QVERIFY2(next_error.isEmpty(), qPrintable(next_error));
        monitor._check_clipboard();
        QCOMPARE(texts(spy), QStringList({"recovered"}));
    }

    // A monitor made while a hung program holds the clipboard starts in bounded time too.
    void construction_with_a_hung_owner() {
        Owner hung;
        const QString error = start_owner(hung, {"--text", "never sent", "--hang"});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QElapsedTimer timer;
        timer.start();
        ClipboardMonitor monitor(NEVER_MS);
        QVERIFY(timer.elapsed() < FREEZE_BOUND_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        Owner next;
        const QString next_error = start_owner(next, {"--text", "copied there"});
        QVERIFY2(next_error.isEmpty(), qPrintable(next_error));
        monitor._check_clipboard();
        QCOMPARE(texts(spy), QStringList({"copied there"}));
    }
};

QTEST_MAIN(TestClipboardMonitorX)
#include "test_clipboard_monitor_x.moc"
