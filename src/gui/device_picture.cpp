/*
 * Picks a device's picture from its operating system's name and, for the current device, paints a
 * labelled band across the bottom.
 */
#include "gui/device_picture.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QPainter>
#include <QRect>

#include "core/settings.h"
#include "gui/file_icon.h"

namespace tandrel {

namespace {

// Operating-system text (lower case) as the service reports it → picture file.
const QHash<QString, QString>& icon_map() {
    static const QHash<QString, QString> map{
        {QStringLiteral("linux"), QStringLiteral("linux.png")},
        {QStringLiteral("linux2"), QStringLiteral("linux.png")},
        {QStringLiteral("darwin"), QStringLiteral("macos.png")},
        {QStringLiteral("os2emx"), QStringLiteral("macos.png")},
        {QStringLiteral("win32"), QStringLiteral("windows.png")},
        {QStringLiteral("cygwin"), QStringLiteral("windows.png")},
        {QStringLiteral("msys"), QStringLiteral("windows.png")},
        {QStringLiteral("android"), QStringLiteral("android.png")},
        {QStringLiteral("ios"), QStringLiteral("iphone.png")},
        {QStringLiteral("other"), QStringLiteral("other.png")},
    };
    return map;
}

} // namespace

// A name outside the table, including an empty one, gets device.png.
QString device_icon_file(const QString& operating_system_lower) {
    return icon_map().value(operating_system_lower, QStringLiteral("device.png"));
}

void draw_current_device_band(QPixmap& picture) {
    if (picture.isNull())
        return;
    // A picture 96 pixels high gets a 16-pixel band starting at row 80, with text of 12 points.
    const int h = picture.height() / 6;
    if (h <= 0)
        return; // a picture under six pixels high has no room for a band
    const QRect band(0, picture.height() - h, picture.width(), h);

    QPainter painter(&picture);
    painter.fillRect(band, QColor(0, 0, 0, 160));
    const int point_size = (h * 3) / 4;
    // Integer division gives 0 for a one-pixel band, as on pictures 6 to 11 pixels high, and a
    // font's point size must be above zero.
    if (point_size <= 0)
        return; // too small for legible text; the band alone marks the entry
    QFont font;
    font.setBold(true);
    font.setPointSize(point_size);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(band, Qt::AlignCenter, QStringLiteral("Current Device"));
}

QPixmap device_picture(const QString& operating_system, bool current) {
    QPixmap picture = file_pixmap(device_icon_file(operating_system.toLower()));
    // QPixmap shares its pixels until one copy is painted on, so the band appears in this copy
    // alone and other holders of the same picture keep it plain.
    if (current)
        draw_current_device_band(picture);
    return picture;
}

} // namespace tandrel
