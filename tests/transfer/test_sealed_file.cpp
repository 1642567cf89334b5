/*
 * Checks that files sealed for transfer survive interruption and that damaged ones are refused.
 * Uploads are read through SealedUpload at chosen offsets and compared with one whole read, then
 * opened again with SealedDownload. Downloads start from a body made by StreamSealer, stop at a
 * chosen cut, and go on through resume with the same opener. The expected offsets follow from one
 * layout: a header, then sealed pieces, of which the last may be shorter.
 */
#include <QTemporaryFile>
#include <QTest>

#include <unistd.h>

#include "crypto/sealed_stream.h"
#include "transfer/http_transfer.h"
#include "transfer/sealed_file.h"

using namespace tandrel;

namespace {

constexpr qint64 H = STREAM_HEADER_SIZE;
constexpr qint64 PIECE = STREAM_PIECE_SIZE;
// Piece n, counted from 0, starts at H + n * SEALED_PIECE in the sealed body and at n * PIECE in
// the plain file.
constexpr qint64 SEALED_PIECE = STREAM_PIECE_SIZE + STREAM_PIECE_OVERHEAD;

// The stored form takes two characters per key byte. The result is dereferenced directly, so
// `fill` must be a character that form accepts; the tests use 'a' to 'd'.
SecretKey key_of(char fill) {
    return *SecretKey::from_stored_form(std::string(SecretKey::SIZE * 2, fill));
}

// Each byte depends only on its index, so equal sizes give equal contents: 0, then 7919 >> 3 =
// 989, which keeps its low byte 0xDD.
std::string pattern(qint64 size) {
    std::string bytes(std::size_t(size), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((unsigned(i) * 7919u) >> 3);
    return bytes;
}

// Everything the source gives from `offset` on, in reads of an odd size.
std::string read_from(UploadSource& source, qint64 offset) {
    source.seek(offset);
    std::string out;
    char buffer[70001];
    while (const std::size_t n = source.read(buffer, sizeof buffer))
        out.append(buffer, n);
    return out;
}

// A plain file the test writes, open for reading and writing.
struct TempFile {
    QTemporaryFile file;
    // Stays -1 if the file could not be opened, which the tests check. The descriptor belongs to
    // `file`, which closes it.
    int fd = -1;
    explicit TempFile(const std::string& bytes = {}) {
        if (file.open()) {
            file.write(bytes.data(), qint64(bytes.size()));
            // The code under test reads through the descriptor, past QFile's buffer, so the bytes
            // must have left that buffer first.
            file.flush();
            fd = file.handle();
        }
    }
    std::string bytes() {
        file.seek(0);
        return file.readAll().toStdString();
    }
};

} // namespace

// Qt Test runs each slot as a test; a slot ending in _data fills the table for its namesake, which
// then runs once per row.
class TestSealedFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An upload that goes on at the relay's offset sends what the first attempt would have
    // sent from there: the same header, the pieces before sealed again without being sent, a
    // piece the offset falls inside sent from that point.
    void upload_goes_on_at_any_offset_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("offset");
        const qint64 size = 3 * PIECE + 100;
        const qint64 sealed = qint64(sealed_stream_size(quint64(size)));
        QTest::newRow("start") << size << 0ll;
        QTest::newRow("inside the header") << size << 5ll;
        QTest::newRow("after the header") << size << H;
        QTest::newRow("on a piece boundary") << size << H + 2 * SEALED_PIECE;
        QTest::newRow("inside a piece") << size << H + SEALED_PIECE + 1000;
        QTest::newRow("inside the last piece") << size << sealed - 20;
        QTest::newRow("at the end") << size << sealed;
        // The size is an exact multiple of PIECE, so the second piece is full and also final; the
        // offset lies 7 bytes into it.
        QTest::newRow("whole pieces, the last one") << 2 * PIECE << H + SEALED_PIECE + 7;
        // An empty file still seals to a header and one piece that carries no plain bytes.
        QTest::newRow("empty file, its only piece") << 0ll << H + 3;
    }
    void upload_goes_on_at_any_offset() {
        QFETCH(qint64, size);
        QFETCH(qint64, offset);
        const std::string plain = pattern(size);
        TempFile file(plain);
        QVERIFY(file.fd >= 0);
        SealedUpload source(file.fd, size, key_of('a'), "plain.bin");
        QCOMPARE(quint64(source.size()), sealed_stream_size(quint64(size)));
        const std::string whole = read_from(source, 0);
        QCOMPARE(qint64(whole.size()), source.size());
        // The empty file must skip this check: its substr is empty, and find reports an empty
        // string at position 0.
        if (size > 64)
            QVERIFY(whole.find(plain.substr(std::size_t(size / 2), 32)) == std::string::npos);

        QCOMPARE(read_from(source, offset), whole.substr(std::size_t(offset)));
        QCOMPARE(read_from(source, 0), whole); // every attempt, the same stream

        SealedDownload opener(key_of('a'));
        std::string opened = opener.take(whole);
        opened += opener.finish();
        QCOMPARE(opened, plain);
    }

    void upload_of_a_file_that_shrank_fails() {
        TempFile file(pattern(2 * PIECE));
        // The source is told the full size before the file is cut, so the second piece finds 5
        // bytes where PIECE were promised.
        SealedUpload source(file.fd, 2 * PIECE, key_of('a'), "plain.bin");
        QVERIFY(::ftruncate(file.fd, PIECE + 5) == 0);
        QVERIFY_THROWS_EXCEPTION(TransferError, read_from(source, 0));
    }

    // A download cut at any point goes on from the last whole piece written: the file is cut
    // back to it, the range asks for the body from there, and the state rebuilt from the file's
    // plain bytes opens the rest.
    void download_goes_on_after_a_cut_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("cut");
        QTest::addColumn<qint64>("goes_on_at");
        const qint64 size = 3 * PIECE + 100;
        const qint64 sealed = qint64(sealed_stream_size(quint64(size)));
        QTest::newRow("before anything") << size << 0ll << 0ll;
        QTest::newRow("inside the header") << size << 10ll << 0ll;
        QTest::newRow("after the header") << size << H << H;
        QTest::newRow("on a piece boundary")
            << size << H + 2 * SEALED_PIECE << H + 2 * SEALED_PIECE;
        QTest::newRow("inside a piece") << size << H + SEALED_PIECE + 1000 << H + SEALED_PIECE;
        QTest::newRow("inside the last piece") << size << sealed - 5 << H + 3 * SEALED_PIECE;
        // Although the whole body arrived, the final piece is asked for again, so three whole
        // pieces stay in the file.
        QTest::newRow("after the final piece") << size << sealed << H + 3 * SEALED_PIECE;
        QTest::newRow("after a full final piece")
            << 2 * PIECE << H + 2 * SEALED_PIECE << H + SEALED_PIECE;
    }
    void download_goes_on_after_a_cut() {
        QFETCH(qint64, size);
        QFETCH(qint64, cut);
        QFETCH(qint64, goes_on_at);
        const std::string plain = pattern(size);
        StreamSealer sealer(key_of('b'));
        std::string body = sealer.push(plain);
        body += sealer.finish();

        TempFile file;
        QVERIFY(file.fd >= 0);
        SealedDownload opener(key_of('b'));
        const std::string first = opener.take(std::string_view(body).substr(0, std::size_t(cut)));
        QCOMPARE(::write(file.fd, first.data(), first.size()), ssize_t(first.size()));
        const DownloadOpener::Resume at = opener.resume(file.fd, qint64(first.size()));
        QCOMPARE(at.body_offset, goes_on_at);
        // For a cut inside the last piece, goes_on_at - H is 3 * SEALED_PIECE, so 3 * PIECE plain
        // bytes are kept.
        QCOMPARE(at.written, goes_on_at < H ? 0 : (goes_on_at - H) / SEALED_PIECE * PIECE);
        // ftruncate does not move the file position. Without the seek, the next write would land
        // past the new end and leave a gap of zeros.
        QVERIFY(::ftruncate(file.fd, at.written) == 0 &&
                ::lseek(file.fd, at.written, SEEK_SET) >= 0);

        const std::string rest =
            opener.take(std::string_view(body).substr(std::size_t(at.body_offset)));
        const std::string last = opener.finish();
        QCOMPARE(::write(file.fd, rest.data(), rest.size()), ssize_t(rest.size()));
        QCOMPARE(::write(file.fd, last.data(), last.size()), ssize_t(last.size()));
        QCOMPARE(file.bytes(), plain);
    }

    // A body that does not open is refused with one text, whichever way it fails.
    void damaged_body_is_refused_data() {
        QTest::addColumn<QString>("what");
        for (const char* row :
             {"byte changed", "cut short", "cut at a piece", "byte after the end", "other key"})
            QTest::newRow(row) << QString(row);
    }
    void damaged_body_is_refused() {
        QFETCH(QString, what);
        StreamSealer sealer(key_of('c'));
        std::string body = sealer.push(pattern(200000));
        body += sealer.finish();
        char key = 'c';
        if (what == "byte changed")
            body[100000] ^= 1;
        else if (what == "cut short")
            body.resize(body.size() - 10);
        else if (what == "cut at a piece")
            body.resize(std::size_t(H + 2 * SEALED_PIECE));
        else if (what == "byte after the end")
            body += 'x';
        else
            key = 'd';
        SealedDownload opener(key_of(key));
        try {
            opener.take(body);
            // Damage may show in take or only here, once no more bytes will come, so both calls
            // stand inside the try.
            opener.finish();
            QFAIL("the body opened");
        } catch (const TransferError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString::fromUtf8(SEALED_FILE_REFUSED));
        }
    }
};

QTEST_GUILESS_MAIN(TestSealedFile)
#include "test_sealed_file.moc"
