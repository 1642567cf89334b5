#include "sync/clipboard_monitor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <chrono>
#include <optional>

#include "sync/x_selection.h"

namespace tandrel {

namespace {

// How long one read may keep the window waiting for another program.
constexpr std::chrono::milliseconds READ_BUDGET(400);
// How long polls leave an owner alone after it failed to answer.
constexpr qint64 HUNG_OWNER_RETRY_MS = 5000;

// Qt's own clipboard access: in-process when the text is ours, and the only access on platforms
// other than X.
QString qt_clipboard_text() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    if (!data)
        return {};
    // Asking for the hint's data only when it is offered keeps a poll to the usual requests.
    if (data->hasFormat(PASSWORD_MANAGER_HINT_FORMAT) &&
        data->data(PASSWORD_MANAGER_HINT_FORMAT) == PASSWORD_MANAGER_SECRET)
        return {};
    return clipboard->text(QClipboard::Clipboard);
}

// The reader for another X program's clipboard; none when the text is this program's own (Qt
// answers that without asking the X server, and our reader would wait on the very thread that
// has to answer it) or when the platform is not X.
XSelectionReader* foreign_reader() {
    static const bool on_x = QGuiApplication::platformName() == QLatin1String("xcb");
    if (!on_x || QGuiApplication::clipboard()->ownsClipboard())
        return nullptr;
    return XSelectionReader::instance();
}

// The clipboard text, or none when its owner did not answer in time.
std::optional<QString> read_text(XSelectionReader* x,
                                 std::optional<std::uint32_t> owner = std::nullopt) {
    const XSelectionReader::Read read = x->read_text(READ_BUDGET, owner);
    switch (read.status) {
    case XSelectionReader::Status::Ok:
        return read.text;
    case XSelectionReader::Status::Secret:
        return QString();
    case XSelectionReader::Status::TimedOut:
    case XSelectionReader::Status::Failed:
        break;
    }
    return std::nullopt;
}

} // namespace

QString clipboard_text() {
    if (XSelectionReader* x = foreign_reader())
        return read_text(x).value_or(QString());
    return qt_clipboard_text();
}

ClipboardMonitor::ClipboardMonitor(int interval_ms, QObject* parent)
    : QObject(parent), _last(clipboard_text()), _timer(new QTimer(this)) {
    _timer->setInterval(interval_ms);
    connect(_timer, &QTimer::timeout, this, &ClipboardMonitor::_check_clipboard);
    _timer->start();
}

void ClipboardMonitor::_check_clipboard() {
    QString text;
    if (XSelectionReader* x = foreign_reader()) {
        const std::uint32_t owner = x->owner();
        if (owner != 0 && owner == _hung_owner && _hung_since.elapsed() < HUNG_OWNER_RETRY_MS)
            return;
        std::optional<QString> read = read_text(x, owner);
        if (!read) {
            _hung_owner = owner;
            _hung_since.start();
            return;
        }
        _hung_owner = 0;
        text = std::move(*read);
    } else {
        text = qt_clipboard_text();
    }
    if (text == _last)
        return;
    _last = text;
    Q_EMIT clipboard_changed(_last);
}

} // namespace tandrel
