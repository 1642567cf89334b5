#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "crypto/sealed_stream.h"
#include "transfer/http_transfer.h"
#include "transfer/sealed_file.h"

using namespace tandrel;

namespace {

SecretKey key_of(char fill) {
    return *SecretKey::from_stored_form(std::string(SecretKey::SIZE * 2, fill));
}

QByteArray read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void write(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

} // namespace

class TestSealedFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void round_trip_data() {
        QTest::addColumn<int>("size");
        for (int size : {0, 1, int(STREAM_PIECE_SIZE), 3 * 1024 * 1024 + 7})
            QTest::newRow(std::to_string(size).c_str()) << size;
    }
    void round_trip() {
        QFETCH(int, size);
        QTemporaryDir dir;
        QByteArray plain(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            plain[i] = char((unsigned(i) * 7919u) >> 3);
        const QString in = dir.filePath("plain.bin");
        write(in, plain);
        const std::string sealed = dir.filePath("sealed").toStdString();
        seal_file(in.toStdString(), sealed, key_of('a'));
        const QByteArray on_the_way = read(QString::fromStdString(sealed));
        QCOMPARE(quint64(on_the_way.size()), sealed_stream_size(quint64(size)));
        if (size > 64)
            QVERIFY(!on_the_way.contains(plain.mid(size / 2, 32)));
        const std::string opened = open_sealed_file(sealed, dir.filePath("out").toStdString(),
                                                    "../sub/plain.bin", key_of('a'));
        QCOMPARE(QString::fromStdString(opened), dir.filePath("out/plain.bin"));
        QCOMPARE(read(QString::fromStdString(opened)), plain);
    }

    // A file that does not open leaves nothing behind where the received files go on from.
    void damaged_or_foreign_files_leave_nothing() {
        QTemporaryDir dir;
        const QString in = dir.filePath("plain.bin");
        write(in, QByteArray(200000, 'p'));
        const std::string sealed = dir.filePath("sealed").toStdString();
        seal_file(in.toStdString(), sealed, key_of('a'));
        const QByteArray good = read(QString::fromStdString(sealed));
        const std::string out = dir.filePath("out").toStdString();
        QByteArray flipped = good;
        flipped[100000] = char(flipped[100000] ^ 1);
        const struct {
            const char* what;
            QByteArray bytes;
            char key;
        } cases[] = {{"byte changed", flipped, 'a'},
                     {"cut short", good.left(good.size() - 10), 'a'},
                     {"cut at a piece",
                      good.left(qsizetype(STREAM_HEADER_SIZE +
                                          2 * (STREAM_PIECE_SIZE + STREAM_PIECE_OVERHEAD))),
                      'a'},
                     {"other key", good, 'b'}};
        for (const auto& c : cases) {
            write(QString::fromStdString(sealed), c.bytes);
            try {
                open_sealed_file(sealed, out, "plain.bin", key_of(c.key));
                QFAIL(c.what);
            } catch (const TransferError& e) {
                QCOMPARE(QString::fromUtf8(e.what()), QString::fromUtf8(SEALED_FILE_REFUSED));
            }
            QVERIFY2(!QDir(QString::fromStdString(out)).exists(), c.what);
        }
        write(QString::fromStdString(sealed), good);
        for (const char* name : {"", ".", "..", "a/.."})
            QVERIFY_THROWS_EXCEPTION(TransferError,
                                     open_sealed_file(sealed, out, name, key_of('a')));
    }
};

QTEST_GUILESS_MAIN(TestSealedFile)
#include "test_sealed_file.moc"
