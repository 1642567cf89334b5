#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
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

    // Starts the display, the session bus and the keyring. Empty, or what went wrong.
    QString start();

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
