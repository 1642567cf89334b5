// What replicas of tandrel-server share, driven directly: the operator's secrets folder, read
// and never made, and one relay folder with one database under two relay stores (as two
// servers would have them), whose uploads, downloads and sweeps must not disturb each other.

#include "common/api_error.h"
#include "common/files.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "common/secrets_dir.h"
#include "relay/relay_service.h"
#include "db/sqlite_database.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tandrel::server;

namespace {

template <typename F> int status_of(F&& call) {
    try {
        call();
        return 200;
    } catch (const ApiError& e) {
        return e.status();
    }
}

template <typename F> QString failure_of(F&& call) {
    try {
        call();
        return {};
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
}

QString secrets_script() {
    return QStringLiteral(TANDREL_SOURCE_DIR "/scripts/make-server-secrets");
}

} // namespace

class TestServerSharedState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { init_crypto(); }

    // The folder the script makes is what a replica reads; each missing file stops the start
    // by name, and nothing is made in its place.
    void secrets_folder_is_read_never_made_data() {
        QTest::addColumn<QString>("missing");
        for (const char* f : {"ca.pem", "ca.key", "secret.key", "broker-admin.password"})
            QTest::newRow(f) << QString::fromLatin1(f);
    }
    void secrets_folder_is_read_never_made() {
        QFETCH(QString, missing);
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("secrets");
        QProcess make;
        make.start(secrets_script(), {dir});
        QVERIFY(make.waitForFinished(30000));
        QVERIFY2(make.exitCode() == 0, make.readAllStandardError().constData());

        const SecretsDir shared(dir.toStdString());
        shared.check();
        const Pki pki =
            Pki::load_shared(shared.ca_cert(), shared.ca_key(), tmp.filePath("data").toStdString());
        QCOMPARE(pki.ca_path(), shared.ca_cert());
        const Secrets secrets = Secrets::load_shared(shared.at_rest_key());
        QCOMPARE(secrets.open(Secrets::load_shared(shared.at_rest_key()).seal("x")).value_or(""),
                 std::string("x"));
        QCOMPARE(shared.admin_password().size(), std::size_t(64));

        // A second run would make another CA: refused, the folder as it was.
        make.start(secrets_script(), {dir});
        QVERIFY(make.waitForFinished(30000));
        QCOMPARE(make.exitCode(), 1);

        QVERIFY(QFile::remove(QDir(dir).filePath(missing)));
        const QString why = failure_of([&] { shared.check(); });
        QVERIFY2(why.contains(QDir(dir).filePath(missing)) && why.contains("missing"),
                 qPrintable(why));
        QVERIFY(!QFile::exists(QDir(dir).filePath(missing)));
    }

    // Files that are there but wrong are refused with the file's name, not replaced.
    void wrong_shared_files_are_refused() {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("secrets");
        QProcess make;
        make.start(secrets_script(), {dir});
        QVERIFY(make.waitForFinished(30000) && make.exitCode() == 0);
        const SecretsDir shared(dir.toStdString());

        write_private_file(shared.at_rest_key(), "short");
        QVERIFY(failure_of([&] {
                    Secrets::load_shared(shared.at_rest_key());
                }).contains(QString::fromStdString(shared.at_rest_key().string())));
        QCOMPARE(read_file(shared.at_rest_key()).value(), std::string("short"));

        // Another CA's key beside this CA's certificate.
        QTemporaryDir other;
        make.start(secrets_script(), {other.filePath("s")});
        QVERIFY(make.waitForFinished(30000) && make.exitCode() == 0);
        QVERIFY(QFile::remove(QString::fromStdString(shared.ca_key().string())));
        QVERIFY(QFile::copy(other.filePath("s/ca.key"),
                            QString::fromStdString(shared.ca_key().string())));
        QVERIFY(failure_of([&] {
                    Pki::load_shared(shared.ca_cert(), shared.ca_key(),
                                     tmp.filePath("data").toStdString());
                }).contains("do not belong together"));

        write_private_file(shared.broker_admin_password(), "\n");
        QVERIFY(failure_of([&] { shared.admin_password(); }).contains("empty"));
    }

    // Two servers on one database and one relay folder: an upload that one of them runs is not
    // touched by the other's sweep, the file it stored is served by the other, and an upload
    // whose server went away is given back by the other's sweep so the token can try again.
    void relay_folder_shared_by_two_servers() {
        QTemporaryDir dir;
        const std::string db = dir.filePath("tandrel.db").toStdString();
        const std::string folder = dir.filePath("relay").toStdString();
        SqliteDatabase store_a(db);
        SqliteDatabase store_b(db);
        std::int64_t now = 1'800'000'000;
        const auto clock = [&] { return now; };
        RelayService a(store_a, {folder, 3600, 1000, clock, 1});
        RelayService b(store_b, {folder, 3600, 1000, clock, 1});
        const QString part = dir.filePath("relay/%1.part");

        const std::string running = "0b6a4c9e-2f1d-4e8a-9c3b-5d7e1f2a3b4c";
        const std::string token = a.issue(1, running, "d1", "d2");
        auto upload = a.begin_upload(running, token, std::nullopt);
        a.write(upload, "first half ", 11);
        b.sweep();
        QVERIFY(QFile::exists(part.arg(QString::fromStdString(running))));
        QCOMPARE(status_of([&] { b.begin_upload(running, token, std::nullopt); }), 409);
        QCOMPARE(status_of([&] { b.open_download(running, token); }), 409);
        a.write(upload, "second half", 11);
        a.finish_upload(upload);
        const auto download = b.open_download(running, token);
        QCOMPARE(download.size, std::uint64_t(22));
        b.delivered(running);
        QCOMPARE(status_of([&] { a.open_download(running, token); }), 403);

        // The server of this upload dies: its lock goes with its descriptor.
        const std::string cut = "11111111-2222-4333-8444-555555555555";
        const std::string cut_token = a.issue(1, cut, "d1", "d2");
        {
            auto lost = a.begin_upload(cut, cut_token, std::nullopt);
            a.write(lost, "partial", 7);
            lost.blob.reset();
        }
        QCOMPARE(status_of([&] { b.begin_upload(cut, cut_token, std::nullopt); }), 409);
        b.sweep();
        // Given back, with what arrived kept for the sender to resume from (or upload anew).
        QVERIFY(QFile::exists(part.arg(QString::fromStdString(cut))));
        QCOMPARE(b.held_bytes(cut, cut_token).bytes, std::uint64_t(7));
        auto again = b.begin_upload(cut, cut_token, std::nullopt);
        b.write(again, "whole", 5);
        b.finish_upload(again);
        QCOMPARE(a.open_download(cut, cut_token).size, std::uint64_t(5));

        // Expiry: whichever sweeps first ends the transfer; the other finds nothing to do, and a
        // file deleted under it is no error.
        a.delivered(cut);
        const std::string left = "11111111-2222-4333-8444-666666666666";
        const std::string left_token = b.issue(1, left, "d1", "d2");
        auto stored = b.begin_upload(left, left_token, std::nullopt);
        b.write(stored, "never fetched", 13);
        b.finish_upload(stored);
        now += 3600;
        QCOMPARE(a.sweep(), std::size_t(1));
        QCOMPARE(b.sweep(), std::size_t(0));
        QVERIFY(QDir(dir.filePath("relay")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestServerSharedState)
#include "test_server_shared_state.moc"
