/*
 * Loads pictures from the icon folder, letting the file name's suffix alone pick the decoder; the
 * icon function wraps the pixmap one.
 */
#include "gui/file_icon.h"

#include <QFileInfo>
#include <QImageReader>

#include "core/settings.h"

namespace tandrel {

QPixmap file_pixmap(const QString& file_name) {
    const QString path = icon_path(file_name);
    QImageReader reader(path, QFileInfo(path).suffix().toLatin1());
    // Without this, the reader could still probe other formats.
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

QIcon file_icon(const QString& file_name) {
    const QPixmap picture = file_pixmap(file_name);
    return picture.isNull() ? QIcon() : QIcon(picture);
}

} // namespace tandrel
