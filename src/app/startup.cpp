#include "app/startup.h"

#include <cstdio>
#include <exception>

#include <QGuiApplication>
#include <QMessageBox>
#include <QString>

#include "core/service_file.h"

namespace tandrel {

bool windows_are_seen() {
    // Needs the application object, which main creates before opening the window.
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void report_start_failure(const std::string& problem) {
    // Kept for a start from a terminal and for whatever collects the program's output.
    std::fprintf(stderr, "tandrel: cannot start: %s\n", problem.c_str());
    if (!windows_are_seen())
        return;
    QMessageBox::critical(nullptr, QStringLiteral("Tandrel"),
                          QStringLiteral("Tandrel cannot start.\n\n") +
                              QString::fromStdString(problem));
}

std::unique_ptr<MainWindow> open_main_window() {
    try {
        // A refused service file is said, and the build's service used: the window still comes.
        const ConfiguredService service = configured_service();
        if (!service.problem.isEmpty())
            std::fprintf(stderr, "tandrel: %s\n", qPrintable(QString(service.problem).replace(QLatin1Char('\n'), QLatin1Char(' '))));
        auto window = std::unique_ptr<MainWindow>(main_window_app(service.endpoint));
        if (!service.problem.isEmpty() && windows_are_seen())
            warn_refused_service_file(window.get(), service.problem);
        return window;
    } catch (const std::exception& e) {
        report_start_failure(e.what());
        return nullptr;
    }
}

} // namespace tandrel
