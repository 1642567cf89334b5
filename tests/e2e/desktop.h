#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QHash>
#include <QPoint>
#include <QProcessEnvironment>
#include <QString>

#include "e2e/processes.h"
#include "e2e/x_view.h"

// One of the computers of an end-to-end scenario: its own home folder, temporary folder and
// runtime folder, its own X display (Xvfb, so its own clipboard), its own D-Bus session with an
// unlocked gnome-keyring (the real Secret Service), and the tandrel process that runs there.
// Everything is looked at and driven from outside, as a user would: xclip for the clipboard,
// xdotool for typing and clicks, the X server for what is shown, secret-tool and the files in
// the home folder for what the program stored.
namespace tandrel::e2e {

// Texts from this size on travel between X clients in increments (INCR), which xclip serves
// badly to two readers at once: while xclip owns such a text, only one program may read it.
inline constexpr qsizetype LARGE_TEXT = 64 * 1024;

// The title of tandrel's window.
inline const QString WINDOW_TITLE = QStringLiteral("Tandrel (v1.0)");

// Waits, processing Qt events, until the condition holds or timeout_ms passed; the final value.
bool wait_until(const std::function<bool()>& condition, int timeout_ms, int step_ms = 100);

class Desktop {
public:
    // name: "A", "B", ...; root: a folder of the scenario, under which this computer keeps its
    // folders and logs (root/<name>/...).
    Desktop(const QString& name, const QString& root, ProcessGroup& processes);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Runs every program of this computer as this user, who gets its folders: some desktops
    // refuse to run as root. Before start(); the caller makes and removes the user.
    void run_as(uid_t user);
    uid_t user() const { return user_; }

    // Starts the display, the session bus and the keyring. Empty, or what went wrong.
    QString start();

    // A desktop session that this computer's programs run in from now on (tandrel's next
    // start included), in place of the bare X display: a Wayland display, an X display, both;
    // Qt then picks its platform itself. The bus and keyring stay.
    struct Session {
        QString wayland_display; // a name in the runtime folder, or empty
        QString x_display;       // ":N", or empty
        QHash<QString, QString> extra;
    };
    void enter_session(const Session& session);
    void leave_session();
    // XDG_RUNTIME_DIR of this computer.
    QString run_dir() const;

    // Runs a program as a program of this computer (its user, its environment, or `env`).
    ToolResult run(const QString& program, const QStringList& args, const QByteArray& input = {},
                   int timeout_ms = 20000) const;
    ToolResult run(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                   const QByteArray& input = {}, int timeout_ms = 20000) const;
    // Starts a long-running program of this computer, its output in log_name of the log folder.
    QProcess* start_program(const QString& program, const QStringList& args,
                            const QString& log_name, QString* error);
    QProcess* start_program(const QString& program, const QStringList& args,
                            const QProcessEnvironment& env, const QString& log_path, QString* error,
                            ProcessGroup::Output output = ProcessGroup::Output::Log,
                            const QByteArray& input = {});

    const QString& name() const { return name_; }
    QString display() const { return display_; }
    QString home() const;
    QString log_dir() const;
    // The environment of every program run on this computer.
    QProcessEnvironment env() const;

    // --- tandrel ---
    // Starts tandrel (the first copy). Empty, or what went wrong.
    QString launch_tandrel();
    bool tandrel_running() const;
    // The exit code of the copy that ran last, once it ended; -1 while it runs or after a crash.
    int tandrel_exit_code() const;
    qint64 tandrel_pid() const;
    // The tandrel program's output so far.
    QString tandrel_log() const;
    // Starts tandrel once more in this computer's environment and waits for it to end.
    ToolResult run_tandrel_again(int timeout_ms = 20000);
    // Ends the running copy, as a shutdown of the computer would (SIGTERM).
    void stop_tandrel();

    // --- what is shown ---
    XView& x() { return x_; }
    // The viewable window of tandrel (0 when none).
    XWindow main_window();
    // Waits until tandrel's window is viewable; 0 when it does not come.
    XWindow wait_main_window(int timeout_ms = 30000);
    // Waits for a viewable window with this title (a message box); 0 when none comes.
    XWindow wait_window(const QString& title, int timeout_ms);
    // Titles of the viewable windows other than tandrel's main window (open message boxes).
    QStringList open_boxes();
    // Presses Return in the window with this title (a message box's default button); false when
    // no such window is shown.
    bool answer_box(const QString& title);
    // Saves a picture of the whole screen into the log folder; the file's path.
    QString save_screenshot(const QString& label);

    // --- input (xdotool) ---
    bool click(XWindow window, QPoint at, int button = 1);
    bool type(const QString& text);
    // Key names separated by spaces ("Down Down Return"), pressed one after the other.
    bool key(const QString& keys);
    bool focus(XWindow window);
    // Opens a dialog of tandrel's window by its shortcut ("ctrl+e") and answers it: the fields
    // typed in order, Tab between them, then Return. Empty, or what went wrong.
    QString answer_dialog(const QString& shortcut, const QString& title, const QStringList& fields);

    // --- clipboard (xclip) ---
    // Puts the text into the clipboard, owned by an xclip process as if another program had
    // copied it, and waits until the display serves it. Empty, or what went wrong.
    QString copy(const QByteArray& utf8);
    // The same without waiting: starts the xclip owner and returns.
    QString start_copy(const QByteArray& utf8);
    // The clipboard's text as UTF-8 bytes; nothing when it holds no text.
    std::optional<QByteArray> clipboard();

    // --- what tandrel stored ---
    // A credential-store entry of the service "Tandrel" (user_email, device_id, mqtt_password,
    // ...); nothing when there is none.
    std::optional<QString> secret(const QString& entry);
    QString config_dir() const; // ~/.clipboard_sync
    QString config_text() const;

private:
    std::pair<QString, QStringList> as_user(const QString& program, const QStringList& args) const;

    uid_t user_ = 0;
    std::optional<Session> session_;
    QString name_;
    QString root_;
    ProcessGroup& processes_;
    QString display_;
    QString bus_address_;
    QProcess* xvfb_ = nullptr;
    QProcess* bus_ = nullptr;
    QProcess* keyring_ = nullptr;
    QProcess* tandrel_ = nullptr;
    XView x_;
    int screenshots_ = 0;
};

} // namespace tandrel::e2e
