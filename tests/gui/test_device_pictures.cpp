// The pictures of the device grid and the operating-system identifiers sent at registration.
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QtTest>

#include "core/settings.h"
#include "gui/device_picture.h"
#include "gui/platform_identifier.h"

using namespace tandrel;

namespace {

// Bounding box of the near-white pixels inside `area`.
QRect bright_box(const QImage& image, const QRect& area) {
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200)
                box |= QRect(x, y, 1, 1);
        }
    return box;
}

// One channel of `base` under black at alpha 160.
int under_band(int base) {
    return base * (255 - 160) / 255;
}

} // namespace

class TestDevicePictures : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void platform_identifier_of_this_build() {
#if defined(Q_OS_LINUX) && !defined(Q_OS_ANDROID)
        QCOMPARE(platform_identifier(), QStringLiteral("linux"));
#else
        QSKIP("the build targets another system");
#endif
    }

    void normalisation_data() {
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("sent");
        QTest::newRow("win32") << "win32"
                               << "win32";
        QTest::newRow("cygwin") << "cygwin"
                                << "win32";
        QTest::newRow("msys") << "msys"
                              << "win32";
        QTest::newRow("darwin") << "darwin"
                                << "darwin";
        QTest::newRow("os2emx") << "os2emx"
                                << "darwin";
        QTest::newRow("linux") << "linux"
                               << "linux";
        QTest::newRow("linux2") << "linux2"
                                << "linux";
        QTest::newRow("freebsd13") << "freebsd13"
                                   << "other";
        QTest::newRow("android") << "android"
                                 << "other";
        QTest::newRow("empty") << ""
                               << "other";
        // Prefixes are matched in the case the system reports; nothing is lower-cased here.
        QTest::newRow("Linux") << "Linux"
                               << "other";
        QTest::newRow("windows") << "windows"
                                 << "win32";
    }
    void normalisation() {
        QFETCH(QString, identifier);
        QFETCH(QString, sent);
        QCOMPARE(normalised_platform(identifier), sent);
    }

    void icon_table_data() {
        QTest::addColumn<QString>("os");
        QTest::addColumn<QString>("file");
        for (const char* os : {"linux", "linux2"})
            QTest::newRow(os) << os << "linux.png";
        for (const char* os : {"darwin", "os2emx"})
            QTest::newRow(os) << os << "macos.png";
        for (const char* os : {"win32", "cygwin", "msys"})
            QTest::newRow(os) << os << "windows.png";
        QTest::newRow("android") << "android"
                                 << "android.png";
        QTest::newRow("ios") << "ios"
                             << "iphone.png";
        QTest::newRow("other") << "other"
                               << "other.png";
        QTest::newRow("unknown") << "plan9"
                                 << "device.png";
        QTest::newRow("not lower-cased") << "Linux"
                                         << "device.png";
    }
    void icon_table() {
        QFETCH(QString, os);
        QFETCH(QString, file);
        QCOMPARE(device_icon_file(os), file);
    }

    void band_is_drawn_over_the_bottom_sixth() {
        // Wide enough for the whole text, so its centring can be measured.
        QPixmap picture(600, 125);
        const QColor base(200, 100, 50);
        picture.fill(base);
        draw_current_device_band(picture);
        const QImage image = picture.toImage();

        const int h = 125 / 6; // 20
        const int top = 125 - h;
        // Above the band nothing changed.
        for (int x : {0, 300, 599})
            QCOMPARE(image.pixelColor(x, top - 1), base);
        // The band's left and right ends carry no text: the picture under black at alpha 160.
        for (int y : {top, top + h / 2, 124})
            for (int x : {0, 599}) {
                const QColor c = image.pixelColor(x, y);
                QVERIFY2(
                    qAbs(c.red() - under_band(base.red())) <= 2 &&
                        qAbs(c.green() - under_band(base.green())) <= 2 &&
                        qAbs(c.blue() - under_band(base.blue())) <= 2,
                    qPrintable(QStringLiteral("pixel %1,%2 is %3").arg(x).arg(y).arg(c.name())));
            }
        // White text, inside the band only, centred in it.
        QVERIFY(bright_box(image, QRect(0, 0, 600, top)).isNull());
        const QRect text = bright_box(image, QRect(0, top, 600, h));
        QVERIFY(!text.isNull());
        QVERIFY2(qAbs(text.center().x() - 300) <= 4,
                 qPrintable(QString::number(text.center().x())));
        QVERIFY2(qAbs(text.center().y() - (top + h / 2)) <= 4,
                 qPrintable(QString::number(text.center().y())));
        // Bold text at (h * 3) / 4 = 15 points spans well over a third of the band's height
        // and far more than a 12-point-sized sliver of the width.
        QVERIFY2(text.height() >= h / 3, qPrintable(QString::number(text.height())));
        QVERIFY2(text.width() > 100, qPrintable(QString::number(text.width())));
    }

    void band_text_size_follows_the_picture() {
        // Same text, twice the band: the lettering grows with it.
        QPixmap small(800, 60), large(800, 120);
        small.fill(Qt::black);
        large.fill(Qt::black);
        draw_current_device_band(small);
        draw_current_device_band(large);
        const QRect a = bright_box(small.toImage(), QRect(0, 50, 800, 10));
        const QRect b = bright_box(large.toImage(), QRect(0, 100, 800, 20));
        QVERIFY(!a.isNull() && !b.isNull());
        QVERIFY2(b.width() > a.width() * 3 / 2,
                 qPrintable(QStringLiteral("%1 vs %2").arg(a.width()).arg(b.width())));
    }

    void tiny_and_null_pictures_are_left_alone() {
        QPixmap null_picture;
        draw_current_device_band(null_picture);
        QVERIFY(null_picture.isNull());

        QPixmap tiny(10, 5);
        tiny.fill(Qt::white);
        draw_current_device_band(tiny);
        const QImage image = tiny.toImage();
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 10; ++x)
                QCOMPARE(image.pixelColor(x, y), QColor(Qt::white));
    }

    // This machine's entry carries "Current Device" in bold type three quarters of the band's
    // height: every device picture is wide enough for the whole text, which stays clear of the
    // picture's left and right edges (a square picture clips it to "urrent Devic").
    void band_text_fits_on_every_device_picture_data() {
        QTest::addColumn<QString>("os");
        for (const char* os : {"linux", "darwin", "win32", "android", "ios", "other"})
            QTest::newRow(os) << os;
    }
    void band_text_fits_on_every_device_picture() {
        QFETCH(QString, os);
        const QPixmap plain = device_picture(os, false);
        QVERIFY2(!plain.isNull(), "no picture in the icon folder");
        const QPixmap banded = device_picture(os, true);
        const int w = banded.width();
        const int h = banded.height() / 6;
        const int top = banded.height() - h;
        QFont font;
        font.setBold(true);
        font.setPointSize((h * 3) / 4);
        const int advance =
            QFontMetrics(font, &banded).horizontalAdvance(QStringLiteral("Current Device"));
        // Above the band the picture is its own; in the band only the letters are near white
        // (the picture's white glyph lies under the dark band there).
        const QImage image = banded.toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.copy(0, 0, w, top),
                 plain.toImage().convertToFormat(QImage::Format_ARGB32).copy(0, 0, w, top));
        const QRect text = bright_box(image, QRect(0, top, w, h));
        const QString where = QStringLiteral("letters at x %1..%2 of %3, text %4 px wide")
                                  .arg(text.left())
                                  .arg(text.right())
                                  .arg(w)
                                  .arg(advance);
        QVERIFY2(!text.isNull(), "no letters in the band");
        QVERIFY2(text.left() > 0 && text.right() < w - 1, qPrintable(where));
        // Whole: the ink spans the text's width but for the first and last letters' bearings.
        QVERIFY2(text.width() >= advance * 9 / 10 && text.width() <= advance + 2,
                 qPrintable(where));
        QVERIFY2(qAbs(text.center().x() - w / 2) <= 4, qPrintable(where));
    }

    void unknown_system_has_no_picture_and_no_band() {
        QVERIFY(!QFile::exists(icon_path(QStringLiteral("device.png"))));
        QVERIFY(device_picture(QStringLiteral("plan9"), true).isNull());
        QVERIFY(device_picture(QStringLiteral("plan9"), false).isNull());
    }
};

QTEST_MAIN(TestDevicePictures)
#include "test_device_pictures.moc"
