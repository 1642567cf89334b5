/*
 * Checks how a device's key and what it hears on the key check topic decide whether it works in
 * the clear, sealed or locked, and that sealed clipboard texts and file facts do not open with
 * another key or with changed fields. The mode cases are a table: modes_data() fills it and
 * modes() plays each row on a fresh object. The other tests build their own objects, which have
 * nothing in common but the keys from key_of().
 */
#include <QTest>

#include "core/json_text.h"
#include "sync/account_encryption.h"
#include "sync/sync_message.h"

using namespace tandrel;

namespace {

// The result is dereferenced unchecked, so fill must be a character that the stored form accepts.
// Equal fills give equal keys, which lets two objects share an account.
SecretKey key_of(char fill) {
    return *SecretKey::from_stored_form(std::string(SecretKey::SIZE * 2, fill));
}

// Turns a table cell into a key; a name other than A or B, such as the empty one, stands for a
// device without a key.
std::optional<SecretKey> key_named(const QString& name) {
    if (name == "A")
        return key_of('a');
    if (name == "B")
        return key_of('b');
    return std::nullopt;
}

// qFatal() ends the whole program, so callers can use the result without a check of their own.
SyncMessage read(const QString& payload) {
    auto m = read_sync_message(payload);
    if (!m)
        qFatal("unreadable payload");
    return *m;
}

// A payload with one member changed.
QString with(const QString& payload, const char* key, const QString& value) {
    Json m = parse_json(payload.toStdString());
    m[key] = value.toStdString();
    return QString::fromStdString(write_json(m));
}

} // namespace

class TestAccountEncryption : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The device's key against what the account's key check topic holds.
    void modes_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("heard");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("turned_off");
        using M = AccountEncryption::Mode;
        const QString onA = AccountEncryption::on_message("dev-a", key_of('a'));
        const QString offA = AccountEncryption::off_message("dev-a", key_of('a'));
        const QString offB = AccountEncryption::off_message("dev-b", key_of('b'));
        // An off message whose check does not fit key A: a device that holds A has to stay sealed
        // when it hears this.
        const QString forged_off = key_check_message("broker", false, "00");
        // In the heard column a null QString means that no message came, while "" is a message
        // with an empty payload, as for a cleared topic. modes() tells them apart with isNull(),
        // so the two must not be swapped.
        QTest::newRow("no key, nothing heard") << "" << QString() << int(M::Plain) << false;
        QTest::newRow("no key, on") << "" << onA << int(M::Locked) << false;
        QTest::newRow("no key, off") << "" << offA << int(M::Plain) << false;
        QTest::newRow("no key, cleared") << ""
                                         << "" << int(M::Plain) << false;
        QTest::newRow("key, nothing heard yet") << "A" << QString() << int(M::Sealed) << false;
        QTest::newRow("key, its own on") << "A" << onA << int(M::Sealed) << false;
        QTest::newRow("other key, on") << "B" << onA << int(M::Locked) << false;
        // The one row that expects TurnedOff: the off message was made with the key that the
        // device holds.
        QTest::newRow("key, off with it") << "A" << offA << int(M::Plain) << true;
        QTest::newRow("key, off with another key") << "A" << offB << int(M::Sealed) << false;
        QTest::newRow("key, forged off") << "A" << forged_off << int(M::Sealed) << false;
        QTest::newRow("key, cleared by the broker") << "A"
                                                    << "" << int(M::Sealed) << false;
        QTest::newRow("key, garbage") << "A"
                                      << "not json" << int(M::Sealed) << false;
        QTest::newRow("key, on without check")
            << "A"
            << R"({"type": "key_check", "state": "on"})" << int(M::Sealed) << false;
    }
    void modes() {
        QFETCH(QString, key);
        QFETCH(QString, heard);
        QFETCH(int, mode);
        QFETCH(bool, turned_off);
        AccountEncryption e;
        // The key goes in before the message, so each row shows how a device that already has its
        // key, or has none, takes the news.
        e.set_key(key_named(key));
        AccountEncryption::News news = AccountEncryption::News::None;
        if (!heard.isNull())
            news = e.on_key_check(heard);
        QCOMPARE(int(e.mode()), mode);
        QCOMPARE(news == AccountEncryption::News::TurnedOff, turned_off);
        // Only a valid off takes the key away. A locked device keeps its own: key B with an on
        // made by key A ends as Locked, yet key() still holds B.
        QCOMPARE(bool(e.key()), !key.isEmpty() && !turned_off);
    }

    // A second device's passphrase is taken only when its key is the account's.
    void joining_an_account() {
        AccountEncryption first;
        QVERIFY(first.matches_account(key_of('b'))); // nothing to match yet
        first.turned_on(key_of('a'));
        QCOMPARE(first.mode(), AccountEncryption::Mode::Sealed);

        AccountEncryption second;
        // This device has no key yet; the account's on message alone gives it something to match a
        // passphrase's key against.
        second.on_key_check(AccountEncryption::on_message("dev-a", key_of('a')));
        QVERIFY(!second.matches_account(key_of('b')));
        QVERIFY(second.matches_account(key_of('a')));
        second.set_key(key_of('a'));
        QCOMPARE(second.mode(), AccountEncryption::Mode::Sealed);
        first.turned_off();
        QCOMPARE(first.mode(), AccountEncryption::Mode::Plain);
    }

    void key_check_form() {
        const QString on = AccountEncryption::on_message("dev-a", key_of('a'));
        // moc misreads a raw string that ends in a quote, so this one is spelled out.
        QCOMPARE(on, "{\"type\": \"key_check\", \"from\": \"dev-a\", \"state\": \"on\", "
                     "\"check\": \"" +
                         QString::fromStdString(key_of('a').check()) + "\"}");
        // The message is published, so it may carry the key's check but not the key itself.
        QVERIFY(!on.contains(QString::fromStdString(key_of('a').stored_form())));
        QCOMPARE(key_check_topic("u/alice"), QStringLiteral("u/alice/key_check"));
    }

    // The wire form carries no text, and every change to it keeps the box shut.
    void sealed_clipboard() {
        AccountEncryption a;
        a.set_key(key_of('a'));
        // The accented letter takes two bytes in UTF-8 and the emoji four, so the round trip also
        // covers text beyond ASCII.
        const QString text = QString::fromUtf8("hunter2 — é😀");
        const QString payload = a.seal_clipboard("dev-a", text);
        const SyncMessage m = read(payload);
        QCOMPARE(m.type, std::optional<QString>("clipboard_sealed"));
        QCOMPARE(m.from, std::optional<QString>("dev-a"));
        QVERIFY(!m.text);
        QVERIFY(!payload.contains("hunter2"));
        QVERIFY(payload.startsWith(
            "{\"type\": \"clipboard_sealed\", \"from\": \"dev-a\", \"nonce\": \""));
        QCOMPARE(QByteArray::fromBase64(m.nonce->toLatin1()).size(), 24);
        QVERIFY(a.seal_clipboard("dev-a", text) != payload); // a fresh nonce each time

        // A separate object with an equal key: opening must not depend on anything that the
        // sealing object remembers.
        AccountEncryption b;
        b.set_key(key_of('a'));
        QCOMPARE(b.open_clipboard(m), std::optional(text));

        AccountEncryption other;
        other.set_key(key_of('b'));
        QCOMPARE(other.open_clipboard(m), std::nullopt);
        AccountEncryption keyless;
        QCOMPARE(keyless.open_clipboard(m), std::nullopt);

        const QString box = *m.box;
        QString flipped = box;
        // Always puts in a different character that is still valid Base64: A becomes B and
        // anything else becomes A. The box therefore still decodes, and it is its content that no
        // longer fits.
        flipped[5] = flipped[5] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        // In turn: another sender, a damaged box, a box that is not Base64, a nonce of 3 bytes
        // instead of 24, and an empty box. The sender case shows that the from field is bound to
        // the box although it travels in the clear.
        for (const QString& changed :
             {with(payload, "from", "dev-b"), with(payload, "box", flipped),
              with(payload, "box", "!!not base64!!"), with(payload, "nonce", "AAAA"),
              with(payload, "box", "")})
            QCOMPARE(b.open_clipboard(read(changed)), std::nullopt);
    }

    void sealed_file_facts() {
        AccountEncryption a;
        a.set_key(key_of('a'));
        // The size is above 4294967295, so it comes back whole only if it is kept in more than 32
        // bits.
        const QString sealed =
            a.seal_file_facts("dev-a", "id-1", QString::fromUtf8("salaires é.xlsx"), 123456789012);
        QVERIFY(!sealed.contains("salaires"));
        // Builds the request by hand, so that the checks below can change the sender, the file ID
        // or the sealed facts one at a time.
        auto request = [&](const QString& from, const QString& id, const QString& facts) {
            SyncMessage m;
            m.type = FILE_REQUEST_TYPE;
            m.from = from;
            m.file_id = id;
            m.sealed = facts;
            return m;
        };
        const auto facts = a.open_file_facts(request("dev-a", "id-1", sealed));
        QVERIFY(facts);
        QCOMPARE(facts->name, QString::fromUtf8("salaires é.xlsx"));
        QCOMPARE(facts->size, 123456789012);
        QVERIFY(!a.open_file_facts(request("dev-a", "id-2", sealed)));
        QVERIFY(!a.open_file_facts(request("dev-b", "id-1", sealed)));
        // section() keeps what stands before the first dot, so the facts arrive cut short.
        QVERIFY(!a.open_file_facts(request("dev-a", "id-1", sealed.section('.', 0, 0))));
        AccountEncryption other;
        other.set_key(key_of('b'));
        QVERIFY(!other.open_file_facts(request("dev-a", "id-1", sealed)));
    }
};

QTEST_GUILESS_MAIN(TestAccountEncryption)
#include "test_account_encryption.moc"
