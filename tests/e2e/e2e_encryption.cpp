// End-to-end encryption between two computers of one account: turned on on A, A's texts stop
// reaching B until B enters the passphrase (a wrong one is refused), then texts go both ways;
// the broker keeps only ciphertext, a plain text injected with the account's own login is not
// taken over, a file goes from A to B without the relay ever holding its bytes or its name, and
// turning it off on A returns both to plain sync.
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QFile>
#include <QTest>
#include <QUuid>

#include "e2e/scenario.h"
#include "e2e/screen.h"

using namespace tandrel::e2e;

namespace {

const QString TITLE = QStringLiteral("End-to-End Encryption");

// Opens the dialog on the computer's window (Ctrl+E) and answers it with the keys given.
QString answer_dialog(Desktop& d, const QStringList& typed) {
    return d.answer_dialog(QStringLiteral("ctrl+e"), TITLE, typed);
}

QByteArray pattern_bytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x & 0xff);
    }
    return bytes;
}

// Every file below the folder that holds these bytes.
QStringList files_holding(const QString& dir, const QByteArray& bytes) {
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(bytes))
            found.append(f.fileName());
    }
    return found;
}

} // namespace

class E2eEncryption : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        if (const QString why = Service::client_build_unsuitable(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }

    void encrypted_sync_between_two_computers() {
        Scenario s;
        Pair p;
        QString error;
        QVERIFY2((error = s.two_computers(&p)).isEmpty(), qPrintable(error));
        const QString passphrase = QStringLiteral("orbit lantern 42 cobalt");
        s.add_secret(QStringLiteral("passphrase"), passphrase);

        // On on A: the key in its store, the key check retained beside the user topic.
        QVERIFY2((error = answer_dialog(*p.a, {passphrase, passphrase})).isEmpty(),
                 qPrintable(error));
        QVERIFY2(wait_until([&] { return p.a->secret("e2e_key").has_value(); }, 30000),
                 qPrintable(s.diagnose()));
        s.add_secret(QStringLiteral("end-to-end key"), *p.a->secret("e2e_key"));
        QVERIFY(wait_until([&] { return p.a->open_boxes().isEmpty(); }, 10000));

        // The text the broker kept in the clear from before is gone from it.
        QVERIFY2((error = s.monitor().restart()).isEmpty(), qPrintable(error));
        QTest::qWait(1000); // a retained message comes right after the subscription
        for (const auto& m : s.monitor().retained_messages())
            QVERIFY(!m.payload.contains(p.first_text.toUtf8()));

        // A's copy goes out sealed, and B, without the key, leaves its clipboard alone.
        const qsizetype from = s.monitor().live_count();
        const QString secret_text = QStringLiteral("pin 7301 ") + QUuid::createUuid().toString();
        QVERIFY2((error = p.a->copy(secret_text.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY(wait_until([&] { return s.sync_messages(from).size() >= 1; }, 20000));
        QTest::qWait(QUIET_MS);
        const QList<SyncMessage> sealed = s.sync_messages(from);
        QCOMPARE(sealed.size(), 1);
        QCOMPARE(sealed[0].type, QStringLiteral("clipboard_sealed"));
        QCOMPARE(sealed[0].from, p.stored_a.device_id);
        QVERIFY(!sealed[0].text);
        for (const auto& m : s.monitor().live_messages(from))
            QVERIFY(!m.payload.contains(secret_text.toUtf8()));
        QCOMPARE(p.b->clipboard(), std::optional<QByteArray>(p.first_text.toUtf8()));

        // A wrong passphrase on B: refused, the dialog stays, nothing is stored.
        QVERIFY2(
            (error = answer_dialog(*p.b, {QStringLiteral("a wrong passphrase here")})).isEmpty(),
            qPrintable(error));
        QTest::qWait(4000); // the derivation, and the answer to it
        QVERIFY(p.b->open_boxes().contains(TITLE));
        QVERIFY(!p.b->secret("e2e_key"));
        QCOMPARE(p.b->clipboard(), std::optional<QByteArray>(p.first_text.toUtf8()));

        // The right one: B takes over A's last text, and then texts go both ways.
        p.b->focus(p.b->wait_window(TITLE, 5000));
        p.b->type(passphrase);
        p.b->key(QStringLiteral("Return"));
        QVERIFY2(wait_until([&] { return p.b->clipboard() == secret_text.toUtf8(); }, 30000),
                 qPrintable(s.diagnose()));
        QCOMPARE(p.b->secret("e2e_key"), p.a->secret("e2e_key"));
        const QString answer = QStringLiteral("answer from B ") + QUuid::createUuid().toString();
        QVERIFY2((error = p.b->copy(answer.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return p.a->clipboard() == answer.toUtf8(); }, 30000),
                 qPrintable(s.diagnose()));

        // A file from A to B: byte for byte in B's Downloads, while the relay's folder never
        // holds its bytes or its name (looked at all through the transfer).
        const QString name =
            QStringLiteral("payroll-%1.bin").arg(QUuid::createUuid().toString(QUuid::Id128));
        const QByteArray bytes = pattern_bytes(300 * 1024 + 11);
        const QString outbox = QDir(s.root()).filePath(QStringLiteral("to_send"));
        QVERIFY(QDir().mkpath(outbox));
        {
            QFile f(QDir(outbox).filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        }
        const auto devices = s.service().devices(p.account.email, p.stored_a.username,
                                                 p.stored_a.mqtt_password, &error);
        QVERIFY2(devices, qPrintable(error));
        int b_index = -1;
        for (int i = 0; i < devices->size(); ++i)
            if (devices->at(i).toObject().value(QStringLiteral("device_id")).toString() ==
                p.stored_b.device_id)
                b_index = i;
        QVERIFY(b_index >= 0);
        QVERIFY(wait_until(
            [&] {
                return read_device_grid(*p.a, s.layout(), int(devices->size())).entries ==
                       devices->size();
            },
            45000, 500));
        QVERIFY2((error = open_device_menu(*p.a, s.layout(), b_index)).isEmpty(),
                 qPrintable(error));
        QVERIFY(p.a->key(QStringLiteral("Down Down Down Return")));
        const XWindow picker = p.a->wait_window(QStringLiteral("Select files to send"), 20000);
        QVERIFY(picker);
        QTest::qWait(500);
        QVERIFY(p.a->focus(picker));
        QVERIFY(p.a->type(QDir(outbox).filePath(name)));
        QTest::qWait(300);
        QVERIFY(p.a->key(QStringLiteral("Return")));
        const QString landed_path = QDir(p.b->home()).filePath(QStringLiteral("Downloads/") + name);
        const QByteArray middle = bytes.mid(150 * 1024, 64);
        QStringList seen_in_relay;
        QVERIFY2(wait_until(
                     [&] {
                         seen_in_relay += files_holding(s.service().data_dir(), middle);
                         seen_in_relay += files_holding(s.service().data_dir(), name.toUtf8());
                         return QFile::exists(landed_path) &&
                                p.b->open_boxes().contains(QStringLiteral("All Files Received"));
                     },
                     60000, 50),
                 qPrintable(s.diagnose()));
        QCOMPARE(seen_in_relay, QStringList());
        {
            QFile f(landed_path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY(f.readAll() == bytes);
        }
        QVERIFY(p.a->wait_window(QStringLiteral("All Files Sent"), 30000));
        QVERIFY(p.a->answer_box(QStringLiteral("All Files Sent")));
        QVERIFY(p.b->answer_box(QStringLiteral("All Files Received")));
        QVERIFY(wait_until(
            [&] { return p.a->open_boxes().isEmpty() && p.b->open_boxes().isEmpty(); }, 10000));

        // A plain text published with the account's own login (whoever runs the broker could)
        // is taken over by neither.
        const QString injected = QStringLiteral("injected ") + QUuid::createUuid().toString();
        QVERIFY(s.monitor().publish(
            QStringLiteral("{\"type\": \"clipboard\", \"from\": \"x\", \"text\": \"%1\"}")
                .arg(injected)
                .toUtf8()));
        QTest::qWait(QUIET_MS);
        QCOMPARE(p.a->clipboard(), std::optional<QByteArray>(answer.toUtf8()));
        QCOMPARE(p.b->clipboard(), std::optional<QByteArray>(answer.toUtf8()));

        // What the broker keeps: the retained message a new subscription gets is sealed, and no
        // file of the service's data folder holds any of the texts, the broker's store
        // included, written now (as an operator would make it) rather than at its autosave.
        QVERIFY2((error = s.monitor().restart()).isEmpty(), qPrintable(error));
        QVERIFY(wait_until([&] { return !s.monitor().retained_messages().isEmpty(); }, 10000));
        const QByteArray retained = s.monitor().retained_messages().last().payload;
        QCOMPARE(parse_sync_message(retained).type, QStringLiteral("clipboard_sealed"));
        QVERIFY(!retained.contains(answer.toUtf8()));
        QVERIFY2((error = s.service().save_broker_store()).isEmpty(), qPrintable(error));
        QFile store(QDir(s.service().data_dir()).filePath(QStringLiteral("broker/mosquitto.db")));
        QVERIFY(store.open(QIODevice::ReadOnly) && store.readAll().contains(retained));
        for (const QString& text : {p.first_text, secret_text, answer})
            QCOMPARE(files_holding(s.service().data_dir(), text.toUtf8()), QStringList());

        // Off on A: both back to plain sync, and B's key gone too.
        QVERIFY2((error = answer_dialog(*p.a, {})).isEmpty(), qPrintable(error));
        QVERIFY2(
            wait_until([&] { return !p.a->secret("e2e_key") && !p.b->secret("e2e_key"); }, 30000),
            qPrintable(s.diagnose()));
        const qsizetype plain_from = s.monitor().live_count();
        const QString plain = QStringLiteral("plain again ") + QUuid::createUuid().toString();
        QVERIFY2((error = p.a->copy(plain.toUtf8())).isEmpty(), qPrintable(error));
        QVERIFY2(wait_until([&] { return p.b->clipboard() == plain.toUtf8(); }, 30000),
                 qPrintable(s.diagnose()));
        QCOMPARE(s.sync_messages(plain_from).value(0).type, QStringLiteral("clipboard"));
        QCOMPARE(p.a->open_boxes(), QStringList());
        QCOMPARE(p.b->open_boxes(), QStringList());
    }
};

QTEST_GUILESS_MAIN(E2eEncryption)
#include "e2e_encryption.moc"
