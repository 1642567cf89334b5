#pragma once

// Whether the tray icon can be seen, so that closing the window never hides it where nothing
// can bring it back. An X tray (XEmbed) is followed by Qt itself, which also shows the icon
// again when a tray appears later. A StatusNotifier host (KDE Plasma, sway's bar, GNOME's
// AppIndicator extension) Qt asks about once, when the icon starts; its going away is
// followed here, on the session bus.
namespace tandrel {

class TrayPresence {
public:
    // Made with the tray icon; GUI thread only.
    TrayPresence();

    // True while a tray shows the icon, as far as the desktop tells.
    bool shown() const;

private:
    bool by_status_notifier_ = false;
};

} // namespace tandrel
