#include "e2e/screen.h"

#include <QDir>
#include <QHash>
#include <QProcess>
#include <QStringList>
#include <QTest>

namespace tandrel::e2e {

namespace {

int luminance(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

// Share of the pixels in the rectangle for which the test holds.
template <typename Test> double share(const QImage& image, const QRect& r, Test test) {
    const QRect area = r.intersected(image.rect());
    if (area.isEmpty())
        return 0;
    int hits = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            hits += test(image.pixel(x, y)) ? 1 : 0;
    return double(hits) / double(area.width() * area.height());
}

} // namespace

QString DeviceGrid::describe_banded() const {
    QStringList parts;
    for (int i : banded)
        parts.append(QString::number(i));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

DeviceGrid read_device_grid(Desktop& d, const Layout& layout, int cells) {
    const XWindow w = d.main_window();
    if (!w)
        return {};
    return read_device_grid(d.x().grab(w), layout, cells);
}

DeviceGrid read_device_grid(const QImage& window, const Layout& layout, int cells) {
    DeviceGrid grid;
    for (int i = 0; i < cells; ++i) {
        const QRect picture = layout.picture(i);
        if (picture.isEmpty())
            break;
        // An entry draws its picture over the list's white ground.
        const double drawn =
            share(window, picture, [](QRgb c) { return luminance(c) < 235; });
        if (drawn < 0.15)
            continue;
        ++grid.entries;
        // The band: black at alpha 160 over the bottom sixth, with white letters on it (about
        // half its pixels stay dark; a picture without it has next to none there).
        const int h = picture.height() / 6;
        const QRect band(picture.left(), picture.bottom() - h + 1, picture.width(), h);
        const double dark = share(window, band, [](QRgb c) { return luminance(c) < 100; });
        if (dark > 0.3)
            grid.banded.append(i);
    }
    return grid;
}

QList<int> read_row_text_ends(const QImage& window, const QList<QRect>& rows) {
    QList<int> ends;
    for (const QRect& r : rows) {
        const QRect area = r.intersected(window.rect());
        // The row's ground is its most common colour (white, or the selection's); letters are
        // what stands out from it.
        QHash<QRgb, int> counts;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                ++counts[window.pixel(x, y)];
        QRgb ground = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most) {
                most = it.value();
                ground = it.key();
            }
        int end = -1;
        int ink = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (qAbs(luminance(window.pixel(x, y)) - luminance(ground)) > 80) {
                    ++ink;
                    end = qMax(end, x);
                }
        // A few stray pixels are no text; the shortest ID has dozens.
        ends.append(ink >= 10 ? end : -1);
    }
    return ends;
}

QString open_menu(Desktop& d, QPoint at, int button, const QString& what) {
    const XWindow window = d.main_window();
    const int windows_before = int(d.x().top_levels().size());
    if (!d.click(window, at, button))
        return QStringLiteral("the click on %1 failed").arg(what);
    const bool opened = wait_until(
        [&] {
            int viewable = 0;
            for (const auto& w : d.x().top_levels())
                viewable += w.viewable ? 1 : 0;
            return viewable >= 2 || int(d.x().top_levels().size()) > windows_before;
        },
        10000);
    if (!opened)
        return QStringLiteral("no menu opened on %1").arg(what);
    // The menu takes keys only once it has grabbed the keyboard, a moment after it maps.
    QTest::qWait(300);
    return {};
}

QString open_device_menu(Desktop& d, const Layout& layout, int index) {
    return open_menu(d, layout.picture(index).center(), 3,
                     QStringLiteral("device entry %1").arg(index));
}

QString drag_onto_device(Desktop& d, const Layout& layout, ProcessGroup& processes,
                         const QStringList& paths, int index, QProcess** source) {
    const auto windows = d.x().viewable_named(WINDOW_TITLE);
    if (windows.isEmpty())
        return QStringLiteral("tandrel's window is not shown");
    const QRect main = windows.first().geometry;
    // The source sits beside the window (or below it), never over the entry.
    const QPoint at = main.right() + 180 < 1024 ? QPoint(main.right() + 40, main.top() + 40)
                                                : QPoint(main.left() + 40, main.bottom() + 20);
    QString error;
    *source = processes.start(
        QStringLiteral(E2E_DRAG_SOURCE_BIN),
        QStringList{QStringLiteral("--at"), QStringLiteral("%1,%2").arg(at.x()).arg(at.y())} +
            paths,
        d.env(), QDir(d.log_dir()).filePath(QStringLiteral("drag_source.log")), &error,
        ProcessGroup::Output::StdoutPipe);
    if (!*source)
        return error;
    const XWindow from = d.wait_window(QStringLiteral("Drag Source"), 20000);
    if (!from)
        return QStringLiteral("the drag source shows no window");
    const QPoint target = layout.picture(index).center();
    // Moves in steps with pauses: the target answers each position before the release, and
    // only a position it accepted turns the release into a drop.
    const ToolResult r = run_tool(QStringLiteral("xdotool"),
                                  {QStringLiteral("mousemove"),
                                   QStringLiteral("--sync"),
                                   QStringLiteral("--window"),
                                   QString::number(from),
                                   QStringLiteral("60"),
                                   QStringLiteral("60"),
                                   QStringLiteral("mousedown"),
                                   QStringLiteral("1"),
                                   QStringLiteral("sleep"),
                                   QStringLiteral("0.4"),
                                   QStringLiteral("mousemove"),
                                   QStringLiteral("--window"),
                                   QString::number(windows.first().id),
                                   QString::number(target.x() - 12),
                                   QString::number(target.y() - 8),
                                   QStringLiteral("sleep"),
                                   QStringLiteral("0.3"),
                                   QStringLiteral("mousemove"),
                                   QStringLiteral("--window"),
                                   QString::number(windows.first().id),
                                   QString::number(target.x()),
                                   QString::number(target.y()),
                                   QStringLiteral("sleep"),
                                   QStringLiteral("0.5"),
                                   QStringLiteral("mouseup"),
                                   QStringLiteral("1")},
                                  d.env());
    if (!r.ok())
        return QStringLiteral("xdotool could not drag: ") + r.describe();
    return {};
}

} // namespace tandrel::e2e
