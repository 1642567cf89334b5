// Draws Tandrel's pictures: PNGs, each a rounded tile in its own colour with a white line glyph,
// so they stay legible from the 24 px button icons up to the device grid. The program's and the
// buttons' pictures are 128 x 128; the device pictures are landscape, 224 x 128, because the
// grid writes "Current Device" across the bottom sixth of this machine's picture in bold type
// of three quarters of that height, and the whole text needs about 1.3 times the picture's
// height in width (more with wider fonts).
// Usage: make_icons OUTPUT_DIR   (tools/make-assets builds and runs it)
#include <cmath>
#include <cstdio>
#include <functional>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRectF>
#include <QSize>
#include <QString>

namespace {

constexpr QSize SQUARE(128, 128);
constexpr QSize DEVICE(224, 128);
const QColor WHITE(255, 255, 255);

struct Tile {
    QColor top;
    QColor bottom;
};

QPen line(qreal width = 7.0, QColor colour = WHITE) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// The shared background: a rounded rectangle a few pixels inside the picture, with a soft
// vertical gradient, a faint top sheen and a slightly darker rim.
void draw_tile(QPainter& p, const Tile& tile, QSize size = SQUARE) {
    const QRectF r(6, 6, size.width() - 12, size.height() - 12);
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, tile.top);
    fill.setColorAt(1, tile.bottom);
    p.setPen(QPen(tile.bottom.darker(115), 2));
    p.setBrush(fill);
    p.drawRoundedRect(r, 26, 26);

    QLinearGradient sheen(r.topLeft(), QPointF(r.left(), r.center().y()));
    sheen.setColorAt(0, QColor(255, 255, 255, 60));
    sheen.setColorAt(1, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(sheen);
    p.drawRoundedRect(r.adjusted(2, 2, -2, -r.height() / 2), 24, 24);
}

// A device picture's tile. Its glyph is drawn on the square pictures' 128 px grid after this:
// centred across, a little smaller and raised, so that it ends above the band.
void device_tile(QPainter& p, const Tile& tile) {
    draw_tile(p, tile, DEVICE);
    const qreal band_top = DEVICE.height() - DEVICE.height() / 6;
    p.translate(DEVICE.width() / 2.0, band_top / 2 + 4);
    p.scale(0.86, 0.86);
    p.translate(-64, -64);
}

// An arrow head at `tip`, pointing along `angle_deg` (0 = right, 90 = down).
void arrow_head(QPainter& p, QPointF tip, qreal angle_deg, qreal size = 14) {
    const qreal a = angle_deg * M_PI / 180.0;
    const qreal spread = 0.6;
    QPainterPath head;
    head.moveTo(tip.x() - size * std::cos(a - spread), tip.y() - size * std::sin(a - spread));
    head.lineTo(tip);
    head.lineTo(tip.x() - size * std::cos(a + spread), tip.y() - size * std::sin(a + spread));
    p.setBrush(Qt::NoBrush);
    p.drawPath(head);
}

// A clipboard: board with a clip on top.
void clipboard(QPainter& p, QRectF board, bool filled, QColor tile_colour) {
    p.setPen(line(6));
    p.setBrush(filled ? QBrush(WHITE) : QBrush(Qt::NoBrush));
    p.drawRoundedRect(board, 7, 7);
    const QRectF clip(board.center().x() - 10, board.top() - 5, 20, 11);
    p.setBrush(filled ? QBrush(tile_colour) : QBrush(WHITE));
    p.setPen(line(4));
    p.drawRoundedRect(clip, 4, 4);
    if (filled) {
        p.setPen(line(5, tile_colour));
        for (int i = 0; i < 3; ++i) {
            const qreal y = board.top() + 18 + i * 10;
            p.drawLine(QPointF(board.left() + 9, y), QPointF(board.right() - (i == 2 ? 17 : 9), y));
        }
    }
}

void draw_tandrel(QPainter& p) {
    const Tile tile{QColor(38, 190, 172), QColor(16, 112, 104)};
    draw_tile(p, tile);
    clipboard(p, QRectF(24, 30, 42, 52), false, tile.bottom);
    clipboard(p, QRectF(62, 48, 42, 52), true, tile.bottom);
    // The two-way exchange between the boards.
    p.setPen(line(5));
    QPainterPath over;
    over.moveTo(50, 24);
    over.quadTo(86, 12, 96, 36);
    p.setBrush(Qt::NoBrush);
    p.drawPath(over);
    arrow_head(p, QPointF(97, 39), 70, 10);
    QPainterPath under;
    under.moveTo(76, 108);
    under.quadTo(40, 116, 30, 92);
    p.drawPath(under);
    arrow_head(p, QPointF(29, 89), 250, 10);
}

// Two rounded links; `apart` pulls them away from each other along the diagonal.
void links(QPainter& p, qreal apart) {
    p.save();
    p.translate(64, 64);
    p.rotate(-45);
    p.setPen(line(9));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(-44 - apart, -14, 50, 28), 14, 14);
    p.drawRoundedRect(QRectF(-6 + apart, -14, 50, 28), 14, 14);
    p.restore();
}

void draw_connect(QPainter& p) {
    draw_tile(p, {QColor(72, 196, 104), QColor(30, 128, 62)});
    links(p, 0);
}

void draw_disconnect(QPainter& p) {
    draw_tile(p, {QColor(232, 96, 84), QColor(160, 44, 38)});
    links(p, 12);
    // Spark marks in the gap.
    p.setPen(line(5));
    p.drawLine(QPointF(50, 50), QPointF(42, 42));
    p.drawLine(QPointF(78, 78), QPointF(86, 86));
    p.drawLine(QPointF(44, 62), QPointF(34, 62));
    p.drawLine(QPointF(84, 66), QPointF(94, 66));
}

void draw_signout(QPainter& p) {
    draw_tile(p, {QColor(100, 130, 220), QColor(52, 80, 160)});
    // Door frame, open on the right.
    p.setPen(line(8));
    p.setBrush(Qt::NoBrush);
    QPainterPath door;
    door.moveTo(64, 30);
    door.lineTo(34, 30);
    door.lineTo(34, 98);
    door.lineTo(64, 98);
    p.drawPath(door);
    // The way out.
    p.drawLine(QPointF(52, 64), QPointF(96, 64));
    arrow_head(p, QPointF(98, 64), 0, 18);
}

// A desktop monitor with a stand; returns the screen's inner area.
QRectF monitor(QPainter& p) {
    p.setPen(line(7));
    p.setBrush(Qt::NoBrush);
    const QRectF screen(24, 26, 80, 56);
    p.drawRoundedRect(screen, 8, 8);
    p.drawLine(QPointF(64, 82), QPointF(64, 94));
    p.drawLine(QPointF(46, 96), QPointF(82, 96));
    return screen.adjusted(8, 8, -8, -8);
}

void draw_linux(QPainter& p) {
    device_tile(p, {QColor(246, 176, 60), QColor(196, 112, 20)});
    const QRectF inner = monitor(p);
    // A shell prompt: ">_".
    p.setPen(line(6));
    QPainterPath chevron;
    chevron.moveTo(inner.left() + 6, inner.top() + 8);
    chevron.lineTo(inner.left() + 20, inner.center().y());
    chevron.lineTo(inner.left() + 6, inner.bottom() - 8);
    p.drawPath(chevron);
    p.drawLine(QPointF(inner.left() + 28, inner.bottom() - 6),
               QPointF(inner.left() + 48, inner.bottom() - 6));
}

void draw_windows(QPainter& p) {
    device_tile(p, {QColor(66, 150, 232), QColor(28, 92, 176)});
    const QRectF inner = monitor(p);
    // An application window: title bar and a body.
    p.setPen(line(4));
    p.setBrush(Qt::NoBrush);
    const QRectF window = inner.adjusted(4, 2, -4, -2);
    p.drawRoundedRect(window, 3, 3);
    p.setBrush(WHITE);
    p.drawRect(QRectF(window.left(), window.top(), window.width(), 8));
}

void draw_macos(QPainter& p) {
    device_tile(p, {QColor(176, 184, 194), QColor(106, 114, 126)});
    // A laptop: screen and a wedge of a base.
    p.setPen(line(7));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(30, 30, 68, 48), 7, 7);
    QPainterPath base;
    base.moveTo(20, 88);
    base.lineTo(108, 88);
    base.lineTo(100, 98);
    base.lineTo(28, 98);
    base.closeSubpath();
    p.setBrush(WHITE);
    p.drawPath(base);
    // A soft glow on the screen.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 110));
    p.drawEllipse(QPointF(64, 54), 10, 10);
}

// A phone outline; returns its rectangle.
QRectF phone(QPainter& p) {
    const QRectF body(40, 18, 48, 92);
    p.setPen(line(7));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(body, 11, 11);
    return body;
}

void draw_android(QPainter& p) {
    device_tile(p, {QColor(132, 200, 72), QColor(74, 138, 32)});
    const QRectF body = phone(p);
    // Speaker slot and three navigation marks.
    p.setPen(line(5));
    p.drawLine(QPointF(body.center().x() - 8, body.top() + 10),
               QPointF(body.center().x() + 8, body.top() + 10));
    p.setPen(Qt::NoPen);
    p.setBrush(WHITE);
    const qreal y = body.bottom() - 12;
    for (int i = -1; i <= 1; ++i)
        p.drawEllipse(QPointF(body.center().x() + i * 12, y), 3, 3);
}

void draw_iphone(QPainter& p) {
    device_tile(p, {QColor(104, 112, 126), QColor(44, 50, 60)});
    const QRectF body = phone(p);
    // A notch on top and a home bar below.
    p.setPen(Qt::NoPen);
    p.setBrush(WHITE);
    p.drawRoundedRect(QRectF(body.center().x() - 12, body.top() + 2, 24, 8), 4, 4);
    p.setPen(line(4));
    p.drawLine(QPointF(body.center().x() - 10, body.bottom() - 9),
               QPointF(body.center().x() + 10, body.bottom() - 9));
}

void draw_other(QPainter& p) {
    device_tile(p, {QColor(150, 152, 178), QColor(92, 94, 122)});
    // A generic box of a device with three status dots.
    p.setPen(line(7));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(26, 38, 76, 52), 10, 10);
    p.setPen(Qt::NoPen);
    p.setBrush(WHITE);
    for (int i = -1; i <= 1; ++i)
        p.drawEllipse(QPointF(64 + i * 18, 64), 6, 6);
}

void draw_wormhole(QPainter& p) {
    draw_tile(p, {QColor(146, 90, 226), QColor(72, 32, 150)});
    // A spiral winding into the middle.
    QPainterPath spiral;
    const QPointF c(64, 64);
    const int steps = 240;
    for (int i = 0; i <= steps; ++i) {
        const qreal t = qreal(i) / steps;
        const qreal angle = t * 3.0 * 2 * M_PI;
        const qreal radius = 44 * (1.0 - t) + 4;
        const QPointF pt(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
        if (i == 0)
            spiral.moveTo(pt);
        else
            spiral.lineTo(pt);
    }
    p.setPen(line(6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(spiral);
    p.setPen(Qt::NoPen);
    p.setBrush(WHITE);
    p.drawEllipse(c, 6, 6);
}

bool write_icon(const QDir& dir, const QString& name, QSize size,
                const std::function<void(QPainter&)>& draw) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    p.end();
    const QString path = dir.filePath(name);
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_icons OUTPUT_DIR\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.exists()) {
        std::fprintf(stderr, "make_icons: %s is not a folder\n", argv[1]);
        return 2;
    }
    const struct {
        const char* name;
        QSize size;
        std::function<void(QPainter&)> draw;
    } icons[] = {
        {"tandrel.png", SQUARE, draw_tandrel},       {"connect.png", SQUARE, draw_connect},
        {"disconnect.png", SQUARE, draw_disconnect}, {"signout.png", SQUARE, draw_signout},
        {"wormhole.png", SQUARE, draw_wormhole},     {"linux.png", DEVICE, draw_linux},
        {"macos.png", DEVICE, draw_macos},           {"windows.png", DEVICE, draw_windows},
        {"android.png", DEVICE, draw_android},       {"iphone.png", DEVICE, draw_iphone},
        {"other.png", DEVICE, draw_other},
    };
    bool ok = true;
    for (const auto& icon : icons)
        ok = write_icon(dir, QString::fromLatin1(icon.name), icon.size, icon.draw) && ok;
    return ok ? 0 : 1;
}
