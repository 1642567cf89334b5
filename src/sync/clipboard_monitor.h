#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdint>

#include "core/settings.h"

class QTimer;

namespace tandrel {

// The MIME format with which password managers (KeePassXC, KDE's Klipper convention) mark a
// clipboard whose content must not be kept or shared, and the value that means so.
inline const QString PASSWORD_MANAGER_HINT_FORMAT = QStringLiteral("x-kde-passwordManagerHint");
inline const QByteArray PASSWORD_MANAGER_SECRET = QByteArrayLiteral("secret");

// The system clipboard's plain text as the sync sees it: the empty text when the clipboard
// holds no plain text (an image, only rich text, nothing) or when a password manager has marked
// it secret, so that a copied password never leaves this machine. GUI thread only. Another
// program's clipboard is read with a deadline of a fraction of a second: an owner that does not
// answer in time reads as the empty text here.
QString clipboard_text();

// Writes the text into the system clipboard and reads it back: true when the clipboard now
// holds it. False when the system refused the write or another text is there (a Wayland
// compositor refuses an unfocused window's write unless data-control is at hand); the
// clipboard is then whatever the system holds, which the next read sees. GUI thread only.
bool set_clipboard_text(const QString& text);

// Notices changes of the clipboard text by reading it every interval_ms and comparing it with
// the text read last; reports each change with clipboard_changed. Lives on the GUI thread,
// where the clipboard may be touched. It polls until it is destroyed. A read that another
// program does not answer in time counts as "unchanged".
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
    // The owner whose last read timed out: polls leave it alone for a while instead of spending
    // the read's deadline on it twice a second.
    std::uint64_t _hung_owner = 0;
    QElapsedTimer _hung_since;
};

} // namespace tandrel
