// Transfers that survive a dropped connection: the client's transfer manager against a real
// tandrel-server, with a pass-through in between that cuts connections midway. A 64 MiB file
// goes up and down again; a download goes on with a range from what it holds, an upload asks
// the relay what it kept and sends the rest. The file arrives byte for byte, the progress never
// goes back, and a cut in every attempt ends in the error. The same holds for a file sealed
// under the account's key while it streams, and a sealed file changed at the relay is refused.
// Beside them, three files sent at once against the account's quota on the relay.

#include "core/config_manager.h"
#include "support/cutting_proxy.h"
#include "support/server_fixture.h"
#include "support/test_env.h"
#include "transfer/file_transfer_manager.h"
#include "transfer/http_transfer.h"
#include "transfer/sealed_file.h"

#include <algorithm>
#include <map>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>
#include <QUuid>

using namespace tandrel;
using tandrel::test::CuttingProxy;
using tandrel::test::ServerFixture;

namespace {

constexpr qint64 SIZE = 64ll * 1024 * 1024;
// The rows' files stay in the relay until they expire: the quota leaves room for all of them.
constexpr qint64 ROOM = 16 * SIZE;
constexpr int DEADLINE_MS = 120000;

QByteArray sha256_of_file(const QString& path) {
    QFile f(path);
    QCryptographicHash h(QCryptographicHash::Sha256);
    return f.open(QIODevice::ReadOnly) && h.addData(&f) ? h.result() : QByteArray();
}

// What one transfer reported, in order.
struct Seen {
    QList<int> progress;
    QString finished; // the saved path, or "sent"
    QString error;
    bool ended() const { return !finished.isEmpty() || !error.isEmpty(); }
    bool never_went_back() const {
        for (qsizetype i = 1; i < progress.size(); ++i)
            if (progress[i] >= 0 && progress[i] < progress[i - 1])
                return false;
        return true;
    }
};

SecretKey key_of(char fill) {
    return *SecretKey::from_stored_form(std::string(SecretKey::SIZE * 2, fill));
}

// Every file and folder in the received folder.
QStringList received_files() {
    QStringList found;
    const QString dir = QFile::decodeName(QByteArray::fromStdString(received_dir()));
    for (QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        found << it.next();
    return found;
}

} // namespace

class TestResumedTransfers : public QObject {
    Q_OBJECT

    ServerFixture server;
    std::unique_ptr<CuttingProxy> proxy;
    std::unique_ptr<test::TempHome> home;
    QJsonObject bundle;
    QString sender, receiver, file, file_hash;

    QString device() {
        const QJsonObject o{{"email", "resume@example.com"},
                            {"username", bundle["username"]},
                            {"password", bundle["password"]},
                            {"operating_system", "linux"}};
        return server.post("/register_device", QJsonDocument(o).toJson()).json()["device_id"].toString();
    }

    std::pair<QString, QString> token() {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        const QJsonObject o{{"file_id", id},
                            {"sender_device_id", sender},
                            {"receiver_device_id", receiver},
                            {"mqtt_username", bundle["username"]},
                            {"mqtt_password", bundle["password"]}};
        return {id, server.post("/file_transfer/create", QJsonDocument(o).toJson()).json()["token"].toString()};
    }

    // A manager for the real service, whose remote configuration names the pass-through as the
    // relay; the waits between attempts are short here.
    std::unique_ptr<FileTransferManager> manager() {
        auto m = std::make_unique<FileTransferManager>(
            ServiceEndpoint{server.base_url().toStdString(), server.ca_file().toStdString()});
        m->set_resume_waits({std::chrono::milliseconds(50), std::chrono::milliseconds(50),
                             std::chrono::milliseconds(50)});
        return m;
    }

    Seen upload(FileTransferManager& m, const QString& id, const QString& tok,
                const std::optional<SecretKey>& key = std::nullopt) {
        Seen seen;
        connect(&m, &FileTransferManager::send_progress, this, [&](const QString&, int p) { seen.progress << p; });
        connect(&m, &FileTransferManager::send_finished, this, [&](const QString&) { seen.finished = "sent"; });
        connect(&m, &FileTransferManager::send_error, this, [&](const QString&, const QString& e) { seen.error = e; });
        m.send(id, file, tok, key);
        (void)QTest::qWaitFor([&] { return seen.ended(); }, DEADLINE_MS); // the caller checks ended()
        m.disconnect(this);
        return seen;
    }

    Seen download(FileTransferManager& m, const QString& id, const QString& tok,
                  const std::optional<SecretKey>& key = std::nullopt) {
        Seen seen;
        connect(&m, &FileTransferManager::recv_progress, this, [&](const QString&, int p) { seen.progress << p; });
        connect(&m, &FileTransferManager::recv_finished, this, [&](const QString&, const QString& p) { seen.finished = p; });
        connect(&m, &FileTransferManager::recv_error, this, [&](const QString&, const QString& e) { seen.error = e; });
        m.receive(id, QStringLiteral("big.bin"), tok, key);
        (void)QTest::qWaitFor([&] { return seen.ended(); }, DEADLINE_MS); // the caller checks ended()
        m.disconnect(this);
        return seen;
    }

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        if (!test::secret_service_available())
            QSKIP("no Secret Service in this session");
        home = std::make_unique<test::TempHome>();
        const quint16 port = test::free_port();
        server.set_https_port(port);
        proxy = std::make_unique<CuttingProxy>(port);
        QVERIFY(proxy->ok());
        QVERIFY2(server.start({"--max-file-size", QString::number(SIZE), "--relay-quota",
                               QString::number(ROOM), "--public-port",
                               QString::number(proxy->port())}),
                 qPrintable(server.error()));
        QString why;
        bundle = server.sign_up("resume@example.com", "correct horse", &why);
        QVERIFY2(!bundle.isEmpty(), qPrintable(why));
        ConfigManager().save_ssl_creds(parse_json(QJsonDocument(bundle).toJson().toStdString()));
        sender = device();
        receiver = device();
        QVERIFY(!sender.isEmpty() && !receiver.isEmpty());

        file = QDir(home->path()).filePath("big.bin");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < SIZE; written += block.size()) {
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()),
                                                  block.size() / 4);
            f.write(block);
        }
        f.close();
        file_hash = QString::fromLatin1(sha256_of_file(file).toHex());
    }
    void cleanupTestCase() {
        if (proxy)
            proxy->stop();
        if (home)
            ConfigManager().clear_all();
        QVERIFY(server.stop());
    }

    // Three files sent at once, of which two fit in the account's quota: one ends in the relay's
    // refusal, in the relay's words, and the other two are sent. (Before the cuts below, whose
    // files would count against the quota.)
    void three_sends_at_once_of_which_two_fit() {
        constexpr qint64 SMALL = 3 * 1024 * 1024;
        const QString quota = QString::number(2 * SMALL + SMALL / 2);
        const QStringList args = {"--max-file-size", QString::number(SIZE), "--public-port",
                                  QString::number(proxy->port())};
        QVERIFY(server.stop());
        QVERIFY2(server.start(args + QStringList{"--relay-quota", quota}), qPrintable(server.error()));
        proxy->pass_all();
        const QString small = QDir(home->path()).filePath("small.bin");
        {
            QFile f(small);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(SMALL, 'x'));
        }
        auto m = manager();
        std::map<QString, Seen> seen;
        connect(m.get(), &FileTransferManager::send_finished, this,
                [&](const QString& id) { seen[id].finished = "sent"; });
        connect(m.get(), &FileTransferManager::send_error, this,
                [&](const QString& id, const QString& e) { seen[id].error = e; });
        std::vector<std::pair<QString, QString>> sends;
        for (int i = 0; i < 3; ++i) {
            sends.push_back(token());
            m->send(sends.back().first, small, sends.back().second);
        }
        const auto all_ended = [&] {
            return seen.size() == 3 &&
                   std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.second.ended(); });
        };
        QTRY_VERIFY_WITH_TIMEOUT(all_ended(), DEADLINE_MS);
        m->disconnect(this);
        QStringList errors;
        for (const auto& [id, tok] : sends) {
            if (!seen[id].error.isEmpty()) {
                errors << seen[id].error;
                continue;
            }
            // Delivered, so that nothing of this test counts against the next ones.
            const Seen down = download(*m, id, tok);
            QVERIFY2(down.error.isEmpty(), qPrintable(down.error));
            QCOMPARE(QFileInfo(down.finished).size(), SMALL);
            QFile::remove(down.finished);
        }
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains("would pass its " + quota + " bytes"), qPrintable(errors[0]));
        QVERIFY(server.stop());
        QVERIFY2(server.start(args + QStringList{"--relay-quota", QString::number(ROOM)}),
                 qPrintable(server.error()));
    }

    // Cuts after this many bytes of a connection, on each leg (0: none; -1 cuts: every attempt).
    void file_survives_cuts_data() {
        QTest::addColumn<qint64>("up_after");
        QTest::addColumn<int>("up_cuts");
        QTest::addColumn<qint64>("down_after");
        QTest::addColumn<int>("down_cuts");
        QTest::addColumn<QString>("ends"); // "whole", "upload fails", "download fails"
        QTest::addColumn<bool>("sealed");
        constexpr qint64 MiB = 1 << 20;
        QTest::newRow("one cut on each leg") << 20 * MiB << 1 << 20 * MiB << 1 << "whole" << false;
        QTest::newRow("three cuts on each leg") << 20 * MiB << 3 << 20 * MiB << 3 << "whole" << false;
        QTest::newRow("every download attempt cut") << 0ll << 0 << 8 * MiB << -1 << "download fails" << false;
        QTest::newRow("every upload attempt cut") << 8 * MiB << -1 << 0ll << 0 << "upload fails" << false;
        // The cuts fall inside the stream's pieces: each leg goes on from a piece boundary.
        QTest::newRow("sealed, three cuts on each leg") << 20 * MiB << 3 << 20 * MiB << 3 << "whole" << true;
        QTest::newRow("sealed, every download attempt cut") << 0ll << 0 << 8 * MiB << -1 << "download fails" << true;
    }
    void file_survives_cuts() {
        QFETCH(qint64, up_after);
        QFETCH(int, up_cuts);
        QFETCH(qint64, down_after);
        QFETCH(int, down_cuts);
        QFETCH(QString, ends);
        QFETCH(bool, sealed);
        const auto [id, tok] = token();
        QVERIFY(!tok.isEmpty());
        auto m = manager();
        const std::optional<SecretKey> key =
            sealed ? std::optional(key_of('e')) : std::nullopt;

        if (up_after > 0)
            proxy->cut(CuttingProxy::Direction::Upload, up_after, up_cuts);
        else
            proxy->pass_all();
        const int cuts_before = proxy->cuts();
        const Seen up = upload(*m, id, tok, key);
        QVERIFY2(up.ended(), "the upload did not end");
        QVERIFY(up.never_went_back());
        if (ends == "upload fails") {
            QVERIFY2(!up.error.isEmpty(), "a cut in every attempt still finished");
            QCOMPARE(proxy->cuts() - cuts_before, 4); // the first try and three more
            return;
        }
        QVERIFY2(up.error.isEmpty(), qPrintable(up.error));
        QCOMPARE(proxy->cuts() - cuts_before, up_cuts);
        QCOMPARE(up.progress.last(), 100);

        proxy->cut(CuttingProxy::Direction::Download, down_after, down_cuts);
        const qint64 down_before = proxy->passed(CuttingProxy::Direction::Download);
        const QStringList received_before = received_files();
        const Seen down = download(*m, id, tok, key);
        QVERIFY2(down.ended(), "the download did not end");
        QVERIFY(down.never_went_back());
        if (ends == "download fails") {
            QVERIFY2(!down.error.isEmpty(), "a cut in every attempt still finished");
            QVERIFY(down.finished.isEmpty());
            // A sealed one leaves no partial of its plain bytes behind.
            if (sealed)
                QCOMPARE(received_files(), received_before);
            return;
        }
        QVERIFY2(down.error.isEmpty(), qPrintable(down.error));
        QCOMPARE(QString::fromLatin1(sha256_of_file(down.finished).toHex()), file_hash);
        QCOMPARE(down.progress.last(), 100);
        // Each attempt went on where the last one stopped: hardly more than the file moved.
        // What the client's socket held when its connection was reset is lost and fetched
        // again (about 3 MiB here once the server sends faster than this build of the client
        // takes it); an attempt that started over would move the 20 MiB before its cut again.
        constexpr qint64 HELD_AT_A_CUT = 8ll << 20;
        const qint64 moved = proxy->passed(CuttingProxy::Direction::Download) - down_before;
        QVERIFY2(moved < SIZE + SIZE / 50 + down_cuts * HELD_AT_A_CUT, qPrintable(QString::number(moved)));
        QFile::remove(down.finished);
        if (sealed)
            QVERIFY(QDir().rmdir(QFileInfo(down.finished).absolutePath()));
    }

    // Whoever holds the relay's folder changes one byte in the middle of a sealed file: the
    // download fails on the piece that holds it, and keeps nothing of what came before.
    void sealed_file_changed_at_the_relay_is_refused() {
        const auto [id, tok] = token();
        QVERIFY(!tok.isEmpty());
        auto m = manager();
        proxy->pass_all();
        const Seen up = upload(*m, id, tok, key_of('e'));
        QVERIFY2(up.ended() && up.error.isEmpty(), qPrintable(up.error));

        QString stored;
        for (QDirIterator it(server.data_dir(), QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();) {
            const QString path = it.next();
            if (it.fileName() == id)
                stored = path;
        }
        QVERIFY2(!stored.isEmpty(), "the relay's copy is not in its folder");
        QFile f(stored);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QCOMPARE(f.size(), qint64(sealed_stream_size(quint64(SIZE))));
        QVERIFY(f.seek(f.size() / 2));
        char byte = 0;
        QVERIFY(f.getChar(&byte) && f.seek(f.size() / 2) && f.putChar(char(byte ^ 0x20)));
        f.close();

        const QStringList received_before = received_files();
        const Seen down = download(*m, id, tok, key_of('e'));
        QVERIFY2(down.ended(), "the download did not end");
        QCOMPARE(down.error, QString::fromUtf8(SEALED_FILE_REFUSED));
        QVERIFY(down.finished.isEmpty());
        QCOMPARE(received_files(), received_before);
    }
};

QTEST_GUILESS_MAIN(TestResumedTransfers)
#include "test_resumed_transfers.moc"
