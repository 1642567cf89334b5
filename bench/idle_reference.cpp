// The least a program can do that keeps the clipboard text in view the way tandrel does: a bare
// Qt program that reads the clipboard's text every 500 ms and compares it with the last one.
// bench_clipboard_latency runs it next to an idle tandrel on the same display and prints the
// client's CPU and memory as multiples of this program's.
#include <QClipboard>
#include <QGuiApplication>
#include <QString>
#include <QTimer>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QString last = QGuiApplication::clipboard()->text();
    QTimer poll;
    poll.setInterval(500);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QString text = QGuiApplication::clipboard()->text();
        if (text != last)
            last = std::move(text);
    });
    poll.start();
    return app.exec();
}
