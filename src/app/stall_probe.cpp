/*
 * Detects stalls of the Qt event loop by measuring the time between ticks of a repeating timer and
 * logging the long ones. The timer's handler owns both the log file and the time of the previous
 * tick.
 */
#include "app/stall_probe.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTimer>

namespace tandrel {

void start_stall_probe_if_asked(QObject* owner) {
    const QByteArray path = qgetenv("TANDREL_STALL_LOG");
    if (path.isEmpty())
        return;
    const QByteArray file = QFile::encodeName(QDir::home().filePath(QFile::decodeName(path)));
    // A shared_ptr runs its deleter even on a null pointer, hence the test inside it. The
    // handler's copy keeps the file open until the timer goes.
    std::shared_ptr<std::FILE> out(std::fopen(file.constData(), "a"), [](std::FILE* f) {
        if (f)
            std::fclose(f);
    });
    if (!out)
        return;
    using Clock = std::chrono::steady_clock;
    auto* timer = new QTimer(owner);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [out, last = Clock::now()]() mutable {
        const Clock::time_point now = Clock::now();
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last);
        last = now;
        // The gap includes the normal 10 ms interval: ticks 45 ms apart are logged as 45.000.
        if (gap >= std::chrono::milliseconds(30)) {
            const auto at =
                std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
            std::fprintf(out.get(), "%.3f %.3f\n", double(at.count()) / 1000.0,
                         double(gap.count()) / 1000.0);
            std::fflush(out.get());
        }
    });
    timer->start();
}

} // namespace tandrel
