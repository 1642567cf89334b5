#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include "sync/sync_message.h"

using namespace tandrel;

// Lets std::optional<QString> serve as a column type in the reader_keys table, where an empty
// optional stands for an absent key.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestSyncMessage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Exact wire text of every message type: member order, separators, escapes, null token.
    void writers_data() {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("expected");
        QTest::newRow("clipboard") << clipboard_message("dev-a", "hello")
                                   << R"({"type": "clipboard", "from": "dev-a", "text": "hello"})";
        QTest::newRow("clipboard escapes")
            << clipboard_message("dev-a", QString::fromUtf8("é😀\x7f/\n\t\b\f\r\x01"))
            << R"({"type": "clipboard", "from": "dev-a", "text": "\u00e9\ud83d\ude00\u007f/\n\t\b\f\r\u0001"})";
        // moc misreads a raw string holding a backslash before a quote, so this row is spelled out.
        QTest::newRow("clipboard quote and backslash")
            << clipboard_message("dev-a", "say \"hi\" \\o/")
            << "{\"type\": \"clipboard\", \"from\": \"dev-a\", \"text\": \"say \\\"hi\\\" \\\\o/\"}";
        QTest::newRow("clipboard non-ASCII device ID")
            << clipboard_message(QString::fromUtf8("Zoë"), "x")
            << R"({"type": "clipboard", "from": "Zo\u00eb", "text": "x"})";
        QTest::newRow("file_request")
            << file_request_message("dev-a", "dev-b", "0f8e2c1a-7b3d-4c5e-9f10-112233445566",
                                    QString::fromUtf8("rapport é.pdf"), "u/alice/clip", "tok-1")
            << R"({"type": "file_request", "from": "dev-a", "to": "dev-b", "file_id": "0f8e2c1a-7b3d-4c5e-9f10-112233445566", "filename": "rapport \u00e9.pdf", "ack_topic": "u/alice/clip", "token": "tok-1"})";
        QTest::newRow("file_request without token")
            << file_request_message("a", "b", "id", "f", "t", std::nullopt)
            << R"({"type": "file_request", "from": "a", "to": "b", "file_id": "id", "filename": "f", "ack_topic": "t", "token": null})";
        QTest::newRow("file_request sealed")
            << sealed_file_request_message("a", "b", "id", "bm9uY2U=.Ym94", "t", QString("tok"))
            << R"({"type": "file_request", "from": "a", "to": "b", "file_id": "id", "sealed": "bm9uY2U=.Ym94", "ack_topic": "t", "token": "tok"})";
        QTest::newRow("file_ack") << file_ack_message("dev-b", "dev-a", "id-1")
                                  << R"({"type": "file_ack", "from": "dev-b", "to": "dev-a", "file_id": "id-1"})";
        QTest::newRow("file_ready")
            << file_ready_message("dev-a", "dev-b", "id-1", QString("tok-1"))
            << R"({"type": "file_ready", "from": "dev-a", "to": "dev-b", "file_id": "id-1", "token": "tok-1"})";
        QTest::newRow("file_ready without token")
            << file_ready_message("dev-a", "dev-b", "id-1", std::nullopt)
            << R"({"type": "file_ready", "from": "dev-a", "to": "dev-b", "file_id": "id-1", "token": null})";
    }
    void writers() {
        QFETCH(QString, written);
        QFETCH(QString, expected);
        QCOMPARE(written, expected);
    }

    // What the writer produces, the reader gives back unchanged.
    void round_trip() {
        const QString text = QString::fromUtf8("é😀\x7f/\n\"\\ end");
        const auto m = read_sync_message(clipboard_message("dev-a", text));
        QVERIFY(m);
        QCOMPARE(m->type, std::optional<QString>("clipboard"));
        QCOMPARE(m->from, std::optional<QString>("dev-a"));
        QCOMPARE(m->text, std::optional<QString>(text));
        // The clipboard writer puts no \"to\" in the message, so the field stays empty.
        QVERIFY(!m->to);

        const auto r = read_sync_message(file_request_message("a", "b", "id", "f.txt", "", std::nullopt));
        QVERIFY(r);
        QVERIFY(r->is(FILE_REQUEST_TYPE));
        QCOMPARE(r->filename, std::optional<QString>("f.txt"));
        // A null token leaves the value empty but still sets token_key_present. The two together
        // tell null from a key that was not sent, and the message counts as complete.
        QVERIFY(!r->token);
        QVERIFY(r->token_key_present);
        QVERIFY(r->has_required_keys());
    }

    // Payloads that are no sync message at all.
    void rejected_data() {
        QTest::addColumn<QString>("payload");
        QTest::newRow("empty") << "";
        QTest::newRow("not JSON") << "hello";
        QTest::newRow("truncated") << "{\"type\": \"clipboard\", \"text\": \"a";
        QTest::newRow("array") << R"(["clipboard"])";
        QTest::newRow("string") << R"("clipboard")";
        QTest::newRow("number") << "42";
        QTest::newRow("null") << "null";
        QTest::newRow("text not a string") << R"({"type": "clipboard", "from": "b", "text": 5})";
        QTest::newRow("from not a string") << R"({"type": "clipboard", "from": ["b"], "text": "x"})";
        QTest::newRow("type not a string") << R"({"type": {"x": 1}, "text": "x"})";
        QTest::newRow("box not a string")
            << R"({"type": "clipboard_sealed", "from": "b", "nonce": "n", "box": 5})";
        QTest::newRow("sealed not a string")
            << R"({"type": "file_request", "from": "b", "file_id": "i", "sealed": {}, "token": null})";
        QTest::newRow("lone surrogate") << R"({"type": "clipboard", "text": "\ud83d"})";
        // Hostile depth must not exhaust the stack, reading or freeing.
        QTest::newRow("deep nesting") << QString(200000, QLatin1Char('['));
    }
    void rejected() {
        QFETCH(QString, payload);
        QVERIFY(!read_sync_message(payload));
    }

    // Keys by name in any order; unknown keys ignored; null is absent; required keys per type.
    void reader_keys_data() {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<std::optional<QString>>("type");
        QTest::addColumn<std::optional<QString>>("to");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("complete");
        QTest::newRow("keys in another order, extra key")
            << R"({"extra": [1, 2], "text": "t", "from": "b", "type": "clipboard"})"
            << std::optional<QString>("clipboard") << std::optional<QString>() << "t" << true;
        QTest::newRow("clipboard with to") << R"({"type": "clipboard", "to": "x", "text": "t"})"
                                           << std::optional<QString>("clipboard")
                                           << std::optional<QString>("x") << "t" << true;
        QTest::newRow("clipboard without text") << R"({"type": "clipboard", "from": "b"})"
                                                << std::optional<QString>("clipboard")
                                                << std::optional<QString>() << "" << true;
        QTest::newRow("null to and text") << R"({"type": "clipboard", "to": null, "text": null})"
                                          << std::optional<QString>("clipboard")
                                          << std::optional<QString>() << "" << true;
        QTest::newRow("no type") << R"({"from": "b"})" << std::optional<QString>()
                                 << std::optional<QString>() << "" << true;
        QTest::newRow("unknown type") << R"({"type": "hello"})" << std::optional<QString>("hello")
                                      << std::optional<QString>() << "" << true;
        QTest::newRow("file_request complete, no to")
            << R"({"type": "file_request", "from": "a", "file_id": "i", "filename": "f", "token": "t"})"
            << std::optional<QString>("file_request") << std::optional<QString>() << "" << true;
        QTest::newRow("file_request null token")
            << R"({"type": "file_request", "from": "a", "file_id": "i", "filename": "f", "token": null})"
            << std::optional<QString>("file_request") << std::optional<QString>() << "" << true;
        QTest::newRow("file_request without token")
            << R"({"type": "file_request", "from": "a", "to": "b", "file_id": "i", "filename": "f"})"
            << std::optional<QString>("file_request") << std::optional<QString>("b") << "" << false;
        QTest::newRow("file_request without from")
            << R"({"type": "file_request", "file_id": "i", "filename": "f", "token": "t"})"
            << std::optional<QString>("file_request") << std::optional<QString>() << "" << false;
        QTest::newRow("file_request without filename")
            << R"({"type": "file_request", "from": "a", "file_id": "i", "token": "t"})"
            << std::optional<QString>("file_request") << std::optional<QString>() << "" << false;
        QTest::newRow("file_request with null file_id")
            << R"({"type": "file_request", "from": "a", "file_id": null, "filename": "f", "token": "t"})"
            << std::optional<QString>("file_request") << std::optional<QString>() << "" << false;
        QTest::newRow("file_ack minimal") << R"({"type": "file_ack", "file_id": "i"})"
                                          << std::optional<QString>("file_ack")
                                          << std::optional<QString>() << "" << true;
        QTest::newRow("file_ack without file_id") << R"({"type": "file_ack", "from": "a", "to": "b"})"
                                                  << std::optional<QString>("file_ack")
                                                  << std::optional<QString>("b") << "" << false;
        QTest::newRow("deep nesting in an unknown key")
            << QStringLiteral(R"({"type": "clipboard", "text": "x", "extra": )") +
                   QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']')) +
                   QStringLiteral("}")
            << std::optional<QString>("clipboard") << std::optional<QString>() << "x" << true;
        // A repeated key: the last value counts, as in most JSON readers, never a crash.
        QTest::newRow("duplicate keys")
            << R"({"type": "clipboard", "text": "first", "text": "second", "from": "b"})"
            << std::optional<QString>("clipboard") << std::optional<QString>() << "second" << true;
        QTest::newRow("file_request sealed, no filename")
            << R"({"type": "file_request", "from": "a", "file_id": "i", "sealed": "n.b", "token": null})"
            << std::optional<QString>("file_request") << std::optional<QString>() << "" << true;
        QTest::newRow("file_ready without file_id")
            << R"({"type": "file_ready", "to": "b", "token": "t"})"
            << std::optional<QString>("file_ready") << std::optional<QString>("b") << "" << false;
    }
    void reader_keys() {
        QFETCH(QString, payload);
        QFETCH(std::optional<QString>, type);
        QFETCH(std::optional<QString>, to);
        QFETCH(QString, text);
        QFETCH(bool, complete);
        const auto m = read_sync_message(payload);
        QVERIFY(m);
        QCOMPARE(m->type, type);
        QCOMPARE(m->to, to);
        QCOMPARE(m->text_or_empty(), text);
        QCOMPARE(m->has_required_keys(), complete);
    }

    // An absent, null or empty ack_topic falls back to the user's topic given as argument; any
    // other value, such as \"wh/7\", is used as it stands.
    void answer_topic() {
        const QString user = "u/alice/clip";
        QCOMPARE(read_sync_message(R"({"type": "file_request"})")->answer_topic(user), user);
        QCOMPARE(read_sync_message(R"({"type": "file_request", "ack_topic": null})")->answer_topic(user), user);
        QCOMPARE(read_sync_message(R"({"type": "file_request", "ack_topic": ""})")->answer_topic(user), user);
        QCOMPARE(read_sync_message(R"({"type": "file_request", "ack_topic": "wh/7"})")->answer_topic(user),
                 QString("wh/7"));
    }

    void file_ids_are_fresh_v4_uuids() {
        // The third group must start with the version digit 4 and the fourth with 8, 9, a or b,
        // the variant bits of a standard UUID. Upper-case digits do not match.
        const QRegularExpression form(
            "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = new_file_id();
            // 32 hex digits plus 4 hyphens make 36; an ID in braces would have 38.
            QCOMPARE(id.size(), 36);
            QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        // The set drops repeats, so 200 entries mean that no ID came twice.
        QCOMPARE(seen.size(), 200);
    }

    void user_topic_data() {
        QTest::addColumn<QString>("tmpl");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one") << "clipboard/{username}" << "clipboard/alice";
        QTest::newRow("every occurrence") << "{username}/x/{username}" << "alice/x/alice";
        // Only the exact placeholder {username} is replaced; other braces are not treated as
        // errors.
        QTest::newRow("other braces kept") << "a/{user}/{username}/{}" << "a/{user}/alice/{}";
        QTest::newRow("no placeholder") << "shared" << "shared";
    }
    void user_topic() {
        QFETCH(QString, tmpl);
        QFETCH(QString, expected);
        QCOMPARE(build_user_topic(tmpl, "alice"), expected);
    }
};

// These tests need no GUI application, so they also run without a display.
QTEST_GUILESS_MAIN(TestSyncMessage)
#include "test_sync_message.moc"
