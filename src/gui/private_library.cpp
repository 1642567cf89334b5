#include "gui/private_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "tandrel/build_settings.h"

namespace tandrel {

RunTimeLibrary open_private_library(const char* file_name) {
    // The running executable's folder, also before a QCoreApplication exists.
    const QString base = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    const QString name = QString::fromLatin1(file_name);
    const QString beside = QDir(base).filePath(name);
    const QString installed = QDir::cleanPath(
        base + QLatin1Char('/') + QLatin1String(build::PRIVATE_LIB_DIR) + QLatin1Char('/') + name);
    // Where neither exists, loading the installed place says so in the problem.
    const QString path = QFileInfo::exists(beside) ? beside : installed;
    return RunTimeLibrary(QFile::encodeName(path).constData());
}

} // namespace tandrel
