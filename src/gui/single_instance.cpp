/*
 * Builds the lock file's path from the temporary folder and the per-user lock name.
 */
#include "gui/single_instance.h"

#include <QDir>
#include <QStandardPaths>

namespace tandrel::single_instance {

QString lock_path() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
        .filePath(lock_name() + QStringLiteral(".lock"));
}

} // namespace tandrel::single_instance
