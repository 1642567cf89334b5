/*
 * Supplies the service settings fixed at build time and works out where the configuration,
 * pictures and sound lie. The picture and sound paths share one folder search, which looks for the
 * wanted subfolder and not just for the data folder.
 */
#include "core/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "tandrel/build_settings.h"

namespace tandrel {

std::string api_base_url() {
    std::string url = build::API_BASE_URL;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string ca_bundle() { return build::CA_BUNDLE; }

QString config_dir() { return QDir::home().filePath(QStringLiteral(".clipboard_sync")); }

QString config_file() { return QDir(config_dir()).filePath(QStringLiteral("config.json")); }

namespace {
// The data folder is either beside the binary (build tree) or ../share/tandrel (installed).
QString data_dir_containing(const QString& entry) {
    // applicationDirPath needs an application object; before one exists the current folder stands
    // in.
    QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                : QDir::currentPath();
    QDir beside(base);
    if (beside.exists(entry))
        return beside.absolutePath();
    // A binary in /usr/bin leads to /usr/share/tandrel.
    QDir installed(base + QStringLiteral("/../share/tandrel"));
    if (installed.exists(entry))
        return installed.absolutePath();
    // With neither folder present a path is still returned, so callers can receive the name of a
    // file that does not exist.
    return beside.absolutePath();
}
} // namespace

QString icon_dir() { return data_dir_containing(QStringLiteral("icons")) + QStringLiteral("/icons"); }

QString icon_path(const QString& file_name) { return icon_dir() + QLatin1Char('/') + file_name; }

QString sound_path() {
    return data_dir_containing(QStringLiteral("sounds")) +
           QStringLiteral("/sounds/notification-sound.mp3");
}

} // namespace tandrel
