#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "core/settings.h"

class QTimer;

namespace tandrel {

// The MIME format with which password managers (KeePassXC, KDE's Klipper convention) mark a
// clipboard whose content must not be kept or shared, and the value that means so.
inline const QString PASSWORD_MANAGER_HINT_FORMAT = QStringLiteral("x-kde-passwordManagerHint");
inline const QByteArray PASSWORD_MANAGER_SECRET = QByteArrayLiteral("secret");

// The system clipboard's plain text as the sync sees it: the empty text when the clipboard
// holds no plain text (an image, only rich text, nothing) or when a password manager has marked
// it secret, so that a copied password never leaves this machine. GUI thread only.
QString clipboard_text();

// Notices changes of the clipboard text by reading it every interval_ms and comparing it with
// the text read last; reports each change with clipboard_changed. Lives on the GUI thread,
// where the clipboard may be touched. It polls until it is destroyed.
class ClipboardMonitor : public QObject {
    Q_OBJECT

public:
    explicit ClipboardMonitor(int interval_ms = CLIPBOARD_CHECK_INTERVAL_MS,
                              QObject* parent = nullptr);

    // One poll: reads the clipboard text and emits clipboard_changed when it differs from the
    // text read last. The timer calls it; public so tests can poll without waiting.
    void _check_clipboard();

Q_SIGNALS:
    void clipboard_changed(const QString& text);

private:
    QString _last;
    QTimer* _timer = nullptr;
};

} // namespace tandrel
