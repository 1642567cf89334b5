#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tandrel {

// The Wayland clipboard through the data-control protocol (ext_data_control_manager_v1, else
// zwlr_data_control_manager_v1 version 2: wlroots compositors such as sway, KWin, Hyprland).
// A Wayland compositor hands the ordinary clipboard only to the focused window, and a tray
// program is unfocused or hidden nearly always; data-control is the compositor's clipboard for
// clipboard managers, with no focus needed to read or to set the selection.
//
// A connection of its own to the compositor, with a thread of its own that takes the
// compositor's events and serves this program's selection to other programs whenever they ask,
// also while the GUI thread is busy or waits on a read. The GUI thread reads and writes with a
// deadline, as with the X reader (x_selection.h).
class WaylandClipboard {
public:
    enum class Status {
        Ok,       // text holds the selection's plain text ("" when there is none)
        Secret,   // a password manager marked the content secret: the text is not read
        TimedOut, // the selection's owner did not send its text in time
        Failed,   // the connection to the compositor broke
    };
    struct Read {
        Status status = Status::Failed;
        QString text;
    };

    // Connects to the compositor of WAYLAND_DISPLAY; none when there is no such compositor, or
    // it offers no data-control manager or no seat.
    static std::unique_ptr<WaylandClipboard> connect();

    ~WaylandClipboard();
    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    // The interface in use ("ext_data_control_manager_v1" or "zwlr_data_control_manager_v1").
    QString protocol() const;

    // A number for the selection now: another one after every change of the selection, 0 while
    // there is none. Answered from what the compositor announced, without asking anyone.
    std::uint64_t owner() const;

    // The selection's text, in the first of text/plain;charset=utf-8, UTF8_STRING, TEXT and
    // STRING that it offers. `owner`: what owner() just answered, when the caller asked; a
    // selection that changed since reads as it is now.
    Read read_text(std::chrono::milliseconds budget,
                   std::optional<std::uint64_t> owner = std::nullopt);

    // Makes the text the selection; this client serves it until another program takes the
    // selection over. True once the compositor announced a new selection within the budget;
    // false when it did not, or the connection is broken. Whether the new selection is this
    // text is for the caller to read back: another program may have set one meanwhile.
    bool set_text(const QString& text, std::chrono::milliseconds budget);

    struct Session;

private:
    explicit WaylandClipboard(std::unique_ptr<Session> session);
    std::unique_ptr<Session> s_;
};

} // namespace tandrel
