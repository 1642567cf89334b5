#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

// A look at one X display from outside, as a user's eyes would have it: which top-level windows
// are shown, their titles and places, which one has the keyboard focus and which lies on top,
// and their pixels. It can also ask a window to close, as a window manager's close button does.
// Input (typing, clicks) goes through xdotool; see Desktop.
namespace tandrel::e2e {

using XWindow = unsigned long;

class XView {
public:
    XView() = default;
    ~XView();
    XView(const XView&) = delete;
    XView& operator=(const XView&) = delete;

    // Connects to the display (":N"); false when it cannot.
    bool open(const QString& display);
    bool is_open() const { return display_ != nullptr; }

    struct Window {
        XWindow id = 0;
        QString title;
        QRect geometry; // on the screen
        bool viewable = false;
    };
    // The top-level windows, bottom of the stack first.
    QList<Window> top_levels();
    // Viewable top-level windows whose title is exactly this.
    QList<Window> viewable_named(const QString& title);
    // Viewable top-level windows with a title (Qt's helper windows have none or are unmapped).
    QList<Window> viewable_titled();

    bool is_viewable(XWindow window);
    // The window that has the keyboard focus (0 when none).
    XWindow focus();
    // True when window lies above every other viewable top-level window.
    bool is_on_top(XWindow window);

    // Sends WM_DELETE_WINDOW, the request a window manager sends on a click of the close button.
    bool request_close(XWindow window);

    // Reports every change of the CLIPBOARD selection's owner (XFixes): each time a program
    // takes the clipboard, a new text or not. False when the extension is missing.
    bool watch_clipboard();
    // Forgets the changes reported so far.
    void drain_clipboard_changes();
    // Waits up to timeout_ms for the next change; the steady clock's time (ns) at which it was
    // read, or 0 when none came. Read promptly, that time is the change's time to within the
    // event's trip through the X server.
    qint64 next_clipboard_change(int timeout_ms);

    // The window's pixels (a null image when it is not viewable).
    QImage grab(XWindow window);
    // The whole screen.
    QImage grab_screen();

private:
    void* display_ = nullptr; // Display*
    int xfixes_event_base_ = -1;
};

} // namespace tandrel::e2e
