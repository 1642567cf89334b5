#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tandrel {

// Reads the X clipboard's text over a connection of its own, with a deadline. Qt's clipboard
// waits several seconds per request for an owner that never answers (a hung program that
// still holds the selection), and it does so on the GUI thread; this reader gives up when its
// time is spent, so the window never freezes for long. Plain blocking code: the caller decides
// how much time a read may take.
class XSelectionReader {
public:
    enum class Status {
        Ok,       // text holds the clipboard's plain text ("" when there is none)
        Secret,   // a password manager marked the content secret: the text is not read
        TimedOut, // the owner did not answer in time
        Failed,   // the X connection broke
    };
    struct Read {
        Status status = Status::Failed;
        QString text;
    };

    // The process's reader on $DISPLAY, made at first use; none when there is no X display to
    // talk to. GUI thread only.
    static XSelectionReader* instance();

    ~XSelectionReader();
    XSelectionReader(const XSelectionReader&) = delete;
    XSelectionReader& operator=(const XSelectionReader&) = delete;

    // The window that owns the clipboard now (0: nobody). The X server itself answers this,
    // never the owner, so it cannot hang on one.
    std::uint32_t owner();

    // `owner`: what owner() just answered, when the caller asked; it saves the poll a second
    // round trip to the X server.
    Read read_text(std::chrono::milliseconds budget, std::optional<std::uint32_t> owner = {});

private:
    struct Connection;
    explicit XSelectionReader(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> x_;
};

} // namespace tandrel
