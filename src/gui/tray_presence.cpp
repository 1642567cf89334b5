#include "gui/tray_presence.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QSystemTrayIcon>
#include <QVariant>

namespace tandrel {

namespace {

const QString WATCHER = QStringLiteral("org.kde.StatusNotifierWatcher");

bool watcher_registered() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    return bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(WATCHER);
}

} // namespace

TrayPresence::TrayPresence() {
    // Qt puts the icon on a StatusNotifier host when one is registered at start, else on an
    // X tray; this is the same question.
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !watcher_registered())
        return;
    QDBusInterface watcher(WATCHER, QStringLiteral("/StatusNotifierWatcher"), WATCHER,
                           QDBusConnection::sessionBus());
    by_status_notifier_ =
        watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

bool TrayPresence::shown() const {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    return !by_status_notifier_ || watcher_registered();
}

} // namespace tandrel
