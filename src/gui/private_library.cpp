#include "gui/private_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <dlfcn.h>

#include "gui/logging.h"
#include "tandrel/build_settings.h"

namespace tandrel {

void* open_private_library(const char* file_name) {
    // The running executable's folder, also before a QCoreApplication exists.
    const QString base = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    const QString name = QString::fromLatin1(file_name);
    for (const QString& path :
         {QDir(base).filePath(name),
          QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(build::PRIVATE_LIB_DIR) +
                          QLatin1Char('/') + name)}) {
        if (!QFileInfo::exists(path))
            continue;
        void* library = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = dlerror();
            qCWarning(lcGui, "cannot load %s: %s", qPrintable(path), why ? why : "unknown error");
        }
        return library;
    }
    qCWarning(lcGui, "%s is not installed", file_name);
    return nullptr;
}

} // namespace tandrel
