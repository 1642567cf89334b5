/*
 * Sets up one simulated computer for end-to-end tests and drives the tandrel program on it.
 * start() makes a private folder tree, then brings up Xvfb, a session bus and an unlocked keyring
 * in that order, as each step puts into env() what the next one needs. Programs go through
 * as_user() to run under the chosen user. Long-lived ones are handed to the ProcessGroup, while
 * short tools such as xdotool and secret-tool are run to their end and judged by their result.
 * Failures come back as a message (empty for success), false, 0 or an empty optional.
 */
#include "e2e/desktop.h"

#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

namespace tandrel::e2e {

namespace {

// Any non-empty password: with an empty one gnome-keyring asks a prompter for a new password
// instead of creating the login keyring.
const QByteArray KEYRING_PASSWORD = "e2e-keyring";

// Reads the first line a starting process writes on stdout (a display number, a bus address).
QString first_line(QProcess* p, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    QByteArray text;
    while (clock.elapsed() < timeout_ms && p->state() == QProcess::Running) {
        p->waitForReadyRead(100);
        text += p->readAllStandardOutput();
        if (text.contains('\n'))
            return QString::fromUtf8(text.left(text.indexOf('\n'))).trimmed();
    }
    return {};
}

// A user of 0 leaves the folder with whoever runs the tests; another uid also serves as the group
// id. The mode ends up as 0700. A folder that already exists is accepted and given the same owner
// and mode.
bool make_dir(const QString& path, uid_t user) {
    if (!QDir().mkpath(path))
        return false;
    if (user != 0 && ::chown(QFile::encodeName(path).constData(), user, user) != 0)
        return false;
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// The condition is tried before the clock, so it runs at least once even with a timeout of 0, and
// once more after the last wait. Waiting by qWait() keeps Qt events going, which QProcess objects
// need for their output and state. A slow condition can overrun timeout_ms, since it is not
// interrupted.
bool wait_until(const std::function<bool()>& condition, int timeout_ms, int step_ms) {
    QElapsedTimer clock;
    clock.start();
    while (true) {
        if (condition())
            return true;
        if (clock.elapsed() >= timeout_ms)
            return false;
        QTest::qWait(step_ms);
    }
}

Desktop::Desktop(const QString& name, const QString& root, ProcessGroup& processes)
    : name_(name), root_(QDir(root).filePath(name)), processes_(processes) {}

Desktop::~Desktop() {
    // The group ends the processes; what is left here is to forget them.
    tandrel_ = nullptr;
}

QString Desktop::home() const { return QDir(root_).filePath(QStringLiteral("home")); }

QString Desktop::log_dir() const { return QDir(root_).filePath(QStringLiteral("logs")); }

QString Desktop::config_dir() const {
    return QDir(home()).filePath(QStringLiteral(".clipboard_sync"));
}

// Rebuilt per call because the answer changes during start(): Xvfb gets no DISPLAY, the bus daemon
// gets the display but no bus, and the keyring gets the bus. Variables of the desktop that runs
// the tests are removed first, so that programs do not pick up its display, bus or configuration
// folders.
QProcessEnvironment Desktop::env() const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XAUTHORITY",
          "SESSION_MANAGER", "DBUS_SESSION_BUS_PID", "WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME",
          "QT_QPA_PLATFORM", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
        e.remove(QString::fromLatin1(name));
    e.insert(QStringLiteral("HOME"), home());
    e.insert(QStringLiteral("TMPDIR"), QDir(root_).filePath(QStringLiteral("tmp")));
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(root_).filePath(QStringLiteral("run")));
    e.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    if (session_) {
        // What a desktop's session gives its programs; Qt picks its platform itself.
        if (!session_->wayland_display.isEmpty())
            e.insert(QStringLiteral("WAYLAND_DISPLAY"), session_->wayland_display);
        if (!session_->x_display.isEmpty())
            e.insert(QStringLiteral("DISPLAY"), session_->x_display);
        // Inserted after HOME, TMPDIR and the rest, so extra values win over them. The bus address
        // is set later still and replaces one given here.
        for (auto it = session_->extra.cbegin(); it != session_->extra.cend(); ++it)
            e.insert(it.key(), it.value());
    } else {
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        if (!display_.isEmpty())
            e.insert(QStringLiteral("DISPLAY"), display_);
    }
    // Never without a bus of its own: a Qt program with a display and no bus address would
    // autolaunch a stray session bus per display.
    e.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
             bus_address_.isEmpty() ? QStringLiteral("disabled:") : bus_address_);
    return e;
}

// A failed step returns its message at once and leaves the programs already started to the process
// group.
QString Desktop::start() {
    if (user_ != 0 && !make_dir(root_, user_))
        return QStringLiteral("cannot create the folder of computer %1 in %2").arg(name_, root_);
    for (const char* sub : {"home", "tmp", "run", "logs"})
        if (!make_dir(QDir(root_).filePath(QString::fromLatin1(sub)), user_))
            return QStringLiteral("cannot create the folders of computer %1 in %2").arg(name_, root_);

    QString error;
    // The display: Xvfb picks a free display number and writes it on fd 1.
    xvfb_ = start_program(QStringLiteral("Xvfb"),
                          {QStringLiteral("-displayfd"), QStringLiteral("1"),
                           QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                           QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("1024x768x24")},
                          env(), QDir(log_dir()).filePath(QStringLiteral("xvfb.log")), &error,
                          ProcessGroup::Output::StdoutPipe);
    if (!xvfb_)
        return error;
    const QString number = first_line(xvfb_, 15000);
    if (number.isEmpty())
        return QStringLiteral("Xvfb of computer %1 did not report its display").arg(name_);
    display_ = QLatin1Char(':') + number;
    if (!x_.open(display_))
        return QStringLiteral("cannot open display %1").arg(display_);

    // The session bus.
    bus_ = start_program(QStringLiteral("dbus-daemon"),
                         {QStringLiteral("--session"), QStringLiteral("--nofork"),
                          QStringLiteral("--print-address=1")},
                         env(), QDir(log_dir()).filePath(QStringLiteral("dbus.log")), &error,
                         ProcessGroup::Output::StdoutPipe);
    if (!bus_)
        return error;
    bus_address_ = first_line(bus_, 15000);
    if (bus_address_.isEmpty())
        return QStringLiteral("the session bus of computer %1 did not report its address").arg(name_);

    // The keyring: unlocked with a password given on stdin, no display (so no prompt can open).
    QProcessEnvironment keyring_env = env();
    keyring_env.remove(QStringLiteral("DISPLAY"));
    keyring_ = start_program(QStringLiteral("gnome-keyring-daemon"),
                             {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                              QStringLiteral("--components=secrets")},
                             keyring_env, QDir(log_dir()).filePath(QStringLiteral("keyring.log")),
                             &error, ProcessGroup::Output::Log, KEYRING_PASSWORD);
    if (!keyring_)
        return error;
    // Until the daemon owns its bus name, a client would make D-Bus start another one, with a
    // locked keyring.
    const bool owned = wait_until(
        [&] {
            // The question goes to the bus itself, so asking does not start the service. dbus-send
            // also exits normally when the answer is false, which is why the printed reply is
            // searched.
            const ToolResult r =
                run(QStringLiteral("dbus-send"),
                    {QStringLiteral("--session"), QStringLiteral("--dest=org.freedesktop.DBus"),
                     QStringLiteral("--type=method_call"), QStringLiteral("--print-reply"),
                     QStringLiteral("/org/freedesktop/DBus"),
                     QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                     QStringLiteral("string:org.freedesktop.secrets")},
                    env());
            return r.ok() && r.out.contains("boolean true");
        },
        15000, 100);
    if (!owned)
        return QStringLiteral("gnome-keyring did not come up on computer %1").arg(name_);
    // Owning the name does not prove that the keyring is unlocked, so storing a probe secret is
    // retried until it works. The probe is cleared afterwards, to leave the keyring without it.
    const bool usable = wait_until(
        [&] {
            return run(QStringLiteral("secret-tool"),
                       {QStringLiteral("store"), QStringLiteral("--label=e2e probe"),
                        QStringLiteral("service"), QStringLiteral("tandrel-e2e-probe"),
                        QStringLiteral("account"), QStringLiteral("probe")},
                       env(), "probe")
                .ok();
        },
        15000, 200);
    if (!usable)
        return QStringLiteral("the keyring of computer %1 does not store secrets").arg(name_);
    run(QStringLiteral("secret-tool"),
        {QStringLiteral("clear"), QStringLiteral("service"), QStringLiteral("tandrel-e2e-probe"),
         QStringLiteral("account"), QStringLiteral("probe")},
        env());
    return {};
}

// Call before start(): the folders get mode 0700 and the owner set at that time, and an ordinary
// user chosen later could not enter them. Switching to another uid needs the tests to run as root.
void Desktop::run_as(uid_t user) {
    user_ = user;
}

// Affects programs started from now on with env(); running ones keep what they had. x_ stays on
// the display opened by start(), while xdotool and xclip follow the session's DISPLAY.
void Desktop::enter_session(const Session& session) {
    session_ = session;
}

void Desktop::leave_session() {
    session_.reset();
}

QString Desktop::run_dir() const {
    return QDir(root_).filePath(QStringLiteral("run"));
}

// For uid 1000 the command becomes setpriv --reuid=1000 --regid=1000 --clear-groups program args.
// setpriv replaces itself with the program, so the process id and exit code that the caller sees
// are the program's own.
std::pair<QString, QStringList> Desktop::as_user(const QString& program,
                                                 const QStringList& args) const {
    if (user_ == 0)
        return {program, args};
    const QString id = QString::number(user_);
    return {QStringLiteral("setpriv"),
            QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                        QStringLiteral("--clear-groups"), program} +
                args};
}

QProcess* Desktop::start_program(const QString& program, const QStringList& args,
                                 const QProcessEnvironment& env, const QString& log_path,
                                 QString* error, ProcessGroup::Output output,
                                 const QByteArray& input) {
    const auto [p, a] = as_user(program, args);
    return processes_.start(p, a, env, log_path, error, output, input);
}

ToolResult Desktop::run(const QString& program, const QStringList& args,
                        const QProcessEnvironment& env, const QByteArray& input,
                        int timeout_ms) const {
    const auto [p, a] = as_user(program, args);
    return run_tool(p, a, env, input, timeout_ms);
}

ToolResult Desktop::run(const QString& program, const QStringList& args, const QByteArray& input,
                        int timeout_ms) const {
    return run(program, args, env(), input, timeout_ms);
}

QProcess* Desktop::start_program(const QString& program, const QStringList& args,
                                 const QString& log_name, QString* error) {
    return start_program(program, args, env(), QDir(log_dir()).filePath(log_name), error);
}

// An empty result says only that the process was started; wait_main_window() tells when its window
// shows. tandrel_ follows the latest launch alone, so stop_tandrel() comes first when one is still
// running.
QString Desktop::launch_tandrel() {
    QString error;
    QProcess* p = start_program(QStringLiteral(E2E_TANDREL_BIN), {}, env(),
                                QDir(log_dir()).filePath(QStringLiteral("tandrel.log")), &error);
    if (!p)
        return error;
    p->setWorkingDirectory(home());
    tandrel_ = p;
    return {};
}

bool Desktop::tandrel_running() const {
    return tandrel_ && tandrel_->state() == QProcess::Running;
}

// The result -1 covers never launched, still running, crashed, and stopped by stop_tandrel(),
// which clears the pointer. Read the code before calling that.
int Desktop::tandrel_exit_code() const {
    if (!tandrel_ || tandrel_->state() != QProcess::NotRunning ||
        tandrel_->exitStatus() != QProcess::NormalExit)
        return -1;
    return tandrel_->exitCode();
}

qint64 Desktop::tandrel_pid() const { return tandrel_ ? tandrel_->processId() : 0; }

QString Desktop::tandrel_log() const {
    QFile f(QDir(log_dir()).filePath(QStringLiteral("tandrel.log")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Starts a second instance in the same surroundings and waits for its result, leaving tandrel_ on
// the first.
ToolResult Desktop::run_tandrel_again(int timeout_ms) {
    return run(QStringLiteral(E2E_TANDREL_BIN), {}, env(), {}, timeout_ms);
}

void Desktop::stop_tandrel() {
    ProcessGroup::stop(tandrel_);
    tandrel_ = nullptr;
}

XWindow Desktop::main_window() {
    const auto windows = x_.viewable_named(WINDOW_TITLE);
    return windows.isEmpty() ? 0 : windows.first().id;
}

XWindow Desktop::wait_main_window(int timeout_ms) {
    return wait_window(WINDOW_TITLE, timeout_ms);
}

// found keeps its 0 when time runs out, and 0 stands for no window. Of several windows with the
// same title, the first in the list is taken.
XWindow Desktop::wait_window(const QString& title, int timeout_ms) {
    XWindow found = 0;
    wait_until(
        [&] {
            const auto windows = x_.viewable_named(title);
            if (windows.isEmpty())
                return false;
            found = windows.first().id;
            return true;
        },
        timeout_ms);
    return found;
}

QStringList Desktop::open_boxes() {
    QStringList titles;
    for (const auto& w : x_.viewable_titled())
        if (w.title != WINDOW_TITLE)
            titles.append(w.title);
    return titles;
}

// Return goes to the window with the focus, so the box must get that first. Success means that
// this very window went away: its id is kept, so another box opening with the same title does not
// confuse the wait.
bool Desktop::answer_box(const QString& title) {
    const auto windows = x_.viewable_named(title);
    if (windows.isEmpty())
        return false;
    const XWindow box = windows.first().id;
    if (!focus(box) || !key(QStringLiteral("Return")))
        return false;
    return wait_until([&] { return !x_.is_viewable(box); }, 10000);
}

QString Desktop::save_screenshot(const QString& label) {
    const QString path = QDir(log_dir()).filePath(
        QStringLiteral("screen-%1-%2.png").arg(++screenshots_, 2, 10, QLatin1Char('0')).arg(label));
    x_.grab_screen().save(path);
    return path;
}

bool Desktop::click(XWindow window, QPoint at, int button) {
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"),
                QString::number(window), QString::number(at.x()), QString::number(at.y()),
                QStringLiteral("click"), QString::number(button)},
               env())
        .ok();
}

bool Desktop::type(const QString& text) {
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text},
               env())
        .ok();
}

// Spaces separate presses made one after another, while + joins keys held together: "ctrl+a
// Delete" is two presses.
bool Desktop::key(const QString& keys) {
    return run(QStringLiteral("xdotool"),
               QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("80")} +
                   keys.split(QLatin1Char(' '), Qt::SkipEmptyParts),
               env())
        .ok();
}

// start() runs no window manager to hand out the focus, so it is set directly. --sync waits until
// the window has it, hence the explicit time limit.
bool Desktop::focus(XWindow window) {
    return run(QStringLiteral("xdotool"),
               {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)},
               env(), {}, 10000)
        .ok();
}

// The dialog must open with the cursor in its first field. Two fields are sent as the first text,
// Tab, the second text, Return. An empty result means that the steps were gone through, not that
// the dialog accepted the input, so the caller has to check the outcome.
QString Desktop::answer_dialog(const QString& shortcut, const QString& title,
                               const QStringList& fields) {
    const XWindow w = wait_main_window(30000);
    if (!w)
        return QStringLiteral("no window on %1").arg(name());
    focus(w);
    key(shortcut);
    const XWindow dialog = wait_window(title, 20000);
    if (!dialog)
        return QStringLiteral("the dialog did not open on %1").arg(name());
    focus(dialog);
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            key(QStringLiteral("Tab"));
        type(fields[i]);
    }
    key(QStringLiteral("Return"));
    return {};
}

QString Desktop::copy(const QByteArray& utf8) {
    // xclip says when it owns the selection; with -quiet it says so once per start.
    const QString log = QDir(log_dir()).filePath(QStringLiteral("xclip.log"));
    const auto owned = [&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count("Waiting for selection requests")
                                           : qsizetype(0);
    };
    // Earlier copies may have left their lines in the same log, so only a rise counts: with two
    // lines there, the wait ends at the third. That needs the log to be kept from one start to the
    // next.
    const qsizetype before = owned();
    if (QString error = start_copy(utf8); !error.isEmpty())
        return error;
    if (!wait_until([&] { return owned() > before; }, 15000, 20))
        return QStringLiteral("xclip did not take the clipboard of computer %1").arg(name_);
    // A small text is also read back. A large one is not: xclip serves a large text (in
    // increments) badly to two readers at once, and tandrel's poll reads it too.
    if (utf8.size() < LARGE_TEXT && !wait_until([&] { return clipboard() == utf8; }, 15000, 50))
        return QStringLiteral("the clipboard of computer %1 did not take the text").arg(name_);
    return {};
}

// Returns once xclip is started, without waiting for it to own the clipboard; copy() adds that
// wait.
QString Desktop::start_copy(const QByteArray& utf8) {
    QString error;
    // -quiet keeps xclip in the foreground as the selection's owner until another program
    // takes the clipboard over, so it stays a child that the group ends.
    QProcess* owner = start_program(QStringLiteral("xclip"),
                                    {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                     QStringLiteral("-i"), QStringLiteral("-quiet")},
                                    env(), QDir(log_dir()).filePath(QStringLiteral("xclip.log")),
                                    &error, ProcessGroup::Output::Log, utf8);
    if (!owner)
        return error;
    return {};
}

// An empty optional means that xclip failed, for instance because nobody owns the clipboard; an
// empty text is a value. The bytes are not converted, so copy() can compare them exactly.
std::optional<QByteArray> Desktop::clipboard() {
    const ToolResult r =
        run(QStringLiteral("xclip"),
            {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
             QStringLiteral("-t"), QStringLiteral("UTF8_STRING")},
            env(), {}, 20000);
    if (!r.ok())
        return std::nullopt;
    return r.out;
}

// entry is the account name under the service Tandrel. secret-tool fails when nothing matches,
// which gives an empty optional.
std::optional<QString> Desktop::secret(const QString& entry) {
    const ToolResult r = run(QStringLiteral("secret-tool"),
                             {QStringLiteral("lookup"), QStringLiteral("service"),
                              QStringLiteral("Tandrel"), QStringLiteral("account"), entry},
                             env());
    if (!r.ok())
        return std::nullopt;
    return QString::fromUtf8(r.out);
}

// A file that cannot be opened and an empty one both give an empty string.
QString Desktop::config_text() const {
    QFile f(QDir(config_dir()).filePath(QStringLiteral("config.json")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace tandrel::e2e
