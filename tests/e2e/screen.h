#pragma once

#include <QImage>
#include <QList>
#include <QString>

#include "e2e/desktop.h"
#include "e2e/layout.h"
#include "e2e/processes.h"

class QProcess;

// Reading what tandrel's window shows from its pixels, where no other outside view exists.
namespace tandrel::e2e {

// The device list as drawn: how many entries carry a picture, and which of them carry the
// dark "Current Device" band over the bottom of their picture.
struct DeviceGrid {
    int entries = 0;
    QList<int> banded;
    QString describe_banded() const;
};

// Looks at the first `cells` cells of the device list in the computer's tandrel window (the
// main page must be showing).
DeviceGrid read_device_grid(Desktop& d, const Layout& layout, int cells);
DeviceGrid read_device_grid(const QImage& window, const Layout& layout, int cells);

// The rows of a text list as drawn, one per rectangle (in window coordinates): how far right the
// row's text reaches, or -1 for a row that shows none. Selected rows read like the others.
QList<int> read_row_text_ends(const QImage& window, const QList<QRect>& rows);

// Clicks the window at `at` with the button and waits until a menu is open, ready for keys.
// Empty, or what went wrong (naming `what` was clicked).
QString open_menu(Desktop& d, QPoint at, int button, const QString& what);

// Right-clicks entry `index` of the device list and waits until its menu is open, ready for
// keys. Empty, or what went wrong.
QString open_device_menu(Desktop& d, const Layout& layout, int index);

// Drags `paths` from another program on the computer onto entry `index` of its tandrel window's
// device list and lets go: the drag source (started in `processes`, beside the window, never
// over the entry) starts an X drag when pressed, and xdotool carries the pointer with the
// button held over the entry. Returns once the button is released, with the source in *source:
// it stays on to serve the names to the target and then says how the drag ended. Empty, or
// what went wrong.
QString drag_onto_device(Desktop& d, const Layout& layout, ProcessGroup& processes,
                         const QStringList& paths, int index, QProcess** source);

} // namespace tandrel::e2e
