#include "sync/clipboard_access.h"

#include <QGuiApplication>

#include <memory>

#include "sync/sync_log.h"
#include "sync/wayland_clipboard.h"

namespace tandrel {

namespace {

bool chosen = false;

// Lives until the process ends: the selection it serves is this program's clipboard text.
std::unique_ptr<WaylandClipboard>& data_control() {
    static std::unique_ptr<WaylandClipboard> client;
    return client;
}

bool on_wayland_platform() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace

void choose_clipboard_access() {
    if (chosen)
        return;
    chosen = true;
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return; // X or no desktop: Qt's own choice of platform stands
    // Whatever platform Qt runs on, data-control serves the clipboard best where it is offered:
    // an Xwayland window is denied the clipboard while unfocused on sway and KWin.
    data_control() = WaylandClipboard::connect();
    if (data_control())
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) {
        qCDebug(lcSync) << "no data-control on this Wayland desktop: Qt runs on Xwayland";
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
}

WaylandClipboard* wayland_clipboard() {
    return data_control().get();
}

ClipboardAccess clipboard_access() {
    if (wayland_clipboard())
        return ClipboardAccess::DataControl;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return ClipboardAccess::X;
    return ClipboardAccess::QtOnly;
}

QString clipboard_access_notice() {
    if (clipboard_access() != ClipboardAccess::QtOnly || !on_wayland_platform())
        return {};
    return QStringLiteral(
        "Clipboard sync works only while this window is focused on this desktop.");
}

} // namespace tandrel
