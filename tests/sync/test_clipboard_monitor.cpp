/*
 * Checks which clipboard changes a ClipboardMonitor reports, using this process's own clipboard.
 * Most tests build the monitor with an interval too long to fire, attach a spy to
 * clipboard_changed, change the clipboard and call _check_clipboard by hand, so the moment of each
 * poll is fixed. The expected lists show the rule: a poll reports the text only when it differs
 * from what the monitor last saw, and content without plain text reads as empty.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "sync/clipboard_monitor.h"

using namespace tandrel;

namespace {

// Polling is driven by hand through _check_clipboard; this interval never fires in a test.
constexpr int NEVER_MS = 24 * 3600 * 1000;

QClipboard* clipboard() { return QGuiApplication::clipboard(); }

// Text and hint travel in one QMimeData, so the monitor meets them together. The clipboard takes
// ownership of the object, so it is not deleted here.
void copy_secret(const QString& text) {
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(PASSWORD_MANAGER_HINT_FORMAT, PASSWORD_MANAGER_SECRET);
    clipboard()->setMimeData(data);
}

// Collects the first argument of each recorded signal, in the order of emission.
QStringList texts(const QSignalSpy& spy) {
    QStringList out;
    for (const auto& args : spy)
        out << args.at(0).toString();
    return out;
}

} // namespace

class TestClipboardMonitor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before each test function, so text left by one test is not the starting
    // text of the next.
    void init() { clipboard()->clear(); }

    void text_present_at_construction_is_not_reported() {
        clipboard()->setText("abc");
        // The monitor must be made after setText: the text it finds at construction becomes its
        // baseline.
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        monitor._check_clipboard();
        monitor._check_clipboard();
        QCOMPARE(spy.count(), 0);
    }

    void each_change_reported_once() {
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        clipboard()->setText("one");
        monitor._check_clipboard();
        monitor._check_clipboard(); // unchanged: nothing
        clipboard()->setText("one"); // the same text copied again: nothing
        monitor._check_clipboard();
        clipboard()->setText("One"); // case differs: a change
        monitor._check_clipboard();
        clipboard()->setText("One "); // white space differs: a change
        monitor._check_clipboard();
        QCOMPARE(texts(spy), QStringList({"one", "One", "One "}));
    }

    void changes_within_one_interval_merge() {
        clipboard()->setText("start");
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        clipboard()->setText("first");
        clipboard()->setText("second");
        // Only the text present at the poll counts: the baseline is \"start\", the poll finds
        // \"second\", and \"first\" is never seen.
        monitor._check_clipboard();
        clipboard()->setText("gone");
        clipboard()->setText("second"); // undone before the poll: nothing
        monitor._check_clipboard();
        QCOMPARE(texts(spy), QStringList({"second"}));
    }

    void image_counts_as_empty_text() {
        clipboard()->setText("words");
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        clipboard()->setImage(image);
        monitor._check_clipboard();
        // The image already read as empty text, so a second poll adds nothing.
        monitor._check_clipboard();
        // The same words as at the start are reported again, because the last text seen was empty.
        clipboard()->setText("words");
        monitor._check_clipboard();
        QCOMPARE(texts(spy), QStringList({"", "words"}));
    }

    // A password manager's secret never shows as clipboard text, so it is never published.
    void password_manager_secret_is_not_text() {
        clipboard()->setText("visible");
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        copy_secret("hunter2");
        QCOMPARE(clipboard_text(), QString());
        monitor._check_clipboard();
        // One secret replacing another goes from empty to empty, so the expected list holds a
        // single empty entry.
        copy_secret("another secret");
        monitor._check_clipboard();
        clipboard()->setText("hunter2"); // the same text copied without the hint is ordinary text
        monitor._check_clipboard();
        QCOMPARE(texts(spy), QStringList({"", "hunter2"}));
    }

    void other_hint_values_keep_the_text() {
        auto* data = new QMimeData;
        data->setText("plain");
        data->setData(PASSWORD_MANAGER_HINT_FORMAT, "not-secret");
        clipboard()->setMimeData(data);
        QCOMPARE(clipboard_text(), QString("plain"));
    }

    void secret_present_at_construction_is_not_reported() {
        copy_secret("hunter2");
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        clipboard()->clear();
        monitor._check_clipboard(); // empty before and after: nothing
        QCOMPARE(spy.count(), 0);
    }

    void rich_text_only_counts_as_empty_text() {
        clipboard()->setText("before");
        ClipboardMonitor monitor(NEVER_MS);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        auto* data = new QMimeData;
        data->setHtml("<b>bold</b>");
        clipboard()->setMimeData(data);
        monitor._check_clipboard();
        QCOMPARE(texts(spy), QStringList({""}));
    }

    // The monitor's own timer polls at its interval.
    void timer_polls() {
        ClipboardMonitor monitor(20);
        QSignalSpy spy(&monitor, &ClipboardMonitor::clipboard_changed);
        clipboard()->setText("polled");
        // wait() runs the event loop, which the timer needs to fire, and returns at the first
        // signal or after 5 seconds.
        QVERIFY(spy.wait(5000));
        QCOMPARE(texts(spy), QStringList({"polled"}));
    }

    void default_interval_is_the_setting() {
        ClipboardMonitor monitor;
        // The timer is reachable this way because it is a child object of the monitor.
        auto* timer = monitor.findChild<QTimer*>();
        QVERIFY(timer);
        QCOMPARE(timer->interval(), CLIPBOARD_CHECK_INTERVAL_MS);
        QVERIFY(timer->isActive());
        QVERIFY(!timer->isSingleShot());
    }
};

QTEST_MAIN(TestClipboardMonitor)
#include "test_clipboard_monitor.moc"
