#include <atomic>
#include <memory>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QFile>
#include <QTest>

#include "core/config_manager.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "transfer/file_transfer.h"
#include "transfer/file_transfer_manager.h"

using namespace tandrel;
using tandrel::test::StubHttpsServer;

namespace {

// Every notification of a manager, one line each, in the order of arrival on this thread.
class Recorder : public QObject {
public:
    // A line is the kind, the file id and then the rest, parted by spaces; of() splits on them, so
    // an id must hold no space.
    QStringList lines;

    // Passing the recorder as context makes Qt run the lambdas on its thread, even for a signal
    // emitted on another one, so lines needs no lock. It must be called before a transfer starts,
    // or the first lines are lost.
    void watch(FileTransferManager* m) {
        connect(m, &FileTransferManager::send_progress, this,
                [this](const QString& f, int p) { lines << QStringLiteral("send_progress %1 %2").arg(f).arg(p); });
        connect(m, &FileTransferManager::send_finished, this,
                [this](const QString& f) { lines << "send_finished " + f; });
        connect(m, &FileTransferManager::send_error, this,
                [this](const QString& f, const QString& e) { lines << "send_error " + f + " " + e; });
        connect(m, &FileTransferManager::recv_started, this,
                [this](const QString& f, const QString& n) { lines << "recv_started " + f + " " + n; });
        connect(m, &FileTransferManager::recv_progress, this,
                [this](const QString& f, int p) { lines << QStringLiteral("recv_progress %1 %2").arg(f).arg(p); });
        connect(m, &FileTransferManager::recv_finished, this,
                [this](const QString& f, const QString& p) { lines << "recv_finished " + f + " " + p; });
        connect(m, &FileTransferManager::recv_error, this,
                [this](const QString& f, const QString& e) { lines << "recv_error " + f + " " + e; });
    }
    // Started and progress lines do not count as an end. The closing group keeps ids apart: f1
    // matches "send_finished f1" but not "send_finished f10". The id enters the pattern unescaped,
    // so it should be plain letters and digits.
    bool ended(const QString& fid) const {
        for (const QString& l : lines) {
            if (l.contains(QRegularExpression("^(send|recv)_(finished|error) " + fid + "( |$)")))
                return true;
        }
        return false;
    }
    QStringList of(const QString& fid) const {
        QStringList out;
        for (const QString& l : lines) {
            if (l.section(' ', 1, 1) == fid)
                out << l.section(' ', 0, 0);
        }
        return out;
    }
};

// Each arg() call fills the lowest-numbered marker left, so the order must stay size, host, port.
QString config_text(const std::string& host, int port, qint64 max_size) {
    return QStringLiteral(R"({"max_file_size": %1, "topic_template": "clip/{username}", )"
                          R"("mqtt_broker": "localhost", "mqtt_port": 8883, )"
                          R"("file_transfer_host": "%2", "file_transfer_port": %3})")
        .arg(max_size)
        .arg(QString::fromStdString(host))
        .arg(port);
}

} // namespace

// The workers fetch the remote configuration, which reads the stored credentials: every case
// needs the real credential store and a home of its own.
class TestFileTransferManager : public QObject {
    Q_OBJECT

    test::TestPki pki_;
    std::unique_ptr<StubHttpsServer> stub_;
    std::unique_ptr<test::TempHome> home_;

    ServiceEndpoint endpoint() const { return ServiceEndpoint{stub_->base_url(), stub_->ca_bundle()}; }
    void serve_config(qint64 max_size) {
        // With port 0 the host entry is taken as a complete base URL, so transfers come back to
        // this stub over HTTPS; any other port would give a plain http address.
        stub_->reply("GET", "/get_config", 200, config_text(stub_->base_url(), 0, max_size).toStdString());
    }
    QString write_file(const QString& name, qint64 size) {
        const QString path = QDir(home_->path()).filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        f.write(QByteArray(size, 'x'));
        return path;
    }

private Q_SLOTS:
    void initTestCase() {
        // A skip in initTestCase makes Qt Test skip the whole class.
        if (!test::secret_service_available())
            QSKIP("no Secret Service in this session");
        QVERIFY(pki_.ok());
        stub_ = std::make_unique<StubHttpsServer>(pki_);
        QVERIFY(stub_->ok());
    }
    void init() {
        home_ = std::make_unique<test::TempHome>();
        ConfigManager().clear_all();
        // The stub is shared, so without this last_request() could show a request of the case
        // before.
        stub_->clear_routes();
        stub_->clear_requests();
    }
    void cleanup() {
        // A case can return as soon as the end notification arrives, with the worker thread still
        // winding down. Removing the home before the count is 0 could take files away from under
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(running_transfer_threads(), 0, 30000);
        ConfigManager().clear_all();
        home_.reset();
    }
    void cleanupTestCase() { stub_.reset(); }

    // Quitting never waits for transfers, not even for the many that wait for their turn to
    // fetch the configuration: a process that returns from main with 80 of them waiting ends
    // at once (the bound is far above what it takes, and far below what waiting would take:
    // ten rounds of two-second fetches).
    void quitting_never_waits_for_transfers() {
        StubHttpsServer* stub = stub_.get();
        stub_->on("GET", "/get_config", [stub](const httplib::Request&, httplib::Response& res) {
            stub->pause(std::chrono::seconds(2));
            res.status = 503;
        });
        QProcess probe;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Threads still running at exit hold what they hold; that is no leak.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(TRANSFER_QUIT_PROBE),
                    {QString::fromStdString(stub_->base_url()), QString::fromStdString(stub_->ca_bundle()),
                     QStringLiteral("80")});
        QVERIFY(probe.waitForStarted(10000));
        QVERIFY(probe.waitForReadyRead(30000));
        QCOMPARE(probe.readAllStandardOutput().trimmed(), QByteArray("waiting"));
        const bool ended = probe.waitForFinished(5000);
        if (!ended) {
            probe.kill();
            probe.waitForFinished();
        }
        QVERIFY2(ended, "the process waited for its transfers at exit");
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        stub_->clear_routes();
    }

    void url_rule_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("upload");
        QTest::newRow("port 0: the host is the base URL")
            << "https://relay.example:9443" << 0 << "https://relay.example:9443/upload/F";
        QTest::newRow("port 0, plain http kept") << "http://10.0.0.2" << 0 << "http://10.0.0.2/upload/F";
        QTest::newRow("a port: plain http") << "relay.example" << 8080 << "http://relay.example:8080/upload/F";
    }
    void url_rule() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, upload);
        const Json config = parse_json(config_text(host.toStdString(), port, 1).toStdString());
        QCOMPARE(QString::fromStdString(relay_url(config, "/upload/", "F")), upload);
        QCOMPARE(QString::fromStdString(relay_url(config, "/download/", "F")),
                 QString(upload).replace("/upload/", "/download/"));
        // A missing port entry is not read as 0: the call must throw.
        Json lacking = config;
        lacking.erase("file_transfer_port");
        QVERIFY_THROWS_EXCEPTION(TransferError, relay_url(lacking, "/upload/", "F"));
    }

    // The size limit is the service's at the moment of sending: exactly the limit goes, one byte
    // more is refused with the full path and nothing uploaded.
    void send_checks_the_size_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("sent");
        QTest::newRow("at the limit") << 100000 << true;
        QTest::newRow("one byte over") << 100001 << false;
    }
    void send_checks_the_size() {
        QFETCH(int, size);
        QFETCH(bool, sent);
        serve_config(100000);
        stub_->reply("POST", "/upload/f1", 200, "{}");
        const QString path = write_file("big.bin", size);
        FileTransferManager ft(endpoint());
        Recorder rec;
        rec.watch(&ft);
        ft.send("f1", path, "tok");
        QTRY_VERIFY_WITH_TIMEOUT(rec.ended("f1"), 20000);
        if (sent) {
            // 100000 bytes go in pieces of 65536 and 34464, hence two progress calls: 65536 * 100
            // / 100000 is 65 in whole numbers, then 100.
            QCOMPARE(rec.of("f1"), (QStringList{"send_progress", "send_progress", "send_finished"}));
            QCOMPARE(rec.lines.first(), QString("send_progress f1 65"));
            QCOMPARE(stub_->last_request().path, std::string("/upload/f1"));
            QCOMPARE(stub_->last_request().header("X-File-Token"), std::string("tok"));
        } else {
            QCOMPARE(rec.lines, QStringList{"send_error f1 File too large: " + path});
            // The configuration fetch being the last request shows that no upload followed it.
            QCOMPARE(stub_->last_request().path, std::string("/get_config"));
        }
    }

    void send_of_a_missing_file_fails() {
        serve_config(100000);
        FileTransferManager ft(endpoint());
        Recorder rec;
        rec.watch(&ft);
        ft.send("f1", QDir(home_->path()).filePath("nothing-here"), "tok");
        QTRY_VERIFY_WITH_TIMEOUT(rec.ended("f1"), 20000);
        QCOMPARE(rec.of("f1"), QStringList{"send_error"});
        QVERIFY2(rec.lines.first().contains("nothing-here"), qPrintable(rec.lines.first()));
    }

    // Two sends run at once: the relay holds the first answer until the second body is in.
    void sends_run_at_the_same_time() {
        serve_config(10000000);
        StubHttpsServer* stub = stub_.get();
        stub_->on("POST", "/upload/a", [stub](const httplib::Request&, httplib::Response& res) {
            // This is shorter than the 30 s the test waits below. If the sends ran one after the
            // other, a would get 504 and end in send_error, which says more than a bare timeout.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            auto second_arrived = [stub] {
                for (const auto& r : stub->requests())
                    if (r.path == "/upload/b")
                        return true;
                return false;
            };
            while (!second_arrived() && std::chrono::steady_clock::now() < deadline && stub->pause(std::chrono::milliseconds(20))) {
            }
            res.status = second_arrived() ? 200 : 504;
        });
        stub_->reply("POST", "/upload/b", 200, "{}");
        const QString pa = write_file("a.bin", 300000);
        const QString pb = write_file("b.bin", 300000);
        FileTransferManager ft(endpoint());
        Recorder rec;
        rec.watch(&ft);
        ft.send("a", pa, "ta");
        ft.send("b", pb, "tb");
        QTRY_VERIFY_WITH_TIMEOUT(rec.ended("a") && rec.ended("b"), 30000);
        QCOMPARE(rec.of("a").last(), QString("send_finished"));
        QCOMPARE(rec.of("b").last(), QString("send_finished"));
        // 300000 bytes make four pieces of 65536 and a last one of 37856.
        QCOMPARE(rec.of("a").count("send_progress"), 5);
        QCOMPARE(rec.of("b").count("send_progress"), 5);
    }

    void receive_in_order() {
        // A limit of 1 byte against a download of 300000 shows that the limit binds sending, not
        // receiving.
        serve_config(1);
        const std::string bytes(300000, 'r');
        stub_->reply("GET", "/download/f2", 200, bytes, "application/octet-stream");
        FileTransferManager ft(endpoint());
        Recorder rec;
        rec.watch(&ft);
        ft.receive("f2", "photos/cat.jpg", "tok");
        QTRY_VERIFY_WITH_TIMEOUT(rec.ended("f2"), 20000);
        const QStringList kinds = rec.of("f2");
        QCOMPARE(kinds.first(), QString("recv_started"));
        QCOMPARE(rec.lines.first(), QString("recv_started f2 photos/cat.jpg"));
        QCOMPARE(kinds.last(), QString("recv_finished"));
        // A piece holds at most 131072 bytes, so 300000 need at least three. Reads may be smaller,
        // hence no exact count.
        QVERIFY(kinds.count("recv_progress") >= 3);
        // With the first and last kinds fixed above, nothing but progress can lie in between.
        QCOMPARE(kinds.count(), kinds.count("recv_progress") + 2);
        QCOMPARE(rec.lines.at(rec.lines.size() - 2), QString("recv_progress f2 100"));
        const QString saved = QDir(config_dir()).filePath("received/cat.jpg");
        QCOMPARE(rec.lines.last(), "recv_finished f2 " + saved);
        QCOMPARE(QFileInfo(saved).size(), qint64(bytes.size()));
        QCOMPARE(stub_->last_request().header("X-File-Token"), std::string("tok"));
    }

    void receive_without_configuration_starts_then_fails() {
        stub_->reply("GET", "/get_config", 500, "{}");
        FileTransferManager ft(endpoint());
        Recorder rec;
        rec.watch(&ft);
        ft.receive("f3", "x.txt", "tok");
        QTRY_VERIFY_WITH_TIMEOUT(rec.ended("f3"), 20000);
        // The start is notified even though no configuration can be had, so a listener must be
        // ready for recv_error straight after recv_started.
        QCOMPARE(rec.of("f3"), (QStringList{"recv_started", "recv_error"}));
        QVERIFY(!QFileInfo::exists(QDir(config_dir()).filePath("received")));
    }

    // The manager goes away while a download runs: the transfer goes on to its end, nothing of
    // it is delivered any more, and nothing touches the destroyed manager.
    void destroyed_manager_hears_nothing_more() {
        serve_config(1);
        std::atomic<bool> release{false};
        StubHttpsServer* stub = stub_.get();
        stub_->on("GET", "/download/f4", [&release, stub](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(200000, "application/octet-stream",
                                     [&release, stub](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The first 100000 bytes go out at once; the next call,
                                         // at offset 100000, holds until release is set or pause()
                                         // returns false. That keeps the transfer at exactly half.
                                         if (offset > 0) {
                                             while (!release && stub->pause(std::chrono::milliseconds(10))) {
                                             }
                                         }
                                         const std::string piece(100000, 'd');
                                         sink.write(piece.data(), piece.size());
                                         return true;
                                     });
        });
        auto ft = std::make_unique<FileTransferManager>(endpoint());
        Recorder rec;
        rec.watch(ft.get());
        ft->receive("f4", "late.bin", "tok");
        // 100000 of 200000 bytes is 50, so the worker is known to be in mid-download when the
        // manager is destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(rec.lines.contains("recv_progress f4 50"), 20000);
        ft.reset();
        const QStringList before = rec.lines;
        release = true;
        const QString saved = QDir(config_dir()).filePath("received/late.bin");
        QTRY_COMPARE_WITH_TIMEOUT(running_transfer_threads(), 0, 20000);
        QCOMPARE(QFileInfo(saved).size(), qint64(200000)); // the transfer did finish
        // Delivers whatever the worker posted just before it ended; without this a late
        // notification could slip past the comparison.
        QCoreApplication::processEvents();
        QCOMPARE(rec.lines, before);
    }
};

// The core application made here provides the event loop that queued notifications need.
QTEST_GUILESS_MAIN(TestFileTransferManager)
#include "test_file_transfer_manager.moc"
