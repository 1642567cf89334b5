#pragma once

#include <QPixmap>
#include <QString>

// The pictures of the device grid: one per operating system, and the "Current Device" band
// that marks this machine's own entry.
namespace tandrel {

// Picture file in the icon folder for a lower-cased operating-system text. Systems outside the
// table get "device.png", which the icon set does not hold, so such a device shows by its text.
QString device_icon_file(const QString& operating_system_lower);

// Draws the dark "Current Device" band across the bottom sixth of the picture, in place.
// A null picture is left alone.
void draw_current_device_band(QPixmap& picture);

// The entry picture for a device: the icon table's picture, banded when `current` is set.
// Null when the table names no existing picture.
QPixmap device_picture(const QString& operating_system, bool current);

} // namespace tandrel
