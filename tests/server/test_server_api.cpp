// The REST endpoints of a real tandrel-server: the account flows from the outbox code to the
// credential bundle, the counting of wrong passwords and codes, the device calls between two
// accounts, and the answers to bodies that are not what an endpoint takes.

#include "support/server_fixture.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using tandrel::test::HttpReply;
using tandrel::test::ServerFixture;

namespace {

// The client's body form: compact, with a space after each comma and colon.
QByteArray body(std::initializer_list<std::pair<const char*, QJsonValue>> members) {
    QJsonObject o;
    for (const auto& [k, v] : members)
        o.insert(QLatin1String(k), v);
    QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    text.replace("\",\"", "\", \"").replace("\":", "\": ");
    return text;
}

QString describe(const HttpReply& r) {
    return QStringLiteral("%1 %2 %3").arg(r.status).arg(r.error, QString::fromUtf8(r.body));
}

} // namespace

class TestServerApi : public QObject {
    Q_OBJECT

private:
    ServerFixture server;

    // An account made through the endpoints; its bundle.
    QJsonObject make_account(const QString& email, const QString& password = "correct horse") {
        QString why;
        const QJsonObject bundle = server.sign_up(email, password, &why);
        if (bundle.isEmpty())
            qWarning("sign-up of %s failed: %s", qPrintable(email), qPrintable(why));
        return bundle;
    }

    HttpReply device_call(const char* path, const QString& email, const QJsonObject& bundle,
                          std::initializer_list<std::pair<const char*, QJsonValue>> extra = {}) {
        QJsonObject o{{"email", email},
                      {"username", bundle["username"]},
                      {"password", bundle["password"]}};
        for (const auto& [k, v] : extra)
            o.insert(QLatin1String(k), v);
        return server.post(QLatin1String(path), QJsonDocument(o).toJson(QJsonDocument::Compact));
    }

    QJsonArray devices(const QString& email, const QJsonObject& bundle) {
        const HttpReply r = device_call("/get_devices", email, bundle);
        if (r.status != 200)
            qWarning("get_devices: %s", qPrintable(describe(r)));
        return r.json()["devices"].toArray();
    }

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        // Debug lines show each password hash the server starts.
        QVERIFY2(server.start({"--log-level", "debug"}), qPrintable(server.error()));
    }

    void cleanupTestCase() { QVERIFY2(server.stop(), qPrintable(server.output())); }

    void sign_up_code_verify_and_sign_in() {
        const HttpReply asked = server.post(
            "/sign_up_request", body({{"first_name", "Ann"}, {"last_name", "Lee"},
                                      {"email", "  Ann.Lee@Example.COM "},
                                      {"password", "correct horse"}}));
        QCOMPARE(asked.status, 200);
        QVERIFY(asked.json()["message"].toString().contains("ann.lee@example.com"));
        // The request's name on its own, as its mail and the message give it.
        const QString request = asked.json()["request"].toString();
        QVERIFY2(QRegularExpression("^[0-9A-F]{4}$").match(request).hasMatch(), asked.body.constData());
        QVERIFY(asked.json()["message"].toString().contains("request " + request));

        // The mail goes to the address as compared: trimmed and lower-cased.
        const QString code = server.latest_code("ann.lee@example.com");
        QCOMPARE(code.size(), 6);
        const HttpReply verified = server.post(
            "/sign_up_verify", body({{"email", "ann.lee@EXAMPLE.com"}, {"token", code}}));
        QCOMPARE(verified.status, 200);
        const QJsonObject bundle = verified.json();
        for (const char* member : {"username", "password", "ca", "cert", "key"})
            QVERIFY2(bundle[QLatin1String(member)].isString() &&
                         !bundle[QLatin1String(member)].toString().isEmpty(),
                     member);

        // ca, cert and key are Base64 of PEM: the service's CA, a client certificate for the
        // user name signed by it, and that certificate's private key.
        QFile ca_file(server.ca_file());
        QVERIFY(ca_file.open(QIODevice::ReadOnly));
        const QByteArray ca_pem = QByteArray::fromBase64(bundle["ca"].toString().toLatin1());
        QCOMPARE(ca_pem, ca_file.readAll());
        const QSslCertificate ca(ca_pem);
        const QSslCertificate cert(QByteArray::fromBase64(bundle["cert"].toString().toLatin1()));
        const QSslKey key(QByteArray::fromBase64(bundle["key"].toString().toLatin1()), QSsl::Ec);
        QVERIFY(!cert.isNull() && !key.isNull());
        QCOMPARE(cert.issuerDisplayName(), ca.subjectDisplayName());
        QCOMPARE(cert.subjectInfo(QSslCertificate::CommonName).value(0),
                 bundle["username"].toString());
        // The user name is the service's own and fit for a topic.
        const QString username = bundle["username"].toString();
        QVERIFY(!username.contains('/') && !username.contains('+') && !username.contains('#'));

        // A code is good once.
        QCOMPARE(server.post("/sign_up_verify", body({{"email", "ann.lee@example.com"},
                                                      {"token", code}}))
                     .status,
                 400);
        // A second sign-up of the same address is refused.
        QCOMPARE(server.post("/sign_up_request",
                             body({{"first_name", "A"}, {"last_name", "L"},
                                   {"email", "ANN.LEE@example.com"}, {"password", "whatever12"}}))
                     .status,
                 409);

        // Sign-in: the same user name and MQTT password, a fresh certificate.
        const HttpReply signed_in = server.post(
            "/sign_in", body({{"email", "Ann.Lee@example.com"}, {"password", "correct horse"}}));
        QCOMPARE(signed_in.status, 200);
        const QJsonObject again = signed_in.json();
        QCOMPARE(again["username"], bundle["username"]);
        QCOMPARE(again["password"], bundle["password"]);
        QCOMPARE(again["ca"], bundle["ca"]);
        QVERIFY(again["cert"] != bundle["cert"]);
        QVERIFY(again["key"] != bundle["key"]);
    }

    void wrong_passwords_are_counted_then_429() {
        const QString email = "bob@example.com";
        QVERIFY(!make_account(email, "bobs password").isEmpty());
        for (int i = 1; i <= 5; ++i) {
            const HttpReply r =
                server.post("/sign_in", body({{"email", email}, {"password", "wrong guess"}}));
            QCOMPARE(r.status, 401);
            QVERIFY(r.json()["error"].isString());
        }
        // Locked now, even for the right password.
        const HttpReply locked =
            server.post("/sign_in", body({{"email", email}, {"password", "bobs password"}}));
        QCOMPARE(locked.status, 429);
        QVERIFY(locked.json()["error"].isString());
        // An unknown address is answered like a wrong password.
        QCOMPARE(server.post("/sign_in", body({{"email", "nobody@example.com"},
                                               {"password", "anything1"}}))
                     .status,
                 401);
    }

    void wrong_codes_are_counted_then_429() {
        const QString email = "carol@example.com";
        QCOMPARE(server.post("/sign_up_request",
                             body({{"first_name", "C"}, {"last_name", "D"}, {"email", email},
                                   {"password", "carols password"}}))
                     .status,
                 200);
        const QString code = server.latest_code(email);
        const QString wrong = code == "000000" ? "000001" : "000000";
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(server.post("/sign_up_verify", body({{"email", email}, {"token", wrong}}))
                         .status,
                     401);
        // The code is spent: the right one is refused too.
        QCOMPARE(server.post("/sign_up_verify", body({{"email", email}, {"token", code}})).status,
                 429);
        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "carols password"}}))
                     .status,
                 401);
        // A new request brings a new code that works.
        QVERIFY(!make_account(email, "carols password").isEmpty());
    }

    void password_reset() {
        const QString email = "dave@example.com";
        QVERIFY(!make_account(email, "old password").isEmpty());
        const int mails = server.mail_count();

        // Unknown addresses get the same answer and no mail.
        const HttpReply unknown = server.post("/reset_request", body({{"email", "x@example.com"}}));
        QCOMPARE(unknown.status, 200);
        QCOMPARE(server.mail_count(), mails);

        QCOMPARE(server.post("/reset_request", body({{"email", "Dave@Example.com"}})).status, 200);
        QCOMPARE(server.mail_count(), mails + 1);
        const QString code = server.latest_code(email);
        QCOMPARE(code.size(), 6);

        // A refused new password does not use the code up.
        QCOMPARE(server.post("/update_password",
                             body({{"email", email}, {"token", code}, {"password", "short"}}))
                     .status,
                 400);
        const QString wrong = code == "999999" ? "999998" : "999999";
        QCOMPARE(server.post("/update_password",
                             body({{"email", email}, {"token", wrong}, {"password", "new password"}}))
                     .status,
                 401);
        QCOMPARE(server.post("/update_password",
                             body({{"email", email}, {"token", code}, {"password", "new password"}}))
                     .status,
                 200);
        QCOMPARE(server.post("/update_password",
                             body({{"email", email}, {"token", code}, {"password", "third one!"}}))
                     .status,
                 400);

        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "old password"}}))
                     .status,
                 401);
        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "new password"}}))
                     .status,
                 200);
    }

    // Guessed reset codes for unknown addresses are refused before any password is hashed, so
    // a burst of them leaves room for a sign-in.
    void guessed_codes_cost_no_hashing() {
        const QString email = "gail@example.com";
        QVERIFY(!make_account(email, "gails password").isEmpty());
        const qsizetype log_before = server.output().size();
        constexpr int GUESSES = 32;
        std::vector<int> statuses(GUESSES);
        std::vector<std::thread> guesses;
        for (int i = 0; i < GUESSES; ++i)
            guesses.emplace_back([&, i] {
                statuses[std::size_t(i)] =
                    server.post("/update_password",
                                body({{"email", QStringLiteral("nobody%1@example.com").arg(i)},
                                      {"token", "123456"},
                                      {"password", "a new password"}}))
                        .status;
            });
        auto sign_in = std::async(std::launch::async, [&] {
            return server.post("/sign_in", body({{"email", email}, {"password", "gails password"}}));
        });
        const bool answered = sign_in.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        for (auto& t : guesses)
            t.join();
        QVERIFY2(answered, "the sign-in waited more than 20 s behind the guesses");
        QCOMPARE(sign_in.get().status, 200);
        for (int status : statuses)
            QCOMPARE(status, 400);
        // The sign-in's check of the password is the only hash of all this.
        QCOMPARE(server.output().mid(log_before).count("password hash started"), 1);
    }

    void devices_of_one_account_stay_its_own() {
        const QString a_mail = "erin@example.com";
        const QString b_mail = "frank@example.com";
        const QJsonObject a = make_account(a_mail);
        const QJsonObject b = make_account(b_mail);
        QVERIFY(!a.isEmpty() && !b.isEmpty());

        const HttpReply first = device_call("/register_device", a_mail, a,
                                            {{"operating_system", "linux"}});
        QCOMPARE(first.status, 200);
        const QString a1 = first.json()["device_id"].toString();
        const QString a2 = device_call("/register_device", a_mail, a,
                                       {{"operating_system", "Darwin"}})
                               .json()["device_id"]
                               .toString();
        QVERIFY(!a1.isEmpty() && !a2.isEmpty() && a1 != a2);

        QCOMPARE(device_call("/set_device_alias", a_mail, a,
                             {{"device_id", a2}, {"alias", "Büro"}})
                     .status,
                 200);
        QJsonArray list = devices(a_mail, a);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].toObject()["device_id"].toString(), a1);
        QCOMPARE(list[0].toObject()["operating_system"].toString(), "linux");
        QVERIFY(!list[0].toObject().contains("alias"));
        QCOMPARE(list[1].toObject()["operating_system"].toString(), "Darwin");
        QCOMPARE(list[1].toObject()["alias"].toString(), QStringLiteral("Büro"));
        // An empty alias is stored as given.
        QCOMPARE(device_call("/set_device_alias", a_mail, a, {{"device_id", a2}, {"alias", ""}})
                     .status,
                 200);
        QCOMPARE(devices(a_mail, a)[1].toObject()["alias"].toString(), QString());

        // B sees none of A's devices and can change none of them.
        QCOMPARE(devices(b_mail, b).size(), 0);
        QCOMPARE(device_call("/set_device_alias", b_mail, b, {{"device_id", a1}, {"alias", "x"}})
                     .status,
                 404);
        QCOMPARE(device_call("/remove_device", b_mail, b, {{"device_id", a1}}).status, 404);

        // E-mail, user name and password must belong together.
        QJsonObject mixed = b;
        mixed["username"] = a["username"];
        QCOMPARE(device_call("/get_devices", a_mail, mixed).status, 401);
        QCOMPARE(device_call("/get_devices", b_mail, a).status, 401);
        QJsonObject wrong = a;
        wrong["password"] = "not the mqtt password";
        QCOMPARE(device_call("/remove_device", a_mail, wrong, {{"device_id", a1}}).status, 401);
        QCOMPARE(devices(a_mail, a).size(), 2);

        QCOMPARE(device_call("/remove_device", a_mail, a, {{"device_id", a1}}).status, 200);
        list = devices(a_mail, a);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].toObject()["device_id"].toString(), a2);
        // Removing it again, or a device that never was (sign-out without one), is a 404.
        QCOMPARE(device_call("/remove_device", a_mail, a, {{"device_id", a1}}).status, 404);
        QCOMPARE(device_call("/remove_device", a_mail, a, {{"device_id", ""}}).status, 404);
    }

    void bad_bodies_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("status");
        const QByteArray ok_signup =
            R"({"first_name": "G", "last_name": "H", "email": "gina@example.com", "password": "gina password"})";
        QTest::newRow("not JSON") << "/sign_up_request" << QByteArray("first_name=G") << 400;
        QTest::newRow("empty") << "/sign_up_request" << QByteArray() << 400;
        QTest::newRow("array") << "/sign_up_request" << QByteArray("[" + ok_signup + "]") << 400;
        QTest::newRow("truncated") << "/sign_up_request" << ok_signup.chopped(1) << 400;
        QTest::newRow("member missing")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": "G", "email": "gina@example.com", "password": "gina password"})")
            << 400;
        QTest::newRow("null member")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": null, "last_name": "H", "email": "gina@example.com", "password": "gina password"})")
            << 400;
        QTest::newRow("number for text")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": "G", "last_name": "H", "email": 17, "password": "gina password"})")
            << 400;
        QTest::newRow("object for text")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": "G", "last_name": "H", "email": {"a": 1}, "password": "gina password"})")
            << 400;
        QTest::newRow("not UTF-8")
            << "/sign_up_request"
            << QByteArray("{\"first_name\": \"G\xff\", \"last_name\": \"H\", \"email\": "
                          "\"gina@example.com\", \"password\": \"gina password\"}")
            << 400;
        QTest::newRow("not an address")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": "G", "last_name": "H", "email": "gina", "password": "gina password"})")
            << 400;
        QTest::newRow("header in address")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": "G", "last_name": "H", "email": "gina@example.com\r\nBcc: x@example.com", "password": "gina password"})")
            << 400;
        QTest::newRow("short password")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": "G", "last_name": "H", "email": "gina@example.com", "password": "gina"})")
            << 400;
        QTest::newRow("huge body")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": ")" + QByteArray(1 << 20, 'x') +
                          R"(", "last_name": "H", "email": "gina@example.com", "password": "gina password"})")
            << 413;
        QTest::newRow("reset without email") << "/reset_request" << QByteArray("{}") << 400;
        QTest::newRow("verify with number token")
            << "/sign_up_verify" << QByteArray(R"({"email": "gina@example.com", "token": 123456})")
            << 400;
        QTest::newRow("sign-in with null password")
            << "/sign_in" << QByteArray(R"({"email": "gina@example.com", "password": null})") << 400;
        QTest::newRow("register without operating_system")
            << "/register_device"
            << QByteArray(R"({"email": "gina@example.com", "username": "u", "password": "p"})") << 400;
        QTest::newRow("alias as number")
            << "/set_device_alias"
            << QByteArray(R"({"email": "gina@example.com", "username": "u", "password": "p", "device_id": "d", "alias": 5})")
            << 400;
        QTest::newRow("unknown path") << "/sign_up" << ok_signup << 404;
    }

    void bad_bodies() {
        QFETCH(QString, path);
        QFETCH(QByteArray, payload);
        QFETCH(int, status);
        const int mails = server.mail_count();
        const HttpReply r = server.post(path, payload);
        QVERIFY2(r.status == status, qPrintable(describe(r)));
        QVERIFY2(r.json()["error"].isString(), qPrintable(describe(r)));
        QCOMPARE(server.mail_count(), mails);
    }

    void bad_bodies_store_nothing() {
        // None of the refused sign-ups left a waiting sign-up or an account behind.
        QCOMPARE(server.post("/sign_up_verify",
                             body({{"email", "gina@example.com"}, {"token", "123456"}}))
                     .status,
                 400);
        QCOMPARE(server.post("/sign_in", body({{"email", "gina@example.com"},
                                               {"password", "gina password"}}))
                     .status,
                 401);

        // Refused device calls leave the device list as it was.
        const QString email = "hank@example.com";
        const QJsonObject a = make_account(email);
        QVERIFY(!a.isEmpty());
        QCOMPARE(device_call("/register_device", email, a, {{"operating_system", 7}}).status, 400);
        QCOMPARE(device_call("/register_device", email, a,
                             {{"operating_system", QString(100, 'x')}})
                     .status,
                 400);
        const QString id = device_call("/register_device", email, a, {{"operating_system", "linux"}})
                               .json()["device_id"]
                               .toString();
        QCOMPARE(device_call("/set_device_alias", email, a,
                             {{"device_id", id}, {"alias", QString(1000, 'y')}})
                     .status,
                 400);
        QCOMPARE(device_call("/set_device_alias", email, a, {{"device_id", id}}).status, 400);
        const QJsonArray list = devices(email, a);
        QCOMPARE(list.size(), 1);
        QVERIFY(!list[0].toObject().contains("alias"));
    }

    void config_and_news() {
        const HttpReply config = server.get("/get_config");
        QCOMPARE(config.status, 200);
        const QJsonObject c = config.json();
        QVERIFY(c["topic_template"].toString().contains("{username}"));
        QCOMPARE(c["mqtt_broker"].toString(), QStringLiteral("localhost"));
        QCOMPARE(c["mqtt_port"].toInt(), int(server.broker_port()));
        QCOMPARE(c["max_file_size"].toInteger(), 100LL * 1024 * 1024);
        QVERIFY(c["file_transfer_host"].isString());
        QVERIFY(c["file_transfer_port"].isDouble());

        QCOMPARE(server.get("/important_news").json()["message"].toString(), QString());
        QFile news(server.data_dir() + "/news.txt");
        QVERIFY(news.open(QIODevice::WriteOnly));
        news.write("Maintenance on Sunday \xe2\x80\x93 back by noon.\n");
        news.close();
        QCOMPARE(server.get("/important_news").json()["message"].toString(),
                 QStringLiteral("Maintenance on Sunday – back by noon."));
        QVERIFY(news.open(QIODevice::WriteOnly | QIODevice::Truncate));
        news.close();

        const HttpReply wrong_method = server.get("/sign_in");
        QVERIFY(wrong_method.status >= 400 && wrong_method.status < 500);
        QVERIFY(wrong_method.json()["error"].isString());
    }

    void data_folder_is_private() {
        // Folders 0700 and files 0600, whatever the umask of the test.
        QDirIterator it(server.data_dir(), QDir::AllEntries | QDir::Hidden | QDir::System |
                                               QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
            const unsigned mode = st.st_mode & 07777;
            if (S_ISDIR(st.st_mode))
                QVERIFY2(mode == 0700, qPrintable(path));
            else if (S_ISREG(st.st_mode)) {
                QVERIFY2(mode == 0600, qPrintable(path));
                ++files;
            }
        }
        QVERIFY(files > 5);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(server.data_dir()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0700u);
    }

    void log_carries_no_secret() {
        // Everything so far has passed through the log; no password or code shows in it.
        const QString log = server.output();
        for (const char* secret : {"correct horse", "bobs password", "new password", "code is"})
            QVERIFY2(!log.contains(QLatin1String(secret)), secret);
    }
};

QTEST_GUILESS_MAIN(TestServerApi)
#include "test_server_api.moc"
