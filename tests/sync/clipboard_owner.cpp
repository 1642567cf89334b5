// Another program on the X display that takes the clipboard: it serves what it is given, or
// takes the clipboard and then never answers a request, like a hung program.
//   clipboard_owner (--text TEXT | --text-bytes N | --image | --html HTML) [--secret] [--hang]
// Prints "owner ready" once the clipboard is its own.
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <chrono>
#include <cstdio>
#include <thread>

#include "sync/clipboard_monitor.h"

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    auto* data = new QMimeData;
    bool hang = false;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString next = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == QLatin1String("--text")) {
            data->setText(next);
            ++i;
        } else if (a == QLatin1String("--text-bytes")) {
            QString text;
            for (qsizetype n = 0; n < next.toLongLong(); ++n)
                text += QLatin1Char(static_cast<char>('a' + n % 26));
            data->setText(text);
            ++i;
        } else if (a == QLatin1String("--html")) {
            data->setHtml(next);
            ++i;
        } else if (a == QLatin1String("--image")) {
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(Qt::blue);
            data->setImageData(image);
        } else if (a == QLatin1String("--secret")) {
            data->setData(tandrel::PASSWORD_MANAGER_HINT_FORMAT, tandrel::PASSWORD_MANAGER_SECRET);
        } else if (a == QLatin1String("--hang")) {
            hang = true;
        } else {
            std::fprintf(stderr, "clipboard_owner: unknown argument %s\n", qPrintable(a));
            return 2;
        }
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(data);
    QCoreApplication::processEvents();
    if (!clipboard->ownsClipboard()) {
        std::fprintf(stderr, "clipboard_owner: the clipboard was not taken\n");
        return 1;
    }
    std::printf("owner ready\n");
    std::fflush(stdout);
    if (hang) {
        // The requests queue up unanswered: the event loop never runs again.
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return app.exec();
}
