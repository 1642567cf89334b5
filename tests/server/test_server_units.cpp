// Parts of tandrel-server driven directly: codes that expire with the clock, and the command
// line.

#include "accounts/account_service.h"
#include "common/api_error.h"
#include "common/flags.h"
#include "accounts/mailer.h"
#include "common/pki.h"
#include "common/secrets.h"
#include "storage/store.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace tandrel::server;

namespace {

// The status of the ApiError that `call` throws, or 200 when it returns.
template <typename F> int status_of(F&& call) {
    try {
        call();
        return 200;
    } catch (const ApiError& e) {
        return e.status();
    }
}

} // namespace

class TestServerUnits : public QObject {
    Q_OBJECT

    // Everything an AccountService needs, in a temporary data folder, with a clock the test sets.
    struct Service {
        QTemporaryDir dir;
        std::int64_t now = 1'800'000'000;
        Secrets secrets = Secrets::load_or_create(dir.filePath("secret.key").toStdString());
        Pki pki = Pki::load_or_create(dir.path().toStdString());
        Store store{dir.filePath("tandrel.db").toStdString()};
        OutboxMailer mailer{dir.filePath("outbox").toStdString(), "tandrel@localhost", "localhost"};
        AccountService accounts{store, secrets, pki, mailer, AccountPolicy{}, [this] { return now; }};

        QString newest_code() const {
            QDir outbox(dir.filePath("outbox"));
            const auto files = outbox.entryInfoList({"*.eml"}, QDir::Files, QDir::Time);
            if (files.isEmpty())
                return {};
            QFile f(files.first().filePath());
            f.open(QIODevice::ReadOnly);
            return QRegularExpression("code is (\\d{6})").match(f.readAll()).captured(1);
        }
    };

private Q_SLOTS:
    void initTestCase() { init_crypto(); }

    void codes_expire_after_15_minutes() {
        Service s;
        s.accounts.sign_up_request("A", "B", "a@example.com", "password 1", "127.0.0.1");
        const std::string first = s.newest_code().toStdString();
        s.now += 15 * 60;
        QCOMPARE(status_of([&] { s.accounts.sign_up_verify("a@example.com", first, "127.0.0.1"); }),
                 400);

        // A new request replaces the waiting one: only the newest code counts.
        s.accounts.sign_up_request("A", "B", "a@example.com", "password 1", "127.0.0.1");
        QThread::msleep(5); // distinct modification times of the two mails
        s.accounts.sign_up_request("A", "B", "a@example.com", "password 1", "127.0.0.1");
        const std::string newest = s.newest_code().toStdString();
        s.now += 15 * 60 - 1;
        QCOMPARE(status_of([&] { s.accounts.sign_up_verify("a@example.com", newest, "127.0.0.1"); }),
                 200);

        s.accounts.reset_request("a@example.com", "127.0.0.1");
        const std::string reset = s.newest_code().toStdString();
        s.now += 15 * 60;
        QCOMPARE(status_of([&] {
                     s.accounts.update_password("a@example.com", reset, "password 2", "127.0.0.1");
                 }),
                 400);
        QCOMPARE(status_of([&] { s.accounts.sign_in("a@example.com", "password 1", "127.0.0.1"); }),
                 200);
    }

    void mail_requests_are_limited() {
        Service s;
        for (int i = 0; i < 5; ++i)
            QCOMPARE(status_of([&] { s.accounts.reset_request("z@example.com", "127.0.0.1"); }), 200);
        QCOMPARE(status_of([&] { s.accounts.reset_request("z@example.com", "127.0.0.1"); }), 429);
    }

    void command_line_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("problem"); // empty: accepted
        QTest::newRow("defaults") << QStringList{} << "";
        QTest::newRow("all") << QStringList{"--data", "/tmp/x", "--listen", "0.0.0.0:443",
                                            "--public-host", "sync.example.org", "--broker-port",
                                            "8884", "--max-file-size=1000", "--mail-from",
                                            "ops@example.org"}
                             << "";
        QTest::newRow("ipv6 listen") << QStringList{"--listen", "[::1]:9000"} << "";
        QTest::newRow("no port") << QStringList{"--listen", "127.0.0.1"} << "--listen";
        QTest::newRow("port zero") << QStringList{"--broker-port", "0"} << "--broker-port";
        QTest::newRow("unknown") << QStringList{"--verbose"} << "unknown option";
        QTest::newRow("missing value") << QStringList{"--data"} << "needs a value";
        QTest::newRow("cert without key") << QStringList{"--tls-cert", "a.pem"} << "--tls-key";
        QTest::newRow("bad host") << QStringList{"--public-host", "a b"} << "--public-host";
        QTest::newRow("same ports") << QStringList{"--broker-port", "8443"} << "--broker-port";
        QTest::newRow("smtp scheme") << QStringList{"--smtp-url", "http://x"} << "--smtp-url";
    }

    void command_line() {
        QFETCH(QStringList, args);
        QFETCH(QString, problem);
        std::vector<std::string> argv;
        for (const auto& a : args)
            argv.push_back(a.toStdString());
        try {
            const auto parsed = parse_flags(argv);
            QVERIFY2(problem.isEmpty(), "accepted");
            if (args.isEmpty()) {
                QCOMPARE(parsed.settings.listen_host, std::string("127.0.0.1"));
                QCOMPARE(parsed.settings.listen_port, 8443);
                QCOMPARE(parsed.settings.broker_port, 8883);
                QCOMPARE(parsed.settings.public_host, std::string("localhost"));
                QCOMPARE(parsed.settings.max_file_size, std::uint64_t(100) * 1024 * 1024);
                QVERIFY(parsed.settings.data_dir.string().ends_with(".local/share/tandrel-server"));
            }
        } catch (const UsageError& e) {
            QVERIFY2(!problem.isEmpty() && QString(e.what()).contains(problem), e.what());
        }
    }
};

QTEST_GUILESS_MAIN(TestServerUnits)
#include "test_server_units.moc"
