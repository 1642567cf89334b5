#include "sync/clipboard_monitor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <chrono>
#include <optional>

#include "sync/clipboard_access.h"
#include "sync/sync_log.h"
#include "sync/wayland_clipboard.h"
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

// The clipboard text through one of our own readers (X or Wayland), or none when its owner
// did not answer in time.
template <typename Reader>
std::optional<QString> read_text(Reader* reader,
                                 std::optional<decltype(reader->owner())> owner = std::nullopt) {
    const typename Reader::Read read = reader->read_text(READ_BUDGET, owner);
    if (read.status == Reader::Status::Ok)
        return read.text;
    if (read.status == Reader::Status::Secret)
        return QString();
    return std::nullopt;
}

// One poll through one of our own readers: none when it timed out, or when the owner that
// timed out last still holds the clipboard and is left alone for a while.
template <typename Reader>
std::optional<QString> poll_text(Reader* reader, std::uint64_t& hung_owner,
                                 QElapsedTimer& hung_since) {
    const auto owner = reader->owner();
    if (owner != 0 && owner == hung_owner && hung_since.elapsed() < HUNG_OWNER_RETRY_MS)
        return std::nullopt;
    std::optional<QString> read = read_text(reader, std::optional(owner));
    if (!read) {
        hung_owner = owner;
        hung_since.start();
        return std::nullopt;
    }
    hung_owner = 0;
    return read;
}

} // namespace

QString clipboard_text() {
    if (WaylandClipboard* wayland = wayland_clipboard())
        return read_text(wayland).value_or(QString());
    if (XSelectionReader* x = foreign_reader())
        return read_text(x).value_or(QString());
    return qt_clipboard_text();
}

bool set_clipboard_text(const QString& text) {
    if (WaylandClipboard* wayland = wayland_clipboard()) {
        if (!wayland->set_text(text, READ_BUDGET)) {
            qCWarning(lcSync) << "the compositor did not take a clipboard write";
            return false;
        }
        if (read_text(wayland) != text) {
            qCWarning(lcSync) << "a clipboard write did not read back";
            return false;
        }
        return true;
    }
    // Qt's Wayland clipboard asks the compositor with the serial of the window's last input,
    // which an unfocused window's request does not have: the compositor refuses it, and Qt
    // would go on answering with the refused text as if it were the clipboard's.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) &&
        QGuiApplication::applicationState() != Qt::ApplicationActive)
        return false;
    QGuiApplication::clipboard()->setText(text);
    return clipboard_text() == text;
}

ClipboardMonitor::ClipboardMonitor(int interval_ms, QObject* parent)
    : QObject(parent), _last(clipboard_text()), _timer(new QTimer(this)) {
    _timer->setInterval(interval_ms);
    connect(_timer, &QTimer::timeout, this, &ClipboardMonitor::_check_clipboard);
    _timer->start();
}

void ClipboardMonitor::_check_clipboard() {
    QString text;
    if (WaylandClipboard* wayland = wayland_clipboard()) {
        std::optional<QString> read = poll_text(wayland, _hung_owner, _hung_since);
        if (!read)
            return;
        text = std::move(*read);
    } else if (XSelectionReader* x = foreign_reader()) {
        std::optional<QString> read = poll_text(x, _hung_owner, _hung_since);
        if (!read)
            return;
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
