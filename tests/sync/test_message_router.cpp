/*
 * Checks which handler, if any, a message reaches, judged by its topic, type, sender, addressee
 * and fields, and whether a refusal is logged. A Recorder supplies the handlers and notes each
 * call, here() supplies the addressing, and a test routes payloads and then compares the recorded
 * calls. Most single-message cases are rows of the table in routes_data(), which routes() plays
 * with a fresh router. The later tests cover what one row cannot show: the content handed over,
 * absent handlers, log lines across several messages and the unseal hook. Expected warnings are
 * always announced to QTest before the message is routed.
 */
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include "sync/message_router.h"

using namespace tandrel;

namespace {

// The account's own topic. Presence topics lie below it, as in u/alice/clip/presence/dev-b, but
// other topics below it are refused.
const QString USER_TOPIC = QStringLiteral("u/alice/clip");
const QString WORMHOLE_TOPIC = QStringLiteral("wormhole/K7QX");
const QString ME = QStringLiteral("dev-me");
// The one text that the simulated clipboard already holds; a clipboard message with it counts as
// an echo, whoever sent it.
const QString HELD = QStringLiteral("already here");

// Every handler writes what reached it, so that a row can say exactly which one ran.
struct Recorder {
    // Names in the order of the calls, so a comparison also catches a handler that ran twice or
    // one too many.
    QStringList calls;
    std::optional<SyncMessage> last;

    // The handlers keep a pointer to this Recorder, so it must outlive the router and stay where
    // it is. The unseal hook is left unset; the test that needs it adds its own.
    MessageHandlers handlers() {
        MessageHandlers h;
        // Presence hands over the device and the raw payload, not a parsed message, so both go
        // into the entry: presence:dev-b:not JSON.
        h.presence = [this](const QString& device, const QString& payload) {
            calls << QStringLiteral("presence:%1:%2").arg(device, payload);
        };
        h.holds_text = [](const QString& text) { return text == HELD; };
        auto record = [this](const char* name) {
            // The inner function copies the name pointer, because record() and its argument are
            // gone when a message arrives. The names are string literals, so the pointer itself
            // stays valid.
            return [this, name](const SyncMessage& m) {
                calls << QString::fromLatin1(name);
                last = m;
            };
        };
        h.echo = record("echo");
        h.clipboard = record("clipboard");
        h.file_request = record("file_request");
        h.file_ack = record("file_ack");
        h.file_ready = record("file_ready");
        return h;
    }
};

// Addressing for device dev-me; pass std::nullopt for a device that is in no wormhole.
Addressing here(std::optional<QString> wormhole = WORMHOLE_TOPIC) {
    return Addressing{USER_TOPIC, std::move(wormhole), ME};
}

} // namespace

class TestMessageRouter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Each message type on each kind of topic, with its addressing: which handler runs, if any.
    void routes_data() {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("handler"); // empty: dropped
        QTest::addColumn<bool>("refused");    // dropped for its topic, which the log tells

        const QString other_clip = clipboard_message("dev-b", "hi");
        const QString own_clip = clipboard_message(ME, "hi");
        const QString held_clip = clipboard_message("dev-b", HELD);
        const QString request = file_request_message("dev-b", ME, "f1", "a.txt", USER_TOPIC, "t");
        const QString request_all =
            R"({"type": "file_request", "from": "dev-b", "file_id": "f1", "filename": "a", "token": "t"})";
        // A null addressee counts like a missing one: the request is for every device. A null
        // token is accepted as well, as long as its key is there.
        const QString request_null_to =
            R"({"type": "file_request", "from": "dev-b", "to": null, "file_id": "f1", "filename": "a", "token": null})";
        const QString request_elsewhere =
            file_request_message("dev-b", "dev-c", "f1", "a.txt", USER_TOPIC, "t");
        // Unlike the null token above, a missing token key gets the request dropped.
        const QString request_no_token_key =
            R"({"type": "file_request", "from": "dev-b", "to": "dev-me", "file_id": "f1", "filename": "a"})";
        const QString request_no_filename =
            R"({"type": "file_request", "from": "dev-b", "to": "dev-me", "file_id": "f1", "token": "t"})";
        const QString own_request = file_request_message(ME, "dev-b", "f1", "a", USER_TOPIC, "t");
        const QString ack = file_ack_message("dev-b", ME, "f1");
        const QString ack_elsewhere = file_ack_message("dev-b", "dev-c", "f1");
        const QString ack_no_to = R"({"type": "file_ack", "from": "dev-b", "file_id": "f1"})";
        const QString ack_no_id = R"({"type": "file_ack", "from": "dev-b", "to": "dev-me"})";
        // The same ack without the text reaches file_ack, so the held text makes the difference
        // here. It leads to a drop, not to an echo.
        const QString ack_held =
            R"({"type": "file_ack", "from": "dev-b", "to": "dev-me", "file_id": "f1", "text": "already here"})";
        const QString ready = file_ready_message("dev-b", ME, "f1", QString("t"));
        const QString ready_elsewhere = file_ready_message("dev-b", "dev-c", "f1", QString("t"));
        const QString other_type = R"({"type": "note", "from": "dev-b", "text": "x"})";
        // Together with the untyped message below, this shows that on the user topic a message
        // from this device is an echo whatever its type. Its own file request is the exception and
        // is dropped.
        const QString own_other_type = R"({"type": "note", "from": "dev-me", "text": "x"})";
        const QString own_untyped = R"({"from": "dev-me", "text": "x"})";

        // refused is false unless a row sets it, so a row that leaves it out also demands that no
        // "dropped" warning appears.
        struct Row {
            const char* name;
            QString topic;
            QString payload;
            const char* handler;
            bool refused = false;
        };
        // An empty handler with refused unset is a silent drop: the topic is accepted, but the
        // message is malformed, not for this device or of no use. With refused set, the topic
        // itself may not carry the message, as with a clipboard on a wormhole, and the log has to
        // say so.
        const Row rows[] = {
            {"user: clipboard", USER_TOPIC, other_clip, "clipboard"},
            {"user: own clipboard", USER_TOPIC, own_clip, "echo"},
            {"user: clipboard already held", USER_TOPIC, held_clip, "echo"},
            {"user: request to me", USER_TOPIC, request, "file_request"},
            {"user: request to every device", USER_TOPIC, request_all, "file_request"},
            {"user: request with null to", USER_TOPIC, request_null_to, "file_request"},
            {"user: request to another device", USER_TOPIC, request_elsewhere, ""},
            {"user: request without token key", USER_TOPIC, request_no_token_key, ""},
            {"user: request without filename", USER_TOPIC, request_no_filename, ""},
            {"user: own request", USER_TOPIC, own_request, ""},
            {"user: ack", USER_TOPIC, ack, "file_ack"},
            {"user: ack to another device", USER_TOPIC, ack_elsewhere, ""},
            {"user: ack to nobody", USER_TOPIC, ack_no_to, ""},
            {"user: ack without file ID", USER_TOPIC, ack_no_id, ""},
            {"user: ack with a held text", USER_TOPIC, ack_held, ""},
            {"user: ready", USER_TOPIC, ready, "file_ready"},
            {"user: ready to another device", USER_TOPIC, ready_elsewhere, ""},
            {"user: other type", USER_TOPIC, other_type, ""},
            {"user: own other type", USER_TOPIC, own_other_type, "echo"},
            {"user: own untyped", USER_TOPIC, own_untyped, "echo"},
            {"user: not JSON", USER_TOPIC, "hello", ""},
            {"user: not an object", USER_TOPIC, R"(["clipboard"])", ""},
            {"user: number for a type", USER_TOPIC, R"({"type": 1, "from": "dev-b"})", ""},
            {"user: object for a text", USER_TOPIC,
             R"({"type": "clipboard", "from": "dev-b", "text": {}})", ""},
            {"user: array for a token", USER_TOPIC,
             R"({"type": "file_request", "from": "dev-b", "file_id": "f", "filename": "a", "token": []})",
             ""},
            {"wormhole: clipboard", WORMHOLE_TOPIC, other_clip, "", true},
            {"wormhole: clipboard already held", WORMHOLE_TOPIC, held_clip, "", true},
            {"wormhole: own clipboard", WORMHOLE_TOPIC, own_clip, "", true},
            {"wormhole: other type", WORMHOLE_TOPIC, other_type, "", true},
            {"wormhole: own untyped", WORMHOLE_TOPIC, own_untyped, "", true},
            {"wormhole: request", WORMHOLE_TOPIC, request, "file_request"},
            {"wormhole: own request", WORMHOLE_TOPIC, own_request, ""},
            {"wormhole: ack", WORMHOLE_TOPIC, ack, "file_ack"},
            {"wormhole: ready", WORMHOLE_TOPIC, ready, "file_ready"},
            {"wormhole: not JSON", WORMHOLE_TOPIC, "{", ""},
            {"another account's topic: ack", "u/bob/clip", ack, "", true},
            {"another account's topic: clipboard", "u/bob/clip", other_clip, "", true},
            {"below the user topic: clipboard", USER_TOPIC + "/x", other_clip, "", true},
            {"presence: any payload", USER_TOPIC + "/presence/dev-b", "not JSON",
             "presence:dev-b:not JSON"},
            {"presence: deeper topic", USER_TOPIC + "/presence/dev-b/x", ack, "", true},
        };
        for (const Row& row : rows)
            QTest::newRow(row.name)
                << row.topic << row.payload << QString::fromLatin1(row.handler) << row.refused;
    }
    void routes() {
        QFETCH(QString, topic);
        QFETCH(QString, payload);
        QFETCH(QString, handler);
        QFETCH(bool, refused);
        Recorder seen;
        MessageRouter router(seen.handlers());
        // Anchored at the start, so it matches the router's own line and not a warning that merely
        // contains the word.
        const QRegularExpression dropped(QStringLiteral("^dropped "));
        // Both calls act on messages that come later, so they stand before route().
        // ignoreMessage() also fails the test when the warning never comes, so the log is checked
        // in both directions.
        if (refused)
            QTest::ignoreMessage(QtWarningMsg, dropped);
        else
            QTest::failOnWarning(dropped);
        router.route(here(), topic, payload);
        // An empty cell must become an empty list; a list that holds one empty string would not
        // match a Recorder that nobody called.
        QCOMPARE(seen.calls, handler.isEmpty() ? QStringList{} : QStringList{handler});
    }

    // The handler gets the message as read, not a copy of some other one's fields.
    void handlers_get_the_parsed_message() {
        Recorder seen;
        MessageRouter router(seen.handlers());
        router.route(here(), WORMHOLE_TOPIC,
                     file_request_message("dev-b", ME, "f9", QString::fromUtf8("é.pdf"),
                                          WORMHOLE_TOPIC, std::nullopt));
        QCOMPARE(seen.calls, QStringList{"file_request"});
        QVERIFY(seen.last);
        QCOMPARE(seen.last->file_id, std::optional<QString>("f9"));
        QCOMPARE(seen.last->filename, std::optional<QString>(QString::fromUtf8("é.pdf")));
        // The user topic is passed in, but the answer goes to the wormhole topic that the request
        // names.
        QCOMPARE(seen.last->answer_topic(USER_TOPIC), WORMHOLE_TOPIC);
        // The token was std::nullopt, yet its key was sent: a null token and an absent one stay
        // distinguishable after parsing, and routing depends on that difference.
        QVERIFY(seen.last->token_key_present);
        QVERIFY(!seen.last->token);
    }

    // Once a wormhole is left its topic is nobody's: what still comes on it does nothing, and
    // a missing handler drops its messages rather than failing.
    void closed_wormhole_and_missing_handlers() {
        Recorder seen;
        MessageRouter router(seen.handlers());
        // The same ack reaches file_ack while the wormhole is open; without one in the addressing,
        // its topic is refused like a stranger's.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^dropped ")));
        router.route(here(std::nullopt), WORMHOLE_TOPIC, file_ack_message("dev-b", ME, "f1"));
        QCOMPARE(seen.calls, QStringList{});

        // Nothing is compared after these calls: getting through them is the test. The first text
        // is HELD, although there is no holds_text to ask about it.
        MessageRouter bare{MessageHandlers{}};
        bare.route(here(), USER_TOPIC, clipboard_message("dev-b", HELD));
        bare.route(here(), USER_TOPIC, file_ack_message("dev-b", ME, "f1"));
        bare.route(here(), USER_TOPIC + "/presence/dev-b", presence_message("dev-b", true));
    }

    // A wormhole member that floods the topic with what it may not send leaves one line in the
    // log, not one per message; another topic gets its own line.
    void refusals_are_logged_once_per_topic() {
        Recorder seen;
        MessageRouter router(seen.handlers());
        const QRegularExpression dropped(QStringLiteral("^dropped "));
        // Each ignoreMessage() absorbs one warning, so the first refusal on either topic needs a
        // call of its own.
        QTest::ignoreMessage(QtWarningMsg, dropped);
        router.route(here(), WORMHOLE_TOPIC, clipboard_message("dev-b", "1"));
        QTest::ignoreMessage(QtWarningMsg, dropped);
        router.route(here(), "u/bob/clip", clipboard_message("dev-b", "1"));
        // Set only after the two expected warnings have been used up; from here on, one more
        // "dropped" line fails the test.
        QTest::failOnWarning(dropped);
        for (int i = 0; i < 3; ++i) {
            // The topics alternate, so a router that remembered just the last refused topic would
            // log again and fail.
            router.route(here(), WORMHOLE_TOPIC, clipboard_message("dev-b", QString::number(i)));
            router.route(here(), "u/bob/clip", clipboard_message("dev-b", QString::number(i)));
        }
        // A file message on the same topic still goes through.
        router.route(here(), WORMHOLE_TOPIC, file_ack_message("dev-b", ME, "f1"));
        // The eight refused clipboards left no call behind; only the ack did.
        QCOMPARE(seen.calls, QStringList{"file_ack"});
    }

    // The unseal hook sees a message first: what it opens is what the rules then judge (an
    // opened text the clipboard holds is an echo), and what it refuses reaches nobody.
    void unseal_opens_or_drops_before_the_rules() {
        Recorder r;
        MessageHandlers h = r.handlers();
        // The hook changes the message in place. True lets it go on to the rules, false drops it;
        // messages that are not sealed pass unchanged.
        h.unseal = [](SyncMessage& m, TopicKind) {
            if (!m.is(CLIPBOARD_SEALED_TYPE))
                return true;
            if (m.box != QStringLiteral("opens"))
                return false;
            // The type has to change together with the text, so that the rules treat the opened
            // message as an ordinary clipboard message.
            m.type = CLIPBOARD_TYPE;
            m.text = m.nonce; // the test's stand-in for the opened text
            return true;
        };
        MessageRouter router(std::move(h));
        // Four cases in a row: opened with a new text, opened with the held text, refused by the
        // hook, and a box that would open but comes on the wormhole topic, where a clipboard is
        // not accepted. The first two alone reach a handler.
        router.route(here(), USER_TOPIC, clipboard_sealed_message("dev-b", "secret", "opens"));
        router.route(here(), USER_TOPIC, clipboard_sealed_message("dev-b", HELD, "opens"));
        router.route(here(), USER_TOPIC, clipboard_sealed_message("dev-b", "x", "does not"));
        router.route(here(), WORMHOLE_TOPIC, clipboard_sealed_message("dev-b", "x", "opens"));
        QCOMPARE(r.calls, (QStringList{"clipboard", "echo"}));
        // The last call was the echo, and it received the opened text, which the message carried
        // in its nonce before the hook ran.
        QCOMPARE(r.last->text, std::optional<QString>(HELD));
    }
};

QTEST_GUILESS_MAIN(TestMessageRouter)
#include "test_message_router.moc"
