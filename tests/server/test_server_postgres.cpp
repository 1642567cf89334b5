// tandrel-server on PostgreSQL as several replicas share it: two real servers on one database
// migrate it once, use a code once between them, count failed sign-ins together and never let
// an account's wormholes or relay transfers go over their caps; the shared limits' window; and
// the databases and texts a server must refuse. Runs in the "postgres" label, on the cluster it
// starts.

#include "common/api_error.h"
#include "accounts/account_records.h"
#include "accounts/rate_limiter.h"
#include "db/postgres_database.h"
#include "db/schema.h"
#include "relay/relay_records.h"
#include "wormhole/wormhole_records.h"
#include "support/postgres_database.h"
#include "support/server_fixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

using tandrel::server::AccountRecords;
using tandrel::server::Database;
using tandrel::server::PostgresDatabase;
using tandrel::server::SqlParam;
using tandrel::test::HttpReply;
using tandrel::test::ServerFixture;

namespace {

QByteArray body(std::initializer_list<std::pair<const char*, QString>> members) {
    QJsonObject o;
    for (const auto& [k, v] : members)
        o.insert(QLatin1String(k), v);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Both calls at once, one on each server; their statuses in order.
std::vector<int> at_once(const ServerFixture& a, const ServerFixture& b, const QString& path,
                         const QByteArray& body_a, const QByteArray& body_b) {
    auto first = std::async(std::launch::async, [&] { return a.post(path, body_a).status; });
    auto second = std::async(std::launch::async, [&] { return b.post(path, body_b).status; });
    std::vector<int> statuses{first.get(), second.get()};
    std::sort(statuses.begin(), statuses.end());
    return statuses;
}

} // namespace

class TestServerPostgres : public QObject {
    Q_OBJECT

    QString database() {
        QString why;
        const QString url = tandrel::test::new_postgres_database(&why);
        if (url.isEmpty())
            qWarning("%s", qPrintable(why));
        return url;
    }

    // Two servers on one new database, the second with the first one's keys.
    bool start_replicas(ServerFixture& a, ServerFixture& b) {
        const QString url = database();
        a.set_database(url);
        b.set_database(url);
        if (url.isEmpty())
            return false;
        // What replicas share besides the database: the CA and keys of one secrets folder.
        bool started = a.start();
        if (started) {
            b.set_secrets_dir(a.secrets_dir());
            started = b.start();
        }
        if (!started)
            qWarning("replicas did not start: %s%s", qPrintable(a.error()), qPrintable(b.error()));
        return started;
    }

private Q_SLOTS:
    void initTestCase() {
        if (!tandrel::test::postgres_available())
            QSKIP("no test cluster (runs in the postgres label of ctest)");
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
    }

    void two_servers_migrate_an_empty_database_once() {
        ServerFixture a;
        ServerFixture b;
        const QString url = database();
        QVERIFY(!url.isEmpty());
        a.set_database(url);
        b.set_database(url);
        QVERIFY2(a.launch() && b.launch(), qPrintable(a.error() + b.error()));
        QVERIFY2(a.wait_ready(), qPrintable(a.error()));
        QVERIFY2(b.wait_ready(), qPrintable(b.error()));
        const QString both = a.output() + b.output();
        QCOMPARE(both.count("schema brought to version"), tandrel::server::postgres_schema().latest());
        QCOMPARE(a.get("/get_config").status, 200);
        QCOMPARE(b.get("/get_config").status, 200);
        QVERIFY(a.stop() && b.stop());
    }

    // Connections the database ends while they wait in the pool (a restart) cost no request.
    void closed_connections_are_replaced() {
        ServerFixture server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        const QByteArray wrong = body({{"email", "lee@example.com"}, {"password", "wrong guess"}});
        QCOMPARE(server.post("/sign_in", wrong).status, 401);
        // Every connection of the server ended by the database; then until they are gone.
        const auto ended = tandrel::test::postgres_query(
            server.database(), "WITH others AS MATERIALIZED (SELECT pid FROM pg_stat_activity "
                               "WHERE datname = current_database() AND pid <> pg_backend_pid()) "
                               "SELECT string_agg(pid::text, ',') FROM others "
                               "WHERE pg_terminate_backend(pid)");
        QVERIFY(ended && !ended->isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(
            tandrel::test::postgres_query(server.database(),
                                          "SELECT count(*) FROM pg_stat_activity "
                                          "WHERE pid = ANY(string_to_array($1, ',')::int[])",
                                          {*ended}),
            std::optional<QString>("0"), 10000);
        QCOMPARE(server.post("/sign_in", wrong).status, 401);
    }

    void refused_databases() {
        // A database that a newer server brought further than this one knows.
        const QString url = database();
        QVERIFY(!url.isEmpty());
        {
            PostgresDatabase store(url.toStdString());
            store.exec("INSERT INTO schema_version(version, applied_at) VALUES(?, 0)",
                      {SqlParam::number(tandrel::server::postgres_schema().latest() + 1)});
        }
        try {
            PostgresDatabase again(url.toStdString());
            QFAIL("a newer database was opened");
        } catch (const std::runtime_error& e) {
            QVERIFY2(QString(e.what()).contains("newer tandrel-server"), e.what());
        }

        // An unreachable one is named in the message, its password never.
        try {
            PostgresDatabase nowhere("postgresql://tandrel:s3cret-pw@127.0.0.1:1/tandrel");
            QFAIL("an unreachable database was opened");
        } catch (const std::runtime_error& e) {
            const QString message = e.what();
            QVERIFY2(message.contains("cannot connect to the database 127.0.0.1:1/tandrel"),
                     e.what());
            QVERIFY2(!message.contains("s3cret-pw"), e.what());
        }
    }

    // Two connections to one database stand for two servers: each sees the other's events.
    void shared_limits_count_in_a_window() {
        const QString url = database();
        QVERIFY(!url.isEmpty());
        PostgresDatabase a(url.toStdString());
        PostgresDatabase b(url.toStdString());
        const auto on_a = tandrel::server::make_rate_limiter(a, "sign_ins", 3, std::chrono::seconds(3));
        const auto on_b = tandrel::server::make_rate_limiter(b, "sign_ins", 3, std::chrono::seconds(3));
        const auto other = tandrel::server::make_rate_limiter(b, "mails", 3, std::chrono::seconds(2));
        on_a->add("k");
        on_b->add("k");
        QVERIFY(!on_a->blocked("k"));
        on_a->add("k");
        QVERIFY(on_a->blocked("k") && on_b->blocked("k"));
        // Another key, or another limiter with the same key, counts apart.
        QVERIFY(!on_b->blocked("j") && !other->blocked("k"));
        // Events while blocked keep it blocked, yet a key never holds more than its limit.
        for (int i = 0; i < 5; ++i)
            on_b->add("k");
        const auto rows = a.exec("SELECT count(*) FROM rate_events WHERE limiter = ? AND key = ?",
                                 {SqlParam::text("sign_ins"), SqlParam::text("k")});
        QCOMPARE(rows.rows.at(0).number(0), std::int64_t(3));
        on_b->clear("k");
        QVERIFY(!on_a->blocked("k"));
        // The window passes on the database's clock.
        for (int i = 0; i < 3; ++i)
            on_a->add("k");
        QVERIFY(on_b->blocked("k"));
        QTRY_VERIFY_WITH_TIMEOUT(!on_b->blocked("k"), 15000);
    }

    void texts_the_database_cannot_keep_are_refused() {
        const QString url = database();
        QVERIFY(!url.isEmpty());
        PostgresDatabase db(url.toStdString());
        AccountRecords store(db);
        tandrel::server::PendingCode code;
        code.email = "kim@example.com";
        code.first_name = std::string("K\0im", 4);
        QVERIFY_THROWS_EXCEPTION(tandrel::server::UnstorableText,
                                 store.add_code(tandrel::server::CodeKind::SignUp, code));
        QVERIFY(store.codes(tandrel::server::CodeKind::SignUp, code.email).empty());
    }

    void a_code_is_used_once_across_two_servers() {
        ServerFixture a;
        ServerFixture b;
        QVERIFY(start_replicas(a, b));

        // Sign-up: asked on one server, the code tried on both at once.
        const QString email = "ivy@example.com";
        QCOMPARE(a.post("/sign_up_request", body({{"first_name", "I"},
                                                  {"last_name", "V"},
                                                  {"email", email},
                                                  {"password", "ivys password"}}))
                     .status,
                 200);
        const QString code = a.latest_code(email);
        QCOMPARE(code.size(), 6);
        const QByteArray verify = body({{"email", email}, {"token", code}});
        QCOMPARE(at_once(a, b, "/sign_up_verify", verify, verify), (std::vector<int>{200, 400}));
        QCOMPARE(b.post("/sign_in", body({{"email", email}, {"password", "ivys password"}})).status,
                 200);

        // Reset: one code, two new passwords at once; only one of them is set.
        QCOMPARE(b.post("/reset_request", body({{"email", email}})).status, 200);
        const QString reset = b.latest_code(email);
        QVERIFY(reset.size() == 6 && reset != code);
        QCOMPARE(
            at_once(a, b, "/update_password",
                    body({{"email", email}, {"token", reset}, {"password", "new password a"}}),
                    body({{"email", email}, {"token", reset}, {"password", "new password b"}})),
            (std::vector<int>{200, 400}));
        const int with_a =
            a.post("/sign_in", body({{"email", email}, {"password", "new password a"}})).status;
        const int with_b =
            b.post("/sign_in", body({{"email", email}, {"password", "new password b"}})).status;
        QVERIFY2((with_a == 200) != (with_b == 200),
                 qPrintable(QStringLiteral("%1 %2").arg(with_a).arg(with_b)));
    }

    // Two connections to one database stand for two servers, each adding one item to an account
    // that is one below its cap. The first counts, then gives the second half a second to count
    // as well before it adds: the second must wait for the first to end and then find the cap
    // reached, or both add and the account ends one over.
    void counts_at_a_cap_take_turns_across_two_servers_data() {
        QTest::addColumn<std::function<std::size_t(Database&, std::int64_t)>>("count");
        QTest::addColumn<std::function<void(Database&, const std::string&)>>("add");
        constexpr std::int64_t now = 1'000'000;
        QTest::newRow("wormholes")
            << std::function<std::size_t(Database&, std::int64_t)>(
                   [](Database& s, std::int64_t account) { return tandrel::server::WormholeRecords(s).count(account, now); })
            << std::function<void(Database&, const std::string&)>([](Database& s, const std::string& n) {
                   tandrel::server::WormholeRecords records(s);
                   QVERIFY(records.insert_wormhole({"W" + n, "topic/" + n, now, now + 600}));
                   QVERIFY(records.add_member("W" + n, "device", now));
               });
        QTest::newRow("relay transfers")
            << std::function<std::size_t(Database&, std::int64_t)>(
                   [](Database& s, std::int64_t account) { return tandrel::server::RelayRecords(s).count(account); })
            << std::function<void(Database&, const std::string&)>([](Database& s, const std::string& n) {
                   tandrel::server::RelayTransfer t;
                   t.file_id = "file-" + n;
                   t.token_digest = "digest";
                   t.sender_device_id = t.receiver_device_id = "device";
                   QVERIFY(tandrel::server::RelayRecords(s).insert(t));
               });
    }
    void counts_at_a_cap_take_turns_across_two_servers() {
        QFETCH(std::function<std::size_t(Database&, std::int64_t)>, count);
        QFETCH(std::function<void(Database&, const std::string&)>, add);
        const QString url = database();
        QVERIFY(!url.isEmpty());
        PostgresDatabase a(url.toStdString());
        PostgresDatabase b(url.toStdString());
        tandrel::server::Account account;
        account.email = "max@example.com";
        account.username = "umax";
        AccountRecords accounts(a);
        QVERIFY(accounts.insert_account(account));
        accounts.insert_device(account.id, {"device", "linux", std::nullopt});
        constexpr std::size_t cap = 3;
        for (std::size_t i = 0; i + 1 < cap; ++i)
            add(a, std::to_string(i));

        std::promise<void> first_counted;
        std::promise<void> second_counted;
        auto first = std::async(std::launch::async, [&] {
            a.transaction([&] {
                const std::size_t n = count(a, account.id);
                first_counted.set_value();
                second_counted.get_future().wait_for(std::chrono::milliseconds(500));
                if (n < cap)
                    add(a, "first");
            });
        });
        first_counted.get_future().wait();
        b.transaction([&] {
            const std::size_t n = count(b, account.id);
            second_counted.set_value();
            if (n < cap)
                add(b, "second");
        });
        first.get();
        QCOMPARE(count(a, account.id), cap);
    }

    // The same through two real servers: creates at once on both, beyond the cap, end at it.
    void wormholes_created_at_once_on_two_servers_end_at_the_cap() {
        ServerFixture a;
        ServerFixture b;
        QVERIFY(start_replicas(a, b));
        QString why;
        const QJsonObject bundle = a.sign_up("nia@example.com", "nias password", &why);
        QVERIFY2(!bundle.isEmpty(), qPrintable(why));
        QJsonObject login{{"email", "nia@example.com"},
                          {"username", bundle["username"]},
                          {"password", bundle["password"]},
                          {"operating_system", "linux"}};
        const QString device =
            b.post("/register_device", QJsonDocument(login).toJson()).json()["device_id"].toString();
        QVERIFY(!device.isEmpty());
        const QByteArray create = QJsonDocument(QJsonObject{{"username", bundle["username"]},
                                                            {"password", bundle["password"]},
                                                            {"device_id", device},
                                                            {"ttl_minutes", 10}})
                                      .toJson();
        constexpr int cap = 20; // WormholePolicy::max_per_account
        for (int i = 0; i < cap - 3; ++i)
            QCOMPARE((i % 2 ? a : b).post("/wormhole/create", create).status, 200);
        std::vector<std::future<int>> calls;
        for (int i = 0; i < 8; ++i)
            calls.push_back(std::async(std::launch::async, [&, i] {
                return (i % 2 ? a : b).post("/wormhole/create", create).status;
            }));
        std::vector<int> statuses;
        for (auto& call : calls)
            statuses.push_back(call.get());
        std::sort(statuses.begin(), statuses.end());
        QCOMPARE(statuses, (std::vector<int>{200, 200, 200, 429, 429, 429, 429, 429}));
    }

    void failed_sign_ins_spread_over_two_servers_hit_the_limit() {
        ServerFixture a;
        ServerFixture b;
        QVERIFY(start_replicas(a, b));
        const QString email = "jon@example.com";
        QString why;
        QVERIFY2(!a.sign_up(email, "jons password", &why).isEmpty(), qPrintable(why));

        // Five wrong passwords from one network, three here and two there: the limit of one.
        const QByteArray wrong = body({{"email", email}, {"password", "wrong guess"}});
        for (const ServerFixture* server : {&a, &b, &a, &b, &a})
            QCOMPARE(server->post("/sign_in", wrong).status, 401);
        const QByteArray right = body({{"email", email}, {"password", "jons password"}});
        QCOMPARE(a.post("/sign_in", right).status, 429);
        QCOMPARE(b.post("/sign_in", right).status, 429);
    }
};

QTEST_GUILESS_MAIN(TestServerPostgres)
#include "test_server_postgres.moc"
