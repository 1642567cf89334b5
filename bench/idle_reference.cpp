// The least a program can do that keeps the clipboard text in view the way tandrel does: a bare
// Qt program that reads the clipboard's text every 500 ms and compares it with the last one.
// bench_clipboard_latency runs it next to an idle tandrel on the same display and prints the
// client's CPU and memory as multiples of this program's.
#include <QGuiApplication>

#include "clipboard_poll.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const ClipboardPoll poll;
    return app.exec();
}
