/*
 * Checks base64_decode on small fixed texts, on malformed ones and against Qt's own encoder. The
 * decoder returns an optional: accepted rows must hold exactly the expected bytes, rejected rows
 * must hold no value. Qt fills a table from each _data slot and then runs the slot of the same
 * name once per row.
 */
#include <QTest>

#include "core/base64.h"

using tandrel::base64_decode;

class TestBase64 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodes_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("two pads") << QByteArray("YQ==") << QByteArray("a");
        QTest::newRow("one pad") << QByteArray("YWI=") << QByteArray("ab");
        QTest::newRow("no pad") << QByteArray("YWJj") << QByteArray("abc");
        QTest::newRow("line breaks and spaces skipped")
            << QByteArray("YW\r\nJj\n ZG Vm\tZw==\n") << QByteArray("abcdefg");
        // Only the standard alphabet counts, so '-' and '_' are dropped like the '*' and the dot,
        // which leaves YWJj.
        QTest::newRow("other characters skipped") << QByteArray("Y*W-J_j.") << QByteArray("abc");
        // The digits 62, 63, 62, 63 pack into the bytes fb ff bf, so both symbols are checked at
        // high and low positions.
        QTest::newRow("plus and slash") << QByteArray("+/+/") << QByteArray("\xfb\xff\xbf");
        QTest::newRow("only noise") << QByteArray(" \n\t") << QByteArray();
    }
    void decodes() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        const auto out = base64_decode(text.toStdString());
        QVERIFY(out.has_value());
        QCOMPARE(QByteArray::fromStdString(*out), expected);
    }

    void rejects_data() {
        QTest::addColumn<QByteArray>("text");
        // The fifth character carries six bits, too few for a byte, and must not be dropped
        // silently.
        QTest::newRow("lone character") << QByteArray("YWJjZ");
        QTest::newRow("missing padding") << QByteArray("YQ");
        QTest::newRow("short padding") << QByteArray("YQ=");
        QTest::newRow("too much padding") << QByteArray("YQ===");
        QTest::newRow("padding only") << QByteArray("====");
        QTest::newRow("pad after full group") << QByteArray("YWJj=");
        QTest::newRow("data after padding") << QByteArray("YQ==YQ==");
        QTest::newRow("padding inside") << QByteArray("Y=Q=");
        // A URL-safe blob loses its '-' and '_' and no longer adds up.
        QTest::newRow("url-safe alphabet") << QByteArray("-_8=");
    }
    void rejects() {
        QFETCH(QByteArray, text);
        QVERIFY(!base64_decode(text.toStdString()).has_value());
    }

    // Every byte value, across all three group remainders, matches Qt's own encoder.
    void round_trips_all_bytes() {
        QByteArray bytes;
        for (int i = 0; i < 256; ++i)
            bytes += static_cast<char>(i);
        // Lengths 256, 255 and 254 leave remainders 1, 0 and 2, so the encoded text ends in two,
        // no and one pad.
        for (int cut = 0; cut < 3; ++cut) {
            const QByteArray part = bytes.left(bytes.size() - cut);
            // Breaks go in at 64, 129, 194 and so on: the step of 65 counts the newline just
            // inserted.
            QByteArray text = part.toBase64();
            // PEM-style lines of 64 characters.
            for (qsizetype at = 64; at < text.size(); at += 65)
                text.insert(at, '\n');
            const auto out = base64_decode(text.toStdString());
            QVERIFY(out.has_value());
            QCOMPARE(QByteArray::fromStdString(*out), part);
        }
    }
};

QTEST_GUILESS_MAIN(TestBase64)
#include "test_base64.moc"
