#pragma once

#include <QString>

namespace tandrel {

class WaylandClipboard;

// How this process reaches the system clipboard, chosen once at start.
enum class ClipboardAccess {
    // Wayland's data-control protocol (wayland_clipboard.h): no focus needed.
    DataControl,
    // X selections: Qt's xcb platform for the writes, XSelectionReader for other programs'
    // texts. Also on a Wayland desktop without data-control whose Xwayland bridges the X and
    // Wayland clipboards whatever has focus (GNOME's Mutter, weston).
    X,
    // Qt's own clipboard alone: on Wayland it reads and writes only while a window of ours
    // has the focus.
    QtOnly,
};

// Chooses the access; call before the QApplication exists, as it may pick Qt's platform: on
// a Wayland desktop without data-control, with an X display (Xwayland) and no platform asked
// for in QT_QPA_PLATFORM, Qt runs on xcb. Never xcb without an X display: Qt aborts then. Once
// per process; later calls do nothing.
void choose_clipboard_access();

// The access in use; with no choice made (tests), the one that Qt's platform gives.
ClipboardAccess clipboard_access();

// The data-control client, when that is the access.
WaylandClipboard* wayland_clipboard();

// What the main page's status line tells about the clipboard here; empty where the sync
// works whatever has the focus.
QString clipboard_access_notice();

} // namespace tandrel
