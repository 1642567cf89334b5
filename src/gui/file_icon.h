#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tandrel {

// The program's picture of that file name (see icon_path), read as the format its name gives.
// QPixmap(path) and QIcon(path) probe the file against every image plugin installed, which
// loads them all, and that was a good part of the time a start took to show its window. A
// missing or broken file gives a null picture, as they do.
QPixmap file_pixmap(const QString& file_name);

// The same as an icon; an empty icon for a missing or broken file.
QIcon file_icon(const QString& file_name);

} // namespace tandrel
