// The clipboard between two computers: a text copied on A lands in B's clipboard, B publishes it
// once more and the exchange ends there, and a text copied on B lands in A's; texts of every
// kind arrive byte for byte. The first scenario runs once more with the two computers on
// different replicas of the service (the e2e_clipboard_replicas test).
#include <QTest>
#include <QUuid>

#include "e2e/scenario.h"

using namespace tandrel::e2e;

namespace {

// A text of exactly `bytes` UTF-8 bytes: lines of mixed ASCII, accents, a euro sign and a tab.
QByteArray big_text(qsizetype bytes) {
    QByteArray text;
    for (int line = 0; text.size() < bytes; ++line)
        text += QStringLiteral("line %1: Grüße € naïve\tcafé ").arg(line).toUtf8() +
                QByteArray(40, char('a' + line % 26)) + '\n';
    text.truncate(bytes);
    // Never end inside a multi-byte character.
    while (!text.isEmpty() && (uchar(text.back()) & 0xc0) == 0x80)
        text.back() = 'x';
    if (!text.isEmpty() && uchar(text.back()) >= 0xc0)
        text.back() = 'x';
    return text;
}

} // namespace

class E2eClipboard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void text_copied_on_a_reaches_b_and_is_published_once_more_only() {
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error));
        QTest::qWait(QUIET_MS); // the warm-up exchange is over

        const qsizetype from = s.monitor().live_count();
        const QString text = QStringLiteral("copied on A ") + QUuid::createUuid().toString();
        QVERIFY2((error = p.a->copy(text.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return p.b->clipboard() == text.toUtf8(); }, 30000, 100),
                 "the text did not reach B's clipboard");
        QVERIFY2(s.wait_message(from, p.stored_b.device_id, text), "B did not publish it again");
        QTest::qWait(QUIET_MS);

        const QList<SyncMessage> seen = s.sync_messages(from);
        QStringList described;
        for (const SyncMessage& m : seen)
            described.append(QStringLiteral("%1 from %2").arg(m.type, m.from));
        QVERIFY2(seen.size() == 2, qPrintable(QStringLiteral("messages on the topic: ") +
                                              described.join(QStringLiteral("; "))));
        QCOMPARE(seen[0].type, QStringLiteral("clipboard"));
        QCOMPARE(seen[0].from, p.stored_a.device_id);
        QCOMPARE(seen[0].text, text);
        QCOMPARE(seen[1].type, QStringLiteral("clipboard"));
        QCOMPARE(seen[1].from, p.stored_b.device_id);
        QCOMPARE(seen[1].text, text);
        // A's clipboard is left as it was.
        QCOMPARE(p.a->clipboard(), std::optional<QByteArray>(text.toUtf8()));

        // And the other way round.
        const qsizetype back_from = s.monitor().live_count();
        const QString answer = QStringLiteral("copied on B ") + QUuid::createUuid().toString();
        QVERIFY2((error = p.b->copy(answer.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return p.a->clipboard() == answer.toUtf8(); }, 30000, 100),
                 "the text did not reach A's clipboard");
        QVERIFY2(s.wait_message(back_from, p.stored_a.device_id, answer),
                 "A did not publish it again");
        QCOMPARE(p.a->open_boxes(), QStringList());
        QCOMPARE(p.b->open_boxes(), QStringList());

        // With replicas, each computer signed up or in and fetched its configuration through
        // its own one, and nothing reached the service past the load balancer's routes.
        Service& service = s.service();
        if (service.replicas() > 1) {
            QVERIFY2(service.refused_connections().isEmpty(),
                     qPrintable(service.refused_connections().join(QLatin1Char('\n'))));
            QVERIFY(service.connections(p.a->home(), 0) > 0);
            QVERIFY(service.connections(p.b->home(), 1) > 0);
        }
    }

    void texts_of_every_kind_arrive_byte_for_byte() {
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error));

        const QList<std::pair<QString, QByteArray>> texts = {
            {QStringLiteral("accents and symbols"),
             QStringLiteral("Grüße aus Köln – naïve café, ½ € £ ¥ © ™ → ∑ ∞ Ωμ 你好 日本語 "
                            "עברית العربية")
                 .toUtf8()},
            {QStringLiteral("emoji"),
             QStringLiteral("😀 👍🏽 👩‍👩‍👧‍👦 🇩🇪 ❤️ 🧪 \U0001F9D1\u200D\U0001F680").toUtf8()},
            {QStringLiteral("quotes and backslashes"),
             // Written out with escapes: moc misreads raw strings with a backslash.
             QByteArray("She said \"hi\" and 'bye'; C:\\temp\\new \"\\u00e9\" \\\\ / "
                        "{\"json\": [1, 2]}")},
            {QStringLiteral("tabs and line breaks"),
             QByteArray("col1\tcol2\tcol3\nline two\r\nline three\r\n\n\tindented\n  trailing  ")},
            {QStringLiteral("1 MiB"), big_text(1024 * 1024)},
        };
        for (const auto& [label, text] : texts) {
            const qsizetype from = s.monitor().live_count();
            QVERIFY2((error = p.a->copy(text)).isEmpty(), qPrintable(error));
            std::optional<QByteArray> on_b;
            const bool arrived = wait_until(
                [&] {
                    on_b = p.b->clipboard();
                    return on_b == text;
                },
                60000, 200);
            QVERIFY2(arrived, qPrintable(QStringLiteral("%1: B's clipboard holds %2 bytes, not "
                                                        "the %3 bytes copied on A")
                                             .arg(label)
                                             .arg(on_b ? on_b->size() : -1)
                                             .arg(text.size())));
            // On the wire the message carries exactly the text, and B sends it back unchanged.
            QVERIFY2(s.wait_message(from, p.stored_a.device_id, QString::fromUtf8(text)),
                     qPrintable(label + QStringLiteral(": A's message does not carry the text")));
            QVERIFY2(s.wait_message(from, p.stored_b.device_id, QString::fromUtf8(text)),
                     qPrintable(label + QStringLiteral(": B's message does not carry the text")));
            // A's clipboard is left as it was. (Not read for a large text, which xclip owns
            // there and serves badly to a second reader beside tandrel's poll.)
            if (text.size() < LARGE_TEXT)
                QCOMPARE(p.a->clipboard(), std::optional<QByteArray>(text));
        }
    }
};

QTEST_MAIN(E2eClipboard)
#include "e2e_clipboard.moc"
