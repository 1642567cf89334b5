/*
 * Brings up one of several window managers or compositors on a test computer and then asks it,
 * from outside, about tandrel's window, clipboard and tray. start() picks the routine for the
 * chosen shell, which starts its programs, polls until they answer and fills session_; the
 * computer enters that session, so later commands and tandrel run inside it. The later calls pick
 * their tool by shell: xprop and wmctrl on X11, swaymsg for sway, scripts sent over D-Bus for
 * KWin. They need a successful start(), since they rely on the session and, for KWin, on the log
 * file named there.
 */
#include "e2e/desktop_shell.h"

#include <pwd.h>
#include <unistd.h>

#include <functional>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

namespace tandrel::e2e {

namespace {

// The limit for one wait, not for a whole start: a routine that waits several times in a row can
// take a multiple of this before it gives up.
constexpr int START_TIMEOUT_MS = 20000;

// Tells copy() and paste() to use wl-copy and wl-paste. Both Mutter kinds answer false and go
// through the computer's own clipboard methods instead.
bool is_wayland_native(Shell shell) {
    return shell == Shell::Sway || shell == Shell::SwayXwayland || shell == Shell::KWin;
}

// "command -v" is built into the shell, hence sh. The name goes unquoted into the command line, so
// pass plain program names only. The search uses the PATH of the test process, not that of the
// computer.
bool program_exists(const QString& name) {
    return run_tool(QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("command -v ") + name},
                    QProcessEnvironment::systemEnvironment())
        .ok();
}

// The first file in the folder whose name matches, or empty.
QString find_in(const QString& folder, const QString& pattern, bool hidden = false) {
    // Qt lists sockets only with QDir::System, and the callers look for sockets. Names that start
    // with a dot need QDir::Hidden as well.
    QDir::Filters filters = QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot;
    if (hidden)
        filters |= QDir::Hidden;
    // Sorting by name makes the choice repeatable when several entries match: wayland-0 is taken
    // before wayland-1. The result is the path with the folder in front, not the bare name.
    for (const QString& name : QDir(folder).entryList(filters, QDir::Name))
        if (QRegularExpression(pattern).match(name).hasMatch())
            return QDir(folder).filePath(name);
    return {};
}

// A file that is missing or cannot be opened reads as empty text, so the waits below can poll a
// log or an answer file before it exists.
QString read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Whether the JSON tree of sway holds a window of this title.
bool tree_has(const QJsonObject& node, const QString& title) {
    // The name alone is not enough, because outputs and workspaces have names too. Only the
    // presence of the keys is tested, so a null value passes as well.
    if (node.value(QStringLiteral("name")).toString() == title &&
        (node.contains(QStringLiteral("app_id")) || node.contains(QStringLiteral("window"))))
        return true;
    // sway keeps floating windows in a list apart from the tiled ones, and a dialog or small
    // window may float, so both lists are searched at each level.
    for (const char* key : {"nodes", "floating_nodes"})
        for (const QJsonValue& child : node.value(QLatin1String(key)).toArray())
            if (tree_has(child.toObject(), title))
                return true;
    return false;
}

} // namespace

// Without a default label the compiler can warn about a Shell value that has no text here. Such a
// value would give an empty name.
QString shell_name(Shell shell) {
    switch (shell) {
    case Shell::Openbox:
        return QStringLiteral("X11 + openbox, no tray");
    case Shell::OpenboxTrayer:
        return QStringLiteral("X11 + openbox + trayer");
    case Shell::Mutter:
        return QStringLiteral("Mutter (Wayland, Xwayland)");
    case Shell::MutterWaylandOnly:
        return QStringLiteral("Mutter (Wayland, no Xwayland)");
    case Shell::Sway:
        return QStringLiteral("sway (Wayland, no Xwayland)");
    case Shell::SwayXwayland:
        return QStringLiteral("sway (Wayland, Xwayland)");
    case Shell::KWin:
        return QStringLiteral("KWin (Wayland)");
    }
    return {};
}

QString describe(DesktopShell::WindowState state) {
    switch (state) {
    case DesktopShell::WindowState::Shown:
        return QStringLiteral("shown");
    case DesktopShell::WindowState::Minimised:
        return QStringLiteral("minimised");
    case DesktopShell::WindowState::Hidden:
        return QStringLiteral("hidden");
    case DesktopShell::WindowState::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// --- the throwaway user ---

QString ThrowawayUser::create() {
    // useradd would fail anyway for another user; testing first gives a clear reason.
    if (::getuid() != 0)
        return QStringLiteral("making a user needs root");
    // Starting from the process ID keeps scenarios that run side by side from trying the same IDs:
    // process 12345 starts at 62345. The start is at most 63999 and the search ends at 64999, so
    // at least 1000 IDs are tried.
    for (uid_t candidate = 62000 + uid_t(::getpid() % 2000); candidate < 65000; ++candidate) {
        const QString name = QStringLiteral("tandrel-e2e-%1").arg(candidate);
        // Both must be free: an ID may be taken under another name, and the name may be left over
        // with another ID.
        if (::getpwuid(candidate) || ::getpwnam(name.toLatin1().constData()))
            continue;
        // The user gets a group of its own but no home and no login shell, because Desktop
        // supplies the folders its programs use.
        const ToolResult r =
            run_tool(QStringLiteral("useradd"),
                     {QStringLiteral("-u"), QString::number(candidate), QStringLiteral("-U"),
                      QStringLiteral("-M"), QStringLiteral("-d"), QStringLiteral("/nonexistent"),
                      QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin"), name},
                     QProcessEnvironment::systemEnvironment());
        // A failure ends the search instead of trying the next ID, as the cause would most likely
        // be the same for each.
        if (!r.ok())
            return QStringLiteral("useradd failed: ") + r.describe();
        // Set only after useradd succeeded. The destructor goes by name_, so it never removes a
        // user that this object did not make.
        name_ = name;
        uid_ = candidate;
        return {};
    }
    return QStringLiteral("no free user ID");
}

ThrowawayUser::~ThrowawayUser() {
    if (name_.isEmpty())
        return;
    // The scenario has ended the user's processes by now; -f for any that it did not know.
    run_tool(QStringLiteral("userdel"), {QStringLiteral("-f"), name_},
             QProcessEnvironment::systemEnvironment());
}

// --- the desktop ---

DesktopShell::DesktopShell(Shell shell, Desktop& computer) : shell_(shell), c_(computer) {}

// When this is true, the caller has to make a user and pass it to Desktop::run_as() before the
// computer starts; start_sway() fails for user 0.
bool needs_own_user(Shell shell) {
    return shell == Shell::Sway || shell == Shell::SwayXwayland;
}

// A tray here does not mean that it can be driven: with trayer this is true, yet tray_call() and
// menu_shown() work for the sway kinds only.
bool DesktopShell::has_tray() const {
    return shell_ == Shell::OpenboxTrayer || shell_ == Shell::Sway || shell_ == Shell::SwayXwayland;
}

// The computer must have been started before, since the routines use its display, session bus,
// folders and environment.
QString DesktopShell::start() {
    QString error;
    switch (shell_) {
    case Shell::Openbox:
        error = start_openbox(false);
        break;
    case Shell::OpenboxTrayer:
        error = start_openbox(true);
        break;
    case Shell::Mutter:
        error = start_mutter(true);
        break;
    case Shell::MutterWaylandOnly:
        error = start_mutter(false);
        break;
    case Shell::Sway:
        error = start_sway(false);
        break;
    case Shell::SwayXwayland:
        error = start_sway(true);
        break;
    case Shell::KWin:
        error = start_kwin();
        break;
    }
    // The Mutter and sway routines may have entered the session already for their own checks.
    // Entering it again matters: with Xwayland, sway's X display is added to session_ only after
    // the first time.
    if (error.isEmpty())
        c_.enter_session(session_);
    return error;
}

// The tools that window_state() and close_window() need later are tested here too, so a missing
// one fails the start and not a check in the middle of a scenario.
QString DesktopShell::start_openbox(bool tray) {
    for (const char* tool : {"openbox", "wmctrl", "xprop"})
        if (!program_exists(QLatin1String(tool)))
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    QString error;
    if (!c_.start_program(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")},
                          QStringLiteral("openbox.log"), &error))
        return error;
    // A started process does not yet manage windows. "wmctrl -m" succeeds only once a window
    // manager has announced itself on the display.
    if (!wait_until([&] { return c_.run(QStringLiteral("wmctrl"), {QStringLiteral("-m")}).ok(); },
                    START_TIMEOUT_MS))
        return QStringLiteral("openbox did not come up");
    if (tray) {
        if (!program_exists(QStringLiteral("trayer")))
            return QStringLiteral("trayer is not installed");
        if (!c_.start_program(QStringLiteral("trayer"),
                              {QStringLiteral("--edge"), QStringLiteral("top"),
                               QStringLiteral("--align"), QStringLiteral("right"),
                               QStringLiteral("--widthtype"), QStringLiteral("request"),
                               QStringLiteral("--height"), QStringLiteral("24")},
                              QStringLiteral("trayer.log"), &error))
            return error;
        // Its panel shows once it manages the tray selection.
        if (!wait_until(
                [&] {
                    // The quotes are part of the search: xwininfo prints window titles in them, so
                    // other text with the word panel does not match. A failed run simply leads to
                    // another try.
                    return c_
                        .run(QStringLiteral("xwininfo"),
                             {QStringLiteral("-root"), QStringLiteral("-tree")})
                        .out.contains("\"panel\"");
                },
                START_TIMEOUT_MS))
            return QStringLiteral("trayer did not come up");
    }
    // openbox runs on the computer's own display, so the session names that one and leaves the
    // Wayland display empty.
    session_.x_display = c_.display();
    return {};
}

QString DesktopShell::start_mutter(bool xwayland) {
    if (!program_exists(QStringLiteral("mutter")))
        return QStringLiteral("mutter is not installed");
    QProcessEnvironment env = c_.env();
    // The compositor is to offer displays of its own, so neither the bare X display nor a fixed Qt
    // platform is handed on to it and the programs it starts.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    // A fixed name can be used on several computers at once because the socket lies in each
    // computer's own runtime folder. It also lets the wait below test for a known file.
    const QString socket = QStringLiteral("tandrel-mutter");
    log_name_ = QStringLiteral("mutter.log");
    QString error;
    QStringList args{QStringLiteral("--headless"), QStringLiteral("--wayland"),
                     QStringLiteral("--virtual-monitor"), QStringLiteral("1280x800"),
                     QStringLiteral("--wayland-display=") + socket};
    if (!xwayland)
        args << QStringLiteral("--no-x11");
    // This overload of start_program() takes the full path of the log, unlike the one used for
    // openbox, which takes a name within the log folder.
    if (!c_.start_program(QStringLiteral("mutter"), args, env,
                          QDir(c_.log_dir()).filePath(log_name_), &error))
        return error;
    // With no X display to ask, the socket file is the only sign that Mutter is up.
    if (!xwayland) {
        session_.wayland_display = socket;
        session_.extra.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        if (!wait_until([&] { return QFile::exists(QDir(c_.run_dir()).filePath(socket)); },
                        START_TIMEOUT_MS))
            return QStringLiteral("mutter did not come up: ") +
                   read_file(QDir(c_.log_dir()).filePath(log_name_)).right(400);
        return {};
    }
    // Mutter chooses the display number itself and tells it only in its log. From "Using public
    // X11 display :3" this captures ":3".
    static const QRegularExpression public_display(
        QStringLiteral("Using public X11 display (:[0-9]+)"));
    QString display;
    // The result of the wait is not needed, as an empty display afterwards says the same. The
    // whole log is read again at each step.
    wait_until(
        [&] {
            const auto m = public_display.match(read_file(QDir(c_.log_dir()).filePath(log_name_)));
            if (m.hasMatch())
                display = m.captured(1);
            return !display.isEmpty();
        },
        START_TIMEOUT_MS);
    if (display.isEmpty())
        return QStringLiteral("mutter did not start Xwayland: ") +
               read_file(QDir(c_.log_dir()).filePath(log_name_)).right(400);
    // Xwayland turns away clients without the key from this file, so its path goes into the
    // session as XAUTHORITY. The name starts with a dot, hence the search among hidden files. If
    // none is found the variable is left out, and the wmctrl test below decides.
    const QString auth = find_in(c_.run_dir(), QStringLiteral("^\\.mutter-Xwaylandauth"), true);
    session_.wayland_display = socket;
    session_.x_display = display;
    session_.extra.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    if (!auth.isEmpty())
        session_.extra.insert(QStringLiteral("XAUTHORITY"), auth);
    // Mutter is the window manager of its Xwayland windows.
    c_.enter_session(session_);
    // This has to follow enter_session(): before it, wmctrl would ask the computer's bare X
    // display, where no window manager runs.
    if (!wait_until([&] { return c_.run(QStringLiteral("wmctrl"), {QStringLiteral("-m")}).ok(); },
                    START_TIMEOUT_MS))
        return QStringLiteral("mutter's Xwayland does not answer");
    return {};
}

// The name holds numbers that are not known beforehand, as in sway-ipc.62345.811.sock, so it is
// matched by pattern. Empty until sway has made the socket.
QString DesktopShell::sway_socket() const {
    return find_in(c_.run_dir(), QStringLiteral("^sway-ipc\\..*\\.sock$"));
}

QString DesktopShell::start_sway(bool xwayland) {
    for (const char* tool : {"sway", "swaymsg", "wl-copy", "wl-paste"})
        if (!program_exists(QLatin1String(tool)))
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    if (xwayland && !program_exists(QStringLiteral("Xwayland")))
        return QStringLiteral("Xwayland is not installed");
    if (c_.user() == 0)
        return QStringLiteral("sway refuses to run as root: the computer needs a user of its own");
    const QString config = QDir(c_.home()).filePath(QStringLiteral("sway.cfg"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write ") + config;
    // The bar block provides the tray that the last wait of this method looks for. The xwayland
    // line is always written, so the outcome does not hang on sway's default.
    f.write(QStringLiteral("output HEADLESS-1 resolution 1280x800\n"
                           "xwayland %1\n"
                           "bar {\n    tray_output *\n}\n")
                .arg(xwayland ? QStringLiteral("enable") : QStringLiteral("disable"))
                .toUtf8());
    // Closing writes out what is buffered; sway reads the file right after its start.
    f.close();
    QProcessEnvironment env = c_.env();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // These two let sway run with neither a screen nor input devices, as on a test machine.
    env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
    log_name_ = QStringLiteral("sway.log");
    QString error;
    if (!c_.start_program(QStringLiteral("sway"), {QStringLiteral("-c"), config}, env,
                          QDir(c_.log_dir()).filePath(log_name_), &error))
        return error;
    QString socket;
    // Both sockets are awaited, since programs need the Wayland one and swaymsg the other.
    if (!wait_until(
            [&] {
                // sway picks the number itself. The end anchor keeps out the lock file beside the
                // socket, such as wayland-1.lock.
                socket = find_in(c_.run_dir(), QStringLiteral("^wayland-[0-9]+$"));
                return !socket.isEmpty() && !sway_socket().isEmpty();
            },
            START_TIMEOUT_MS))
        return QStringLiteral("sway did not come up: ") +
               read_file(QDir(c_.log_dir()).filePath(log_name_)).right(400);
    // find_in() gave a whole path, while the session wants the name within the runtime folder, for
    // example wayland-1.
    session_.wayland_display = QFileInfo(socket).fileName();
    session_.extra.insert(QStringLiteral("SWAYSOCK"), sway_socket());
    // Entered before the start is complete because the swaymsg call below needs SWAYSOCK.
    c_.enter_session(session_);
    if (xwayland) {
        // sway hands its X display to the programs it starts.
        const QString file = QDir(c_.run_dir()).filePath(QStringLiteral("sway-display"));
        // $DISPLAY must stay as it is here: the shell that sway starts fills it in, from sway's
        // environment. The file then carries the value back, as swaymsg does not return the output
        // of the command.
        c_.run(QStringLiteral("swaymsg"),
               {QStringLiteral("exec"), QStringLiteral("echo $DISPLAY > ") + file});
        QString display;
        wait_until(
            [&] {
                // trimmed() drops the line break that echo adds. The shell creates the file before
                // echo writes to it, so an empty file means waiting on.
                display = read_file(file).trimmed();
                return !display.isEmpty();
            },
            START_TIMEOUT_MS);
        if (display.isEmpty())
            return QStringLiteral("sway gave no X display");
        session_.x_display = display;
    }
    // Its bar's tray, ready before tandrel starts, as after a login.
    const bool tray = wait_until(
        [&] {
            // The question itself succeeds whether or not the name is owned, so the printed answer
            // counts and not the exit code. The name belongs to the service at which tray icons
            // register.
            return c_
                .run(QStringLiteral("dbus-send"),
                     {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                      QStringLiteral("--dest=org.freedesktop.DBus"),
                      QStringLiteral("/org/freedesktop/DBus"),
                      QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                      QStringLiteral("string:org.kde.StatusNotifierWatcher")})
                .out.contains("boolean true");
        },
        START_TIMEOUT_MS);
    if (!tray)
        return QStringLiteral("sway's bar offers no tray");
    return {};
}

QString DesktopShell::start_kwin() {
    const QString installed = QStringLiteral("/usr/bin/kwin_wayland");
    // A fixed path, not a search by name, because the file itself is copied below.
    if (!QFile::exists(installed))
        return QStringLiteral("kwin_wayland is not installed");
    for (const char* tool : {"wl-copy", "wl-paste"})
        if (!program_exists(QLatin1String(tool)))
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    // Debian's binary carries a file capability with which it fails outside a real session; a
    // plain copy of it runs.
    const QString copy =
        QDir(c_.env().value(QStringLiteral("TMPDIR"))).filePath(QStringLiteral("kwin_wayland"));
    // QFile::copy() does not overwrite, so a copy left from an earlier start would make it fail.
    QFile::remove(copy);
    // Others may read and run the copy because KWin can run as a user who does not own it.
    if (!QFile::copy(installed, copy) ||
        !QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                         QFile::ReadOther | QFile::ExeOther))
        return QStringLiteral("cannot copy kwin_wayland");
    QProcessEnvironment env = c_.env();
    env.remove(QStringLiteral("DISPLAY"));
    // Meant for KWin alone: env is a copy and this value does not go into session_, so tandrel is
    // not affected.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString socket = QStringLiteral("tandrel-kwin");
    log_name_ = QStringLiteral("kwin.log");
    QString error;
    if (!c_.start_program(copy,
                          {QStringLiteral("--virtual"), QStringLiteral("--no-lockscreen"),
                           QStringLiteral("--width"), QStringLiteral("1280"),
                           QStringLiteral("--height"), QStringLiteral("800"),
                           QStringLiteral("--socket"), socket},
                          env, QDir(c_.log_dir()).filePath(log_name_), &error))
        return error;
    session_.wayland_display = socket;
    const bool up = wait_until(
        [&] {
            // The cheap file test comes first and spares a dbus-send run while the socket is
            // missing. The bus name is needed too, because kwin_script() talks to it.
            return QFile::exists(QDir(c_.run_dir()).filePath(socket)) &&
                   c_.run(QStringLiteral("dbus-send"),
                          {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                           QStringLiteral("--dest=org.freedesktop.DBus"),
                           QStringLiteral("/org/freedesktop/DBus"),
                           QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                           QStringLiteral("string:org.kde.KWin")})
                       .out.contains("boolean true");
        },
        START_TIMEOUT_MS);
    if (!up)
        return QStringLiteral("kwin did not come up: ") +
               read_file(QDir(c_.log_dir()).filePath(log_name_)).right(400);
    return {};
}

// Runs a KWin script (its body gets `marker`) and returns what it printed, one line per print.
QString DesktopShell::kwin_script(const QString& body) {
    // The log keeps the output of earlier scripts, so each call needs a marker of its own to find
    // its lines. It also serves as file name and script name; Id128 gives plain hex digits, which
    // need no quoting in any of these.
    const QString marker = QStringLiteral("e2e-") + QUuid::createUuid().toString(QUuid::Id128);
    const QString path = QDir(c_.run_dir()).filePath(marker + QStringLiteral(".js"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    // The body has to start each print with marker, or its line is not picked up. The end line
    // comes last, so it appears only if the body ran through without an exception.
    f.write((QStringLiteral("var marker = \"%1\";\n").arg(marker) + body +
             QStringLiteral("\nprint(marker + \" end\");\n"))
                .toUtf8());
    f.close();
    const auto call = [&](const QString& method, const QStringList& args) {
        return c_.run(QStringLiteral("dbus-send"),
                      QStringList{QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                  QStringLiteral("--dest=org.kde.KWin"),
                                  QStringLiteral("/Scripting"),
                                  QStringLiteral("org.kde.kwin.Scripting.") + method} +
                          args);
    };
    // The replies are not looked at: if loading or starting fails, the end line never shows up and
    // the caller sees that.
    call(QStringLiteral("loadScript"),
         {QStringLiteral("string:") + path, QStringLiteral("string:") + marker});
    call(QStringLiteral("start"), {});
    QString out;
    wait_until(
        [&] {
            // Each round reads the log from its beginning, so lines kept from the round before
            // would appear twice.
            out.clear();
            // Cuts off everything up to the marker and the space after it: "js: e2e-7f window
            // shown" becomes "window shown" for the marker e2e-7f.
            for (const QString& line :
                 read_file(QDir(c_.log_dir()).filePath(log_name_)).split(QLatin1Char('\n')))
                if (line.contains(marker))
                    out += line.mid(line.indexOf(marker) + marker.size() + 1) + QLatin1Char('\n');
            // After ten seconds without the end line, whatever was found is returned. Callers
            // therefore test for "end" before they trust that something is absent.
            return out.contains(QStringLiteral("end\n"));
        },
        10000, 50);
    // Unloaded under the name it was loaded with, so that repeated calls do not pile up scripts in
    // KWin.
    call(QStringLiteral("unloadScript"), {QStringLiteral("string:") + marker});
    QFile::remove(path);
    return out;
}

// On the wl-copy path the text travels as a program argument, so it must be valid UTF-8 without a
// zero byte. The "--" lets it begin with a dash.
QString DesktopShell::copy(const QByteArray& utf8) {
    if (!is_wayland_native(shell_))
        return c_.copy(utf8);
    QString error;
    // wl-copy stays in the foreground as the selection's owner until another program takes
    // the clipboard, so it is a process of the scenario's.
    if (!c_.start_program(
            QStringLiteral("wl-copy"),
            {QStringLiteral("--foreground"), QStringLiteral("--"), QString::fromUtf8(utf8)},
            QStringLiteral("wl-copy.log"), &error))
        return error;
    // A started wl-copy may not own the clipboard yet, so the text is read back until it equals
    // the input byte for byte.
    if (!wait_until([&] { return paste() == utf8; }, 15000, 50))
        return QStringLiteral("the clipboard of %1 did not take the text").arg(shell_name(shell_));
    return {};
}

std::optional<QByteArray> DesktopShell::paste() {
    if (!is_wayland_native(shell_))
        return c_.clipboard();
    // Without -n, wl-paste may add a line break and the comparison in copy() would fail. Naming
    // the type makes the call fail when the clipboard offers no such text, which gives nothing
    // rather than an empty text.
    const ToolResult r =
        c_.run(QStringLiteral("wl-paste"), {QStringLiteral("-n"), QStringLiteral("-t"),
                                            QStringLiteral("text/plain;charset=utf-8")});
    if (!r.ok())
        return std::nullopt;
    return r.out;
}

DesktopShell::WindowState DesktopShell::window_state() {
    switch (shell_) {
    case Shell::Openbox:
    case Shell::OpenboxTrayer:
    case Shell::Mutter: {
        // ICCCM's WM_STATE, which the window manager keeps: Normal, Iconic, or gone when the
        // program withdrew (hid) the window.
        const ToolResult r = c_.run(QStringLiteral("xprop"), {QStringLiteral("-name"), WINDOW_TITLE,
                                                              QStringLiteral("WM_STATE")});
        // xprop fails both when the window is absent and when it cannot ask at all. Only its
        // message tells these apart, so other errors become Unknown and are not taken for a hidden
        // window.
        if (!r.ok())
            return r.err.contains("No window with name") ? WindowState::Hidden
                                                         : WindowState::Unknown;
        if (r.out.contains("window state: Normal"))
            return WindowState::Shown;
        if (r.out.contains("window state: Iconic"))
            return WindowState::Minimised;
        // The window still exists here, but its state is neither of the two or is not set.
        return WindowState::Hidden;
    }
    case Shell::Sway:
    case Shell::SwayXwayland: {
        // sway shows every mapped window and knows no minimising.
        const ToolResult r =
            c_.run(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree")});
        if (!r.ok())
            return WindowState::Unknown;
        // The tree covers all workspaces, so a window on one that is not in view counts as Shown
        // too.
        return tree_has(QJsonDocument::fromJson(r.out).object(), WINDOW_TITLE)
                   ? WindowState::Shown
                   : WindowState::Hidden;
    }
    case Shell::MutterWaylandOnly:
        break; // nothing tells from outside how it shows a Wayland window
    case Shell::KWin: {
        // The title is compared by its beginning, so message boxes with other titles are passed
        // over. No matching window prints nothing but the end line.
        const QString out = kwin_script(QStringLiteral(
            "workspace.clientList().forEach(function (c) {\n"
            "  if (c.caption.indexOf(\"Tandrel (\") == 0)\n"
            "    print(marker + \" window \" + (c.minimized ? \"minimised\" : \"shown\"));\n"
            "});"));
        // This test must come first: without the end line, a missing window line could just mean
        // that the script did not run, and Hidden would be wrong.
        if (!out.contains(QStringLiteral("end\n")))
            return WindowState::Unknown;
        // If several windows match, a single minimised one decides the answer.
        if (out.contains(QStringLiteral("window minimised")))
            return WindowState::Minimised;
        if (out.contains(QStringLiteral("window shown")))
            return WindowState::Shown;
        return WindowState::Hidden;
    }
    }
    return WindowState::Unknown;
}

// Asks the window to close, as its close button would, and does not wait for it. True means that
// the request went through, not that the window is gone; window_state() tells that.
bool DesktopShell::close_window() {
    switch (shell_) {
    case Shell::Openbox:
    case Shell::OpenboxTrayer:
    case Shell::Mutter:
        return c_.run(QStringLiteral("wmctrl"), {QStringLiteral("-c"), WINDOW_TITLE}).ok();
    case Shell::MutterWaylandOnly:
        return false;
    case Shell::Sway:
    case Shell::SwayXwayland:
        return c_.run(QStringLiteral("swaymsg"), {QStringLiteral("[title=\"^Tandrel \"] kill")})
            .ok();
    case Shell::KWin:
        // True once the script ran to its end, whether or not a window matched.
        return kwin_script(QStringLiteral("workspace.clientList().forEach(function (c) {\n"
                                          "  if (c.caption.indexOf(\"Tandrel (\") == 0)\n"
                                          "    c.closeWindow();\n"
                                          "});"))
            .contains(QStringLiteral("end\n"));
    }
    return false;
}

bool DesktopShell::menu_shown() {
    if (shell_ != Shell::Sway && shell_ != Shell::SwayXwayland)
        return false;
    const ToolResult r =
        c_.run(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree")});
    // A window of the program that is not its main window.
    const std::function<bool(const QJsonObject&)> look = [&](const QJsonObject& node) {
        // An app_id that is absent or null reads as an empty string, so outputs, workspaces and
        // containers do not match. Any second window of the program counts, a message box
        // included.
        if (node.value(QStringLiteral("app_id")).toString() == QLatin1String("tandrel") &&
            node.value(QStringLiteral("name")).toString() != WINDOW_TITLE)
            return true;
        // look is a std::function and not auto because the lambda has to call itself by name.
        for (const char* key : {"nodes", "floating_nodes"})
            for (const QJsonValue& child : node.value(QLatin1String(key)).toArray())
                if (look(child.toObject()))
                    return true;
        return false;
    };
    // The exit code is tested first, so the output of a failed call is not parsed.
    return r.ok() && look(QJsonDocument::fromJson(r.out).object());
}

// Stands in for a click on the tray icon. The method must take two integers, the screen position,
// as Activate and ContextMenu do.
bool DesktopShell::tray_call(const QString& method) {
    if (shell_ != Shell::Sway && shell_ != Shell::SwayXwayland)
        return false;
    const ToolResult items = c_.run(QStringLiteral("dbus-send"),
                                    {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                                     QStringLiteral("--dest=org.kde.StatusNotifierWatcher"),
                                     QStringLiteral("/StatusNotifierWatcher"),
                                     QStringLiteral("org.freedesktop.DBus.Properties.Get"),
                                     QStringLiteral("string:org.kde.StatusNotifierWatcher"),
                                     QStringLiteral("string:RegisteredStatusNotifierItems")});
    // An entry is a bus name with the object path joined on: ":1.42/StatusNotifierItem" splits
    // into ":1.42" and "/StatusNotifierItem". An entry without a path does not match.
    static const QRegularExpression item(QStringLiteral("string \"([^\"/]+)(/[^\"]*)\""));
    // Only the first entry is used, so tandrel's icon should be the only one in the tray. A failed
    // query leaves nothing to match and ends in false.
    const auto m = item.match(QString::fromUtf8(items.out));
    if (!m.hasMatch())
        return false;
    // --print-reply makes dbus-send wait for the answer, so an error from the program shows in the
    // exit code. The position is the same arbitrary point for each call.
    return c_
        .run(QStringLiteral("dbus-send"),
             {QStringLiteral("--session"), QStringLiteral("--print-reply"),
              QStringLiteral("--dest=") + m.captured(1), m.captured(2),
              QStringLiteral("org.kde.StatusNotifierItem.") + method, QStringLiteral("int32:10"),
              QStringLiteral("int32:10")})
        .ok();
}

} // namespace tandrel::e2e
