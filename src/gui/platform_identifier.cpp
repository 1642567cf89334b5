/*
 * Names the running system by a choice made at compile time, and folds such names by prefix into
 * four groups.
 */
#include "gui/platform_identifier.h"

#include <QSysInfo>
#include <QtGlobal>

namespace tandrel {

QString platform_identifier() {
#if defined(Q_OS_CYGWIN)
    return QStringLiteral("cygwin");
#elif defined(Q_OS_WIN)
    return QStringLiteral("win32");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("darwin");
#elif defined(Q_OS_ANDROID)
    // Qt defines Q_OS_LINUX on Android too, so this test must stay ahead of the Linux one.
    return QStringLiteral("android");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#else
    return QSysInfo::kernelType().toLower();
#endif
}

QString normalised_platform(const QString& identifier) {
    const auto starts = [&](const char* prefix) {
        return identifier.startsWith(QLatin1String(prefix));
    };
    if (starts("win") || starts("cygwin") || starts("msys"))
        return QStringLiteral("win32");
    if (starts("darwin") || starts("os2emx"))
        return QStringLiteral("darwin");
    if (starts("linux"))
        return QStringLiteral("linux");
    // The prefix match is case-sensitive; "android" and "freebsd" both end here.
    return QStringLiteral("other");
}

} // namespace tandrel
