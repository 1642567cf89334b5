// Xlib stays in this file: its macros (None, Bool, Status, ...) clash with Qt's names.
#include "e2e/x_view.h"

#include <chrono>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace tandrel::e2e {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// A window may vanish between two requests; that is not an error worth dying for (Xlib's default
// handler exits the process).
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when that is missing, empty
// or of another type. The length 1024 counts 32-bit units, so at most 4096 bytes of the title are
// read.
QString window_title(Display* d, ::Window w) {
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    QString title;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        if (type == utf8 && format == 8)
            title = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    }
    if (title.isEmpty()) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            title = QString::fromLocal8Bit(name);
            XFree(name);
        }
    }
    return title;
}

// Takes ownership of the image and destroys it; a null image, as from a failed XGetImage(), gives
// a null QImage. Red is read from the highest of the three low bytes: pixel 0xff8000 becomes red
// 255, green 128, blue 0.
QImage to_qimage(XImage* image) {
    if (!image)
        return {};
    QImage out(image->width, image->height, QImage::Format_RGB32);
    for (int y = 0; y < image->height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            line[x] = qRgb(int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff));
        }
    }
    XDestroyImage(image);
    return out;
}

} // namespace

XView::~XView() {
    if (display_)
        XCloseDisplay(dpy(display_));
}

// Once connected, further calls return true and keep the first display, whatever name they pass.
bool XView::open(const QString& display) {
    if (display_)
        return true;
    // The handler applies to the whole process, not just to this connection.
    XSetErrorHandler(ignore_x_errors);
    display_ = XOpenDisplay(display.toLocal8Bit().constData());
    return display_ != nullptr;
}

QList<XView::Window> XView::top_levels() {
    QList<Window> result;
    if (!display_)
        return result;
    Display* d = dpy(display_);
    XSync(d, False);
    ::Window root = DefaultRootWindow(d);
    ::Window root_out = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, root, &root_out, &parent, &children, &count))
        return result;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attrs;
        // Fails for a window that vanished after XQueryTree() listed it; that one is left out.
        if (!XGetWindowAttributes(d, children[i], &attrs))
            continue;
        Window w;
        w.id = children[i];
        w.title = window_title(d, children[i]);
        // Attributes are relative to the parent, which is the root window here, so they are screen
        // coordinates.
        w.geometry = QRect(attrs.x, attrs.y, attrs.width, attrs.height);
        w.viewable = attrs.map_state == IsViewable;
        result.append(w);
    }
    if (children)
        XFree(children);
    return result;
}

QList<XView::Window> XView::viewable_named(const QString& title) {
    QList<Window> result;
    for (const Window& w : top_levels())
        if (w.viewable && w.title == title)
            result.append(w);
    return result;
}

QList<XView::Window> XView::viewable_titled() {
    QList<Window> result;
    for (const Window& w : top_levels())
        if (w.viewable && !w.title.isEmpty())
            result.append(w);
    return result;
}

bool XView::is_viewable(XWindow window) {
    if (!display_)
        return false;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy(display_), window, &attrs))
        return false;
    return attrs.map_state == IsViewable;
}

// The focus may be on an inner window, so the result need not be among top_levels(). Both None (0)
// and PointerRoot, where the focus follows the pointer, come back as 0.
XWindow XView::focus() {
    if (!display_)
        return 0;
    ::Window focused = 0;
    int revert = 0;
    XGetInputFocus(dpy(display_), &focused, &revert);
    return focused == PointerRoot ? 0 : focused;
}

bool XView::is_on_top(XWindow window) {
    const QList<Window> all = top_levels();
    // The list runs from bottom to top, so the first viewable window from the end decides. With A
    // and B viewable and an unmapped C above them, C is skipped and only B is on top.
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        if (!all[i].viewable)
            continue;
        return all[i].id == window;
    }
    return false;
}

bool XView::request_close(XWindow window) {
    if (!display_)
        return false;
    Display* d = dpy(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. True says only that the request went out; the program may still ignore it or ask its
    // user first.
    const bool sent = XSendEvent(d, window, False, NoEventMask, &event) != 0;
    XSync(d, False);
    return sent;
}

bool XView::watch_clipboard() {
    if (!display_)
        return false;
    Display* d = dpy(display_);
    int error_base = 0;
    if (!XFixesQueryExtension(d, &xfixes_event_base_, &error_base))
        return false;
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), XInternAtom(d, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    // Once this returns, the server has handled the selection request, so a later change of owner
    // is reported; the drain then drops whatever came before.
    XSync(d, False);
    drain_clipboard_changes();
    return true;
}

// Empties the whole event queue, whatever the event types. The XSync() first brings in the events
// that the server has already sent.
void XView::drain_clipboard_changes() {
    if (!display_)
        return;
    Display* d = dpy(display_);
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
    }
}

// Uses up one change per call and leaves later ones queued for the next call; other events met on
// the way are dropped. The queue is looked at before the deadline, so a change that is already
// there is returned even with a timeout of 0.
qint64 XView::next_clipboard_change(int timeout_ms) {
    if (!display_ || xfixes_event_base_ < 0)
        return 0;
    Display* d = dpy(display_);
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == xfixes_event_base_ + XFixesSelectionNotify)
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                           clock::now().time_since_epoch())
                    .count();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return 0;
        // Sleeping on the socket is right only because XPending() has just found the queue empty:
        // an event that Xlib had already read would not wake poll(). Any early wake-up goes round
        // the loop again with the time that is left.
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, int(left));
    }
}

QImage XView::grab(XWindow window) {
    // XGetImage() fails on a window that is not viewable, so this is checked first. Should the
    // window vanish or be unmapped after the check, the ignored X error leads to a null image
    // instead of ending the process.
    if (!display_ || !is_viewable(window))
        return {};
    Display* d = dpy(display_);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, window, &attrs))
        return {};
    return to_qimage(
        XGetImage(d, window, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap));
}

QImage XView::grab_screen() {
    if (!display_)
        return {};
    Display* d = dpy(display_);
    const int screen = DefaultScreen(d);
    // Reading the root window with AllPlanes includes the windows shown on it, so this is the
    // screen as composed of them all.
    return to_qimage(XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(DisplayWidth(d, screen)),
                               unsigned(DisplayHeight(d, screen)), AllPlanes, ZPixmap));
}

} // namespace tandrel::e2e
