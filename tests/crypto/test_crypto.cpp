/*
 * Runs Qt Test cases over key derivation, short texts sealed with associated data, and files
 * sealed as a stream of pieces. The free helpers build fixed keys and patterned bytes, and pass a
 * whole string through StreamSealer or StreamOpener in cuts of a chosen size. Table tests fetch a
 * row from the slot of the same name ending in _data, spoil a sealed value according to that row,
 * and expect an empty optional for text or a StreamError for a stream. The last tests drive single
 * pieces, to check resuming and the end of a stream.
 */
#include <string>
#include <vector>

#include <QTest>

#include "crypto/sealed_stream.h"
#include "crypto/sealed_text.h"
#include "crypto/secret_key.h"

using namespace tandrel;

Q_DECLARE_METATYPE(std::string)

namespace {

// fill must be a hex digit: the result is dereferenced without a check, and from_stored_form()
// gives nothing for other characters. Different digits stand for different keys in the tests.
SecretKey key_of(char fill) {
    return *SecretKey::from_stored_form(std::string(SecretKey::SIZE * 2, fill));
}

// The bytes are the same on each run. i * 131 alone would repeat every 256 bytes; adding i / 7
// stretches that to 896. Byte 1 is 131, byte 2 is 262 & 0xff = 6, and byte 7 is (917 + 1) & 0xff =
// 150.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

// cut must be above zero, or the loop never moves on. substr() shortens the last cut: 10 bytes by
// 7 are pushed as 7 and 3. Empty plain text skips the loop, so finish() has to yield a complete
// stream by itself.
std::string seal_stream(const SecretKey& key, const std::string& plain, std::size_t cut) {
    StreamSealer sealer(key);
    std::string out;
    for (std::size_t at = 0; at < plain.size(); at += cut)
        out += sealer.push(std::string_view(plain).substr(at, cut));
    out += sealer.finish();
    return out;
}

// Throws StreamError where the stream does not open whole.
std::string open_stream(const SecretKey& key, const std::string& sealed, std::size_t cut) {
    // finish() is what notices a stream that stops too early, since pull() cannot know that no
    // more bytes will come. Text from earlier pulls is lost with out when either call throws.
    StreamOpener opener(key);
    std::string out;
    for (std::size_t at = 0; at < sealed.size(); at += cut)
        out += opener.pull(std::string_view(sealed).substr(at, cut));
    out += opener.finish();
    return out;
}

constexpr std::size_t PIECE = STREAM_PIECE_SIZE + STREAM_PIECE_OVERHEAD;

} // namespace

// Qt Test runs the private slots as tests and takes one ending in _data as the table of its
// namesake, which then runs once per row. The cases share no fields.
class TestCrypto : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Every device of an account reaches the same key from the same passphrase; another
    // account or passphrase does not. The check tells equal keys apart without showing them.
    void derivation_and_check() {
        const SecretKey a = SecretKey::derive("correct horse battery", "u-7f3a");
        QVERIFY(a == SecretKey::derive("correct horse battery", "u-7f3a"));
        const SecretKey other_account = SecretKey::derive("correct horse battery", "u-7f3b");
        const SecretKey other_passphrase = SecretKey::derive("correct horse batterz", "u-7f3a");
        QVERIFY(!(a == other_account));
        QVERIFY(!(a == other_passphrase));

        QCOMPARE(a.check().size(), std::size_t(64));
        QCOMPARE(a.check(), SecretKey(a).check());
        QVERIFY(a.check() != other_account.check());
        QVERIFY(a.check() != other_passphrase.check());
        QVERIFY(a.check() != a.stored_form());

        const auto back = SecretKey::from_stored_form(a.stored_form());
        QVERIFY(back && *back == a);
    }

    // A stored form is 64 hex digits. The short and long rows are off by a whole byte, so a mere
    // test for odd length would miss them. The last two rows have the right length (63 + 1 and 31
    // + 1 + 32) and must fail for their characters alone.
    void stored_form_rejects_data() {
        QTest::addColumn<std::string>("text");
        QTest::newRow("empty") << std::string();
        QTest::newRow("short") << std::string(62, 'a');
        QTest::newRow("long") << std::string(66, 'a');
        QTest::newRow("not hex") << std::string(63, 'a') + "g";
        QTest::newRow("space inside") << std::string(31, 'a') + " " + std::string(32, 'a');
    }
    void stored_form_rejects() {
        QFETCH(std::string, text);
        QVERIFY(!SecretKey::from_stored_form(text));
    }

    void sealed_text_round_trip() {
        const SecretKey key = key_of('1');
        const std::string text = "pass: \xc3\xa9\0x"; // with a NUL byte inside
        const SealedText one = seal_text(key, text, "clipboard_sealed\ndev-a");
        const SealedText two = seal_text(key, text, "clipboard_sealed\ndev-a");
        QCOMPARE(one.nonce.size(), SEALED_NONCE_SIZE);
        QVERIFY(one.nonce != two.nonce);
        QVERIFY(one.box != two.box);
        QVERIFY(one.box.find(text) == std::string::npos);
        QCOMPARE(open_text(key, one, "clipboard_sealed\ndev-a"), std::optional(text));
        // Empty text opens to an optional holding an empty string, which differs from the
        // std::nullopt of a failed opening.
        QCOMPARE(open_text(key, seal_text(key, "", "x"), "x"), std::optional(std::string()));
    }

    void sealed_text_does_not_open_data() {
        QTest::addColumn<std::string>("what");
        for (const char* row : {"other key", "other sender", "other type", "box byte", "nonce byte",
                                "short nonce", "box cut", "tag only", "empty box"})
            QTest::newRow(row) << std::string(row);
    }
    void sealed_text_does_not_open() {
        QFETCH(std::string, what);
        const SecretKey key = key_of('2');
        const std::string ad = "clipboard_sealed\ndev-a";
        SealedText sealed = seal_text(key, "a secret text", ad);
        std::string open_ad = ad;
        SecretKey open_key = key;
        // One thing is spoiled per row. A new row needs its own branch here, because a name that
        // matches none leaves the text intact and it then opens.
        if (what == "other key")
            open_key = key_of('3');
        else if (what == "other sender")
            open_ad = "clipboard_sealed\ndev-b";
        else if (what == "other type")
            open_ad = "file_request\ndev-a";
        else if (what == "box byte")
            sealed.box[3] ^= 1;
        else if (what == "nonce byte")
            sealed.nonce[0] ^= 1;
        else if (what == "short nonce")
            sealed.nonce.pop_back();
        else if (what == "box cut")
            sealed.box.pop_back();
        else if (what == "tag only")
            sealed.box = sealed.box.substr(sealed.box.size() - 16);
        else if (what == "empty box")
            sealed.box.clear();
        QCOMPARE(open_text(open_key, sealed, open_ad), std::nullopt);
    }

    // Sizes around the piece length, fed in cuts that fall across pieces and the header.
    void stream_round_trip_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("cut");
        const int piece = int(STREAM_PIECE_SIZE);
        for (int size : {0, 1, piece - 1, piece, piece + 1, 3 * piece + 5})
            for (int cut : {7, 4096, piece + 17, 1 << 20})
                QTest::newRow((std::to_string(size) + " by " + std::to_string(cut)).c_str())
                    << size << cut;
    }
    void stream_round_trip() {
        QFETCH(int, size);
        QFETCH(int, cut);
        const SecretKey key = key_of('4');
        const std::string plain = pattern(std::size_t(size));
        const std::string sealed = seal_stream(key, plain, std::size_t(cut));
        QCOMPARE(std::uint64_t(sealed.size()), sealed_stream_size(std::uint64_t(size)));
        // Shorter texts are left out because a few bytes could turn up in the sealed stream by
        // chance, and an empty string is found in any.
        if (size > 16)
            QVERIFY(sealed.find(plain.substr(0, 16)) == std::string::npos);
        QCOMPARE(open_stream(key, sealed, std::size_t(cut)), plain);
    }

    // Any change to the sealed stream fails it; none lets a part of the file through as whole.
    void stream_faults_data() {
        QTest::addColumn<std::string>("what");
        for (const char* row : {"final piece dropped", "cut inside a piece", "header only",
                                "nothing", "pieces swapped", "piece repeated", "byte changed",
                                "byte after the end", "other key", "header changed"})
            QTest::newRow(row) << std::string(row);
    }
    void stream_faults() {
        QFETCH(std::string, what);
        const SecretKey key = key_of('5');
        // Three full pieces and a short final one.
        const std::string plain = pattern(3 * STREAM_PIECE_SIZE + 100);
        std::string sealed = seal_stream(key, plain, 4096);
        const std::size_t h = STREAM_HEADER_SIZE;
        SecretKey open_key = key;
        // Dropping the final piece cuts exactly between pieces, so the pieces left are whole and
        // only the missing end gives it away. Swapping and repeating also leave each piece intact
        // and change just the order, which the opener must notice from its state.
        if (what == "final piece dropped")
            sealed.resize(h + 3 * PIECE);
        else if (what == "cut inside a piece")
            sealed.resize(h + PIECE + 1000);
        else if (what == "header only")
            sealed.resize(h);
        else if (what == "nothing")
            sealed.clear();
        else if (what == "pieces swapped")
            sealed = sealed.substr(0, h) + sealed.substr(h + PIECE, PIECE) +
                     sealed.substr(h, PIECE) + sealed.substr(h + 2 * PIECE);
        else if (what == "piece repeated")
            sealed =
                sealed.substr(0, h + PIECE) + sealed.substr(h, PIECE) + sealed.substr(h + PIECE);
        else if (what == "byte changed")
            sealed[h + 2 * PIECE + 10] ^= 0x40;
        else if (what == "byte after the end")
            sealed += 'x';
        else if (what == "other key")
            open_key = key_of('6');
        else if (what == "header changed")
            sealed[2] ^= 1;
        // Small cuts spread the stream over many pull() calls; the other cut gives it all to one.
        // The + 1 keeps that cut above zero for the row named "nothing", where no pull() happens
        // and finish() alone must throw.
        for (std::size_t cut : {std::size_t(1000), sealed.size() + 1}) {
            QVERIFY_THROWS_EXCEPTION(StreamError, open_stream(open_key, sealed, cut));
        }
    }

    // A cut transfer goes on from the header alone: a state made again from the key and the
    // header, given the same plain pieces, seals the rest as the first state did, and an opener
    // made again the same way passes the pieces it had opened and opens the rest.
    void stream_state_rebuilt_from_its_header() {
        const SecretKey key = key_of('8');
        const std::string plain = pattern(3 * STREAM_PIECE_SIZE + 10);
        const auto piece = [&](int k) {
            return std::string_view(plain).substr(std::size_t(k) * STREAM_PIECE_SIZE,
                                                  STREAM_PIECE_SIZE);
        };
        StreamSealer first(key);
        std::string sealed = first.header();
        for (int k = 0; k < 4; ++k)
            sealed += first.seal_piece(piece(k), k == 3);
        QCOMPARE(open_stream(key, sealed, 1000), plain);

        StreamSealer again(key, first.header());
        std::string resealed = first.header();
        for (int k = 0; k < 4; ++k)
            resealed += again.seal_piece(piece(k), k == 3);
        // Equality to the byte shows that the header holds all that varies between two seals under
        // one key, so resealed pieces can follow those already sent.
        QCOMPARE(resealed, sealed);

        StreamOpener opener(key, first.header());
        // Skipping takes the plain pieces, in order and before any pull(). Two of them bring the
        // state to piece 2, so the sealed input must begin there, past the header and 2 * PIECE
        // bytes.
        opener.skip_piece(piece(0));
        opener.skip_piece(piece(1));
        const std::size_t rest = STREAM_HEADER_SIZE + 2 * PIECE;
        std::string opened = opener.pull(std::string_view(sealed).substr(rest));
        opened += opener.finish();
        QCOMPARE(opened, plain.substr(2 * STREAM_PIECE_SIZE));

        // Passed over with other bytes, the state is another one: the next piece does not open.
        StreamOpener wrong(key, first.header());
        std::string other(piece(0));
        other[5] ^= 1;
        wrong.skip_piece(other);
        QVERIFY_THROWS_EXCEPTION(StreamError, wrong.pull(std::string_view(sealed).substr(
                                                  STREAM_HEADER_SIZE + PIECE, PIECE)));
        QVERIFY_THROWS_EXCEPTION(StreamError, StreamSealer(key, "short"));
    }

    // A stream whose last full piece is the final one: anything after it is refused at once.
    void stream_refuses_bytes_after_a_full_final_piece() {
        const SecretKey key = key_of('7');
        const std::string sealed = seal_stream(key, pattern(STREAM_PIECE_SIZE), 100);
        StreamOpener opener(key);
        QCOMPARE(opener.pull(sealed).size(), STREAM_PIECE_SIZE);
        QVERIFY_THROWS_EXCEPTION(StreamError, opener.pull("x"));
    }
};

// Starts only a QCoreApplication, so the tests need no display. The .moc include that follows is
// needed because a Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCrypto)
#include "test_crypto.moc"
