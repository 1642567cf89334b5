#include "sync/clipboard_monitor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

namespace tandrel {

QString clipboard_text() {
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

ClipboardMonitor::ClipboardMonitor(int interval_ms, QObject* parent)
    : QObject(parent), _last(clipboard_text()), _timer(new QTimer(this)) {
    _timer->setInterval(interval_ms);
    connect(_timer, &QTimer::timeout, this, &ClipboardMonitor::_check_clipboard);
    _timer->start();
}

void ClipboardMonitor::_check_clipboard() {
    QString text = clipboard_text();
    if (text == _last)
        return;
    _last = text;
    Q_EMIT clipboard_changed(_last);
}

} // namespace tandrel
