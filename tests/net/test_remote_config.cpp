/*
 * Checks fetch_remote_config against a local HTTPS stub: the request it sends, the configuration
 * it returns, and the warning it prints on failure. One stub server serves the whole run, while
 * init() and cleanup() reset its routes, its recorded requests, the home directory and the stored
 * credentials around each test. A test registers a reply, captures standard output where that
 * matters, makes the call, then inspects the result and the printed text. Capture must end before
 * the assertions, or a failure message could land in the captured text.
 */
#include <cstdio>

#include <unistd.h>

#include <QTest>

#include "core/config_manager.h"
#include "net/remote_config.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"

using namespace tandrel;
using tandrel::test::StubHttpsServer;

namespace {

// Collects what is written to standard output between construction and finish().
class StdoutCapture {
public:
    // Flushing first sends text already buffered to the real output, so it does not count as
    // captured. The duplicate descriptor is the only way back to that output once dup2 has
    // replaced it.
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        dup2(fileno(file_), STDOUT_FILENO);
    }
    // Restores standard output even when a failed assertion returns from the test early.
    ~StdoutCapture() { finish(); }
    // Works once: later calls, including the destructor's, find file_ null and return the stored
    // text.
    QString finish() {
        if (!file_)
            return text_;
        // Buffered text must reach the temporary file before the descriptor is switched back, or
        // it would go to the real output.
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::rewind(file_);
        QByteArray bytes;
        char buf[4096];
        // Reads until fread returns 0; 5000 bytes arrive as 4096, then 904.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
            bytes.append(buf, static_cast<qsizetype>(n));
        std::fclose(file_);
        file_ = nullptr;
        text_ = QString::fromUtf8(bytes);
        return text_;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
    QString text_;
};

// The keys are not in alphabetical order and the spacing is deliberate: one test compares the
// rewritten JSON with this text byte for byte.
const char* kConfig =
    R"({"max_file_size": 1048576, "topic_template": "clip/{username}", "mqtt_broker": "localhost", "mqtt_port": 8883, "file_transfer_host": "https://localhost:9443", "file_transfer_port": 0})";

const QString kWarning = QString::fromUtf8("\u26a0\ufe0f Could not fetch remote config: ");

} // namespace

// fetch_remote_config reads the stored MQTT credentials first, so every case needs the real
// credential store and a home of its own.
class TestRemoteConfig : public QObject {
    Q_OBJECT

    test::TestPki pki_;
    std::unique_ptr<StubHttpsServer> stub_;
    std::unique_ptr<test::TempHome> home_;

private Q_SLOTS:
    void initTestCase() {
        // A skip here skips every test in the class, since none can run without the credential
        // store.
        if (!test::secret_service_available())
            QSKIP("no Secret Service in this session");
        QVERIFY(pki_.ok());
        stub_ = std::make_unique<StubHttpsServer>(pki_);
        QVERIFY(stub_->ok());
    }
    // Runs before each test and each data row, so routes and credentials never carry over.
    void init() {
        home_ = std::make_unique<test::TempHome>();
        ConfigManager().clear_all();
        stub_->clear_routes();
        stub_->clear_requests();
    }
    void cleanup() {
        // Clears the store while the temporary home still exists.
        ConfigManager().clear_all();
        home_.reset();
    }
    void cleanupTestCase() { stub_.reset(); }

    void without_credentials_no_authorization() {
        stub_->reply("GET", "/get_config", 200, kConfig);
        StdoutCapture out;
        const std::optional<Json> config = fetch_remote_config(stub_->base_url(), stub_->ca_bundle());
        QCOMPARE(out.finish(), QString());
        QVERIFY(config);
        QCOMPARE(write_json(*config), std::string(kConfig));
        const auto req = stub_->last_request();
        QCOMPARE(req.method, std::string("GET"));
        QCOMPARE(req.target, std::string("/get_config"));
        QVERIFY(!req.has_header("Authorization"));
    }

    void with_credentials_basic_auth() {
        // The password holds a colon and a space. Basic authentication splits at the first colon,
        // so the rest must pass through unchanged.
        ConfigManager().save_ssl_creds(Json{{"ca", "Q0E="}, {"cert", "Q0VSVA=="}, {"key", "S0VZ"},
                                            {"username", "mqtt-user"}, {"password", "pa:ss word"}});
        stub_->reply("GET", "/get_config", 200, kConfig);
        QVERIFY(fetch_remote_config(stub_->base_url(), stub_->ca_bundle()));
        QCOMPARE(stub_->last_request().header("Authorization"),
                 "Basic " + QByteArray("mqtt-user:pa:ss word").toBase64().toStdString());
    }

    // Every failure prints one warning line and gives no configuration.
    void failures_warn_and_give_nothing_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("stall");
        QTest::addColumn<QString>("description"); // how the printed line begins after the sign
        QTest::newRow("401 refused") << 401 << R"({"detail": "Not authenticated"})" << ""
                                     << "HTTP 401 Unauthorized from /get_config: Not authenticated";
        // The body is a valid configuration, so this row proves that the status alone rejects the
        // answer.
        QTest::newRow("503 with a config body") << 503 << QString(kConfig) << "" << "HTTP 503 Service Unavailable from /get_config";
        QTest::newRow("not JSON") << 200 << "<html></html>" << ""
                                  << "The service's answer from /get_config is not JSON";
        QTest::newRow("not an object") << 200 << "[]" << ""
                                       << "The service's answer from /get_config is not a JSON object";
        QTest::newRow("stalled") << 200 << "{}" << "stall"
                                 << "Timed out waiting for the service (/get_config): no data for 200 ms";
    }
    void failures_warn_and_give_nothing() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, stall);
        QFETCH(QString, description);
        // The handler outlives this function's locals, so it captures copies, including this plain
        // pointer; a unique_ptr could not be copied.
        StubHttpsServer* stub = stub_.get();
        stub_->on("GET", "/get_config",
                  [=](const httplib::Request&, httplib::Response& res) {
                      // Far longer than the 200 ms limit passed below, so the client gives up
                      // first.
                      if (!stall.isEmpty())
                          stub->pause(std::chrono::seconds(60));
                      res.status = status;
                      res.set_content(body.toStdString(), "application/json");
                  });
        StdoutCapture out;
        const std::optional<Json> config = fetch_remote_config(
            stub_->base_url(), stub_->ca_bundle(), {std::chrono::seconds(3), std::chrono::milliseconds(200)});
        const QString printed = out.finish();
        QVERIFY2(printed.startsWith(kWarning + description), qPrintable(printed));
        // Together these conditions mean exactly one line.
        QVERIFY(printed.endsWith("\n") && printed.count("\n") == 1);
        QVERIFY(!config);
    }

    void unreachable_service_warns() {
        StdoutCapture out;
        // No timeouts are given, so the defaults apply.
        const auto config = fetch_remote_config(
            QStringLiteral("https://127.0.0.1:%1").arg(test::free_port()).toStdString(), stub_->ca_bundle());
        const QString printed = out.finish();
        QVERIFY(!config);
        QVERIFY2(printed.startsWith(kWarning + "Could not reach the service (/get_config): "), qPrintable(printed));
        QVERIFY(printed.endsWith("\n") && printed.count("\n") == 1);
    }
};

QTEST_GUILESS_MAIN(TestRemoteConfig)
#include "test_remote_config.moc"
