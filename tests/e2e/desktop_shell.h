#pragma once

#include <sys/types.h>

#include <optional>

#include <QByteArray>
#include <QString>

#include "e2e/desktop.h"

// The desktop that a computer of a scenario runs tandrel in, headless but real: a window
// manager on its X display, or a Wayland compositor beside it, with or without a tray and
// Xwayland. Seen and driven from outside as its user would: the desktop's own clipboard tools
// for another program's copy, its own way to close a window, its tray's calls.
namespace tandrel::e2e {

enum class Shell {
    Openbox,           // X11, a bare window manager: no tray
    OpenboxTrayer,     // X11 with an XEmbed tray (trayer)
    Mutter,            // GNOME's compositor: Xwayland, no data-control, no tray
    MutterWaylandOnly, // the same without Xwayland: no clipboard reachable without focus
    Sway,              // wlroots: data-control, its bar's StatusNotifier tray, no Xwayland
    SwayXwayland,      // the same with Xwayland
    KWin,              // KDE's compositor: data-control, no tray without plasmashell
};

QString shell_name(Shell shell);
// sway refuses to run as root: its computer runs everything as a user of its own.
bool needs_own_user(Shell shell);

// A throwaway system user for the desktops that refuse root (sway), removed when this goes.
class ThrowawayUser {
public:
    ThrowawayUser() = default;
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;
    // Empty, or what went wrong.
    QString create();
    uid_t uid() const { return uid_; }

private:
    QString name_;
    uid_t uid_ = 0;
};

class DesktopShell {
public:
    DesktopShell(Shell shell, Desktop& computer);

    Shell shell() const { return shell_; }
    bool has_tray() const;

    // Starts the desktop beside the computer's display and bus, and enters its session on the
    // computer (Desktop::enter_session). Empty, or why it cannot run on this machine.
    QString start();

    // Another program's copy of the text on this desktop, as a user's. Empty, or what went
    // wrong.
    QString copy(const QByteArray& utf8);
    // The clipboard's text as another program pastes it; nothing when it holds none.
    std::optional<QByteArray> paste();

    enum class WindowState { Shown, Minimised, Hidden, Unknown };
    // How the desktop shows tandrel's main window.
    WindowState window_state();
    // Asks tandrel's window to close, as its title bar's close button does.
    bool close_window();
    // Whether a menu of tandrel's shows (sway: a window of its own beside the main window).
    bool menu_shown();
    // Calls a method of tandrel's StatusNotifier item as the tray does ("Activate",
    // "ContextMenu"); false on a desktop without one, or when the call fails.
    bool tray_call(const QString& method);

private:
    QString start_openbox(bool tray);
    QString start_mutter(bool xwayland);
    QString start_sway(bool xwayland);
    QString start_kwin();
    QString kwin_script(const QString& body);
    QString sway_socket() const;

    Shell shell_;
    Desktop& c_;
    Desktop::Session session_;
    QString log_name_;
};

QString describe(DesktopShell::WindowState state);

} // namespace tandrel::e2e
