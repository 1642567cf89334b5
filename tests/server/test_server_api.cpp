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

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

using tandrel::test::HttpReply;
using tandrel::test::ServerFixture;

namespace {

// The client's body form: compact, with a space after each comma and colon.
QByteArray body(std::initializer_list<std::pair<const char*, QJsonValue>> members) {
    // QJsonObject keeps its members sorted by name, so the text comes out in that order and not in
    // the order of the braces; a name given twice keeps its last value.
    QJsonObject o;
    for (const auto& [k, v] : members)
        o.insert(QLatin1String(k), v);
    QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // The spaces are put in by plain text replacement: {"email":"a","token":"1"} becomes {"email":
    // "a", "token": "1"}. It does not parse the JSON, so a value that starts with a colon would
    // gain a space as well; keep such values out of the calls.
    text.replace("\",\"", "\", \"").replace("\":", "\": ");
    return text;
}

// A client of its own: requests from a chosen loopback address (so from a network of its own),
// over one libcurl handle whose cookie engine keeps what the server sets, as a tandrel client
// keeps it for the program's life.
class Visitor {
public:
    Visitor(const ServerFixture& server, const char* source_address)
        : curl_(curl_easy_init()), base_(server.base_url().toUtf8()), ca_(server.ca_file().toUtf8()),
          source_(QByteArray("host!") + source_address) {
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.constData());
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl_, CURLOPT_INTERFACE, source_.constData());
        curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    }
    ~Visitor() { curl_easy_cleanup(curl_); }
    Visitor(const Visitor&) = delete;
    Visitor& operator=(const Visitor&) = delete;

    HttpReply post(const char* path, const QByteArray& body) {
        HttpReply reply;
        const QByteArray url = base_ + path;
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        const CURLcode rc = curl_easy_perform(curl_);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        reply.status = int(status);
        if (rc != CURLE_OK)
            reply.error = QString::fromUtf8(curl_easy_strerror(rc));
        curl_slist_free_all(headers);
        return reply;
    }
    // Forgets its cookies, as a client that was started again.
    void restart() { curl_easy_setopt(curl_, CURLOPT_COOKIELIST, "ALL"); }

private:
    static size_t collect(char* data, size_t size, size_t count, void* user) {
        static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
        return size * count;
    }

    CURL* curl_;
    QByteArray base_, ca_, source_;
};

// The two-argument arg() fills %2 and %3 in one pass, so a percent sign and digit inside the error
// text is not taken for a place marker.
QString describe(const HttpReply& r) {
    return QStringLiteral("%1 %2 %3").arg(r.status).arg(r.error, QString::fromUtf8(r.body));
}

} // namespace

class TestServerApi : public QObject {
    Q_OBJECT

private:
    // Mails and log lines pile up over the whole run. Tests that count them take a starting value
    // first and compare against that.
    ServerFixture server;

    // An account made through the endpoints; its bundle.
    QJsonObject make_account(const QString& email, const QString& password = "correct horse") {
        // A failure is reported as an empty bundle with a warning, which the caller has to check:
        // QVERIFY leaves only the function it stands in, so it could not end the test from in
        // here.
        QString why;
        const QJsonObject bundle = server.sign_up(email, password, &why);
        if (bundle.isEmpty())
            qWarning("sign-up of %s failed: %s", qPrintable(email), qPrintable(why));
        return bundle;
    }

    // Sends the login that the device endpoints ask for: the account's e-mail with the user name
    // and MQTT password of the bundle, not the account password. The e-mail is a separate argument
    // so that a test can pair it with another account's bundle.
    HttpReply device_call(const char* path, const QString& email, const QJsonObject& bundle,
                          std::initializer_list<std::pair<const char*, QJsonValue>> extra = {}) {
        QJsonObject o{{"email", email},
                      {"username", bundle["username"]},
                      {"password", bundle["password"]}};
        // insert() replaces a member of the same name, so an extra named like one of the three
        // login members would win over it.
        for (const auto& [k, v] : extra)
            o.insert(QLatin1String(k), v);
        return server.post(QLatin1String(path), QJsonDocument(o).toJson(QJsonDocument::Compact));
    }

    // A refused call gives a warning and an empty array, since a missing "devices" member converts
    // to one.
    QJsonArray devices(const QString& email, const QJsonObject& bundle) {
        const HttpReply r = device_call("/get_devices", email, bundle);
        if (r.status != 200)
            qWarning("get_devices: %s", qPrintable(describe(r)));
        return r.json()["devices"].toArray();
    }

private Q_SLOTS:
    // A skip or a failure in this slot keeps the test functions from running, so they can rely on
    // a started server.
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
        // A second sign-up of the same address is answered as for a new one; the mail tells the
        // owner, with no code, and the account stays as it is.
        const int mails = server.mail_count();
        const HttpReply again_asked = server.post(
            "/sign_up_request", body({{"first_name", "A"}, {"last_name", "L"},
                                      {"email", "ANN.LEE@example.com"}, {"password", "whatever12"}}));
        QCOMPARE(again_asked.status, 200);
        QVERIFY(again_asked.json()["message"].toString().startsWith("We sent a 6-digit code for request "));
        QCOMPARE(server.mail_count(), mails + 1);
        QCOMPARE(server.latest_code("ann.lee@example.com"), code); // no new code
        QDirIterator outbox(server.outbox_dir(), {"*.eml"}, QDir::Files);
        bool told = false;
        while (outbox.hasNext()) {
            QFile f(outbox.next());
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains("you already have an account"))
                told = true;
        }
        QVERIFY(told);
        // A guessed code is answered as for a new address too.
        QCOMPARE(server.post("/sign_up_verify", body({{"email", "ann.lee@example.com"}, {"token", "123456"}}))
                     .status,
                 401);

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
        // The fifth wrong password is still answered with 401; the lock shows from the sixth
        // request on, which is the one with the right password below.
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

    // The status tells the states of a code apart: 401 for a wrong guess while a sign-up is
    // waiting, 429 once five guesses were wrong, and 400 when nothing is waiting, as after a code
    // was used.
    void wrong_codes_are_counted_then_429() {
        const QString email = "carol@example.com";
        QCOMPARE(server.post("/sign_up_request",
                             body({{"first_name", "C"}, {"last_name", "D"}, {"email", email},
                                   {"password", "carols password"}}))
                     .status,
                 200);
        const QString code = server.latest_code(email);
        // The wrong code must differ from the real one, which could be any six digits. If the mail
        // brought 000000, the test guesses 000001.
        const QString wrong = code == "000000" ? "000001" : "000000";
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(server.post("/sign_up_verify", body({{"email", email}, {"token", wrong}}))
                         .status,
                     401);
        // The code is spent: the right one is refused too.
        QCOMPARE(server.post("/sign_up_verify", body({{"email", email}, {"token", code}})).status,
                 429);
        // The refused verification made no account, so even the password from the sign-up request
        // is answered like that of an unknown address.
        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "carols password"}}))
                     .status,
                 401);
        // A new request brings a new code that works.
        QVERIFY(!make_account(email, "carols password").isEmpty());
    }

    // One code goes through the whole sequence: a password that is too short (400), a wrong code
    // (401), the change itself (200) and a second use (400). The order matters, since the success
    // uses the code up and the two refusals before it must leave it usable.
    void password_reset() {
        const QString email = "dave@example.com";
        QVERIFY(!make_account(email, "old password").isEmpty());
        // The sign-up above has already sent a mail, so the count starts here.
        const int mails = server.mail_count();

        // Unknown addresses get the same answer and no mail.
        const HttpReply unknown = server.post("/reset_request", body({{"email", "x@example.com"}}));
        QCOMPARE(unknown.status, 200);
        QCOMPARE(server.mail_count(), mails);

        QCOMPARE(server.post("/reset_request", body({{"email", "Dave@Example.com"}})).status, 200);
        // One mail more, although the address was written with capitals: the request found the
        // account, and the code can be read under the lower-case address.
        QCOMPARE(server.mail_count(), mails + 1);
        const QString code = server.latest_code(email);
        QCOMPARE(code.size(), 6);

        // A refused new password does not use the code up.
        QCOMPARE(server.post("/update_password",
                             body({{"email", email}, {"token", code}, {"password", "short"}}))
                     .status,
                 400);
        const QString wrong = code == "999999" ? "999998" : "999999";
        // A single wrong guess is counted but stays below the limit of five, so the right code
        // still works in the next call.
        QCOMPARE(server.post("/update_password",
                             body({{"email", email}, {"token", wrong}, {"password", "new password"}}))
                     .status,
                 401);
        QCOMPARE(server.post("/update_password",
                             body({{"email", email}, {"token", code}, {"password", "new password"}}))
                     .status,
                 200);
        // The password is a new one, so that the refusal comes from the spent code. It is 400 as
        // for an address with no reset waiting, not the 401 of a wrong guess.
        QCOMPARE(server.post("/update_password",
                             body({{"email", email}, {"token", code}, {"password", "third one!"}}))
                     .status,
                 400);

        // Both sign-ins are needed: the first shows that the old password is gone, the second that
        // the new one took its place.
        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "old password"}}))
                     .status,
                 401);
        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "new password"}}))
                     .status,
                 200);
    }

    // A stranger asks to sign up the owner's address right after the owner: the owner gets
    // both codes, and whichever the owner types, only the owner's own request (the one whose
    // cookie the owner's client presents) can make the account.
    void sign_up_code_verifies_only_the_request_of_its_client() {
        const QString email = "opal@example.com";
        Visitor owner(server, "127.0.0.21");
        Visitor stranger(server, "127.0.0.22");
        const auto ask = [&](Visitor& who, const char* password) {
            return who.post("/sign_up_request", body({{"first_name", "O"}, {"last_name", "P"},
                                                     {"email", email}, {"password", password}}));
        };
        const auto verify = [&](Visitor& who, const QString& code) {
            return who.post("/sign_up_verify", body({{"email", email}, {"token", code}}));
        };
        QCOMPARE(ask(owner, "owners password").status, 200);
        const QString owners_code = server.latest_code(email);
        QCOMPARE(ask(stranger, "strangers password").status, 200);
        const QString strangers_code = server.latest_code(email);
        QVERIFY(owners_code != strangers_code);

        const HttpReply newest = verify(owner, strangers_code);
        QVERIFY2(newest.status == 401, qPrintable(describe(newest)));
        // A client without the cookie (restarted) cannot say which of the two it means.
        Visitor restarted(server, "127.0.0.21");
        const HttpReply unbound = verify(restarted, owners_code);
        QVERIFY2(unbound.status == 409, qPrintable(describe(unbound)));
        const HttpReply own = verify(owner, owners_code);
        QVERIFY2(own.status == 200, qPrintable(describe(own)));
        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "owners password"}})).status,
                 200);
        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "strangers password"}})).status,
                 401);

        // With one request waiting, a client that lost its cookie still finishes it.
        const QString lone = "lone@example.com";
        QCOMPARE(owner.post("/sign_up_request", body({{"first_name", "L"}, {"last_name", "M"},
                                                      {"email", lone}, {"password", "lone password"}}))
                     .status,
                 200);
        owner.restart();
        const HttpReply alone =
            owner.post("/sign_up_verify", body({{"email", lone}, {"token", server.latest_code(lone)}}));
        QVERIFY2(alone.status == 200, qPrintable(describe(alone)));
    }

    // Strangers on several networks who ask for the owner's reset codes and guess at them use
    // up their own tries and their own requests, never the owner's: a request from the owner's
    // network still brings a code, and the code still works.
    void strangers_cannot_lock_the_owner_out_of_a_reset() {
        const QString email = "olive@example.com";
        QVERIFY(!make_account(email, "olives password").isEmpty());
        for (int n = 2; n <= 7; ++n) {
            Visitor stranger(server, qPrintable(QStringLiteral("127.0.0.%1").arg(n)));
            for (int i = 0; i < 5; ++i) {
                stranger.post("/reset_request", body({{"email", email}}));
                for (int guess = 0; guess < 2; ++guess)
                    stranger.post("/update_password",
                                  body({{"email", email},
                                        {"token", QStringLiteral("%1").arg(n * 1000 + i * 10 + guess, 6, 10, QChar('0'))},
                                        {"password", "strangers password"}}));
            }
        }
        Visitor owner(server, "127.0.0.9");
        const int mails = server.mail_count();
        const HttpReply asked = owner.post("/reset_request", body({{"email", email}}));
        QVERIFY2(asked.status == 200, qPrintable(describe(asked)));
        QCOMPARE(server.mail_count(), mails + 1);
        const HttpReply reset = owner.post(
            "/update_password",
            body({{"email", email}, {"token", server.latest_code(email)}, {"password", "olives new password"}}));
        QVERIFY2(reset.status == 200, qPrintable(describe(reset)));
        QCOMPARE(server.post("/sign_in", body({{"email", email}, {"password", "olives new password"}})).status,
                 200);
    }

    // One network keeps the password hashing full with sign-ins of its own account; another
    // network's sign-ins still get their turn every time (never 503).
    void hashing_flood_from_one_network_leaves_another_its_turn() {
        QVERIFY(!make_account("flood@example.com", "flood password").isEmpty());
        QVERIFY(!make_account("quiet@example.com", "quiet password").isEmpty());
        const QByteArray flood_login = body({{"email", "flood@example.com"}, {"password", "flood password"}});
        std::atomic<bool> done{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> flood;
        for (int i = 0; i < 20; ++i)
            flood.emplace_back([&] {
                Visitor v(server, "127.0.0.41");
                while (!done)
                    refused += v.post("/sign_in", flood_login).status == 503;
            });
        // The flood fills the queue: some of its own requests are turned away.
        QVERIFY(QTest::qWaitFor([&] { return refused > 0; }, 30000));
        Visitor quiet(server, "127.0.0.42");
        std::vector<int> statuses;
        for (int i = 0; i < 10; ++i)
            statuses.push_back(
                quiet.post("/sign_in", body({{"email", "quiet@example.com"}, {"password", "quiet password"}})).status);
        done = true;
        for (auto& t : flood)
            t.join();
        QCOMPARE(statuses, std::vector<int>(10, 200));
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
                                      // A password of its own per guess: every request adds
                                      // to the fixture's secret ledger at the same time.
                                      {"password", QStringLiteral("new password %1").arg(i)}}))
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

    // Two accounts, so that every refusal can be checked from both sides: B's login on A's device,
    // and logins put together from parts of both bundles.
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
        // The IDs must differ even within one account, as the alias and remove calls pick the
        // device by its ID alone.
        QVERIFY(!a1.isEmpty() && !a2.isEmpty() && a1 != a2);

        QCOMPARE(device_call("/set_device_alias", a_mail, a,
                             {{"device_id", a2}, {"alias", "Büro"}})
                     .status,
                 200);
        // The list comes in the order of registration, so the checks below can go by index: a1
        // first, a2 second.
        QJsonArray list = devices(a_mail, a);
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].toObject()["device_id"].toString(), a1);
        QCOMPARE(list[0].toObject()["operating_system"].toString(), "linux");
        // Until an alias is set the member is left out of the reply, not sent as null or as empty
        // text.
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
        // The answer is the same 404 as for a device that does not exist, so B does not learn from
        // it that the ID is in use.
        QCOMPARE(device_call("/set_device_alias", b_mail, b, {{"device_id", a1}, {"alias", "x"}})
                     .status,
                 404);
        QCOMPARE(device_call("/remove_device", b_mail, b, {{"device_id", a1}}).status, 404);

        // E-mail, user name and password must belong together.
        QJsonObject mixed = b;
        // B's password with A's user name, sent with A's e-mail. The next call sends A's whole
        // bundle with B's e-mail, where only the address is out of place.
        mixed["username"] = a["username"];
        QCOMPARE(device_call("/get_devices", a_mail, mixed).status, 401);
        QCOMPARE(device_call("/get_devices", b_mail, a).status, 401);
        QJsonObject wrong = a;
        // The device ID is right and only the password is wrong. The 401, not a 404, shows that
        // the login is settled before the device matters.
        wrong["password"] = "not the mqtt password";
        QCOMPARE(device_call("/remove_device", a_mail, wrong, {{"device_id", a1}}).status, 401);
        // Still two devices: none of the refused calls above removed one.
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
        // Refused alike on both engines, though only PostgreSQL could not keep it.
        QTest::newRow("U+0000 in a text")
            << "/sign_up_request"
            << QByteArray(R"({"first_name": "G\u0000", "last_name": "H", "email": "gina@example.com", "password": "gina password"})")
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
        // Read before the request, so that the last check shows that this row sent no mail.
        const int mails = server.mail_count();
        const HttpReply r = server.post(path, payload);
        // QVERIFY2 in place of QCOMPARE, because its message can show the status, the error and
        // the body of the reply together.
        QVERIFY2(r.status == status, qPrintable(describe(r)));
        QVERIFY2(r.json()["error"].isString(), qPrintable(describe(r)));
        QCOMPARE(server.mail_count(), mails);
    }

    // Has to run after bad_bodies, whose rows used gina's address. A waiting sign-up would answer
    // the made-up code with 401, so the 400 means that there is none; the 401 of the sign-in means
    // that there is no account either.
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
        // Text of the right type can still be too long: 100 characters are refused here, and 1000
        // for the alias further down.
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
        // One device, the one registered properly, so the two refused registrations left none. It
        // has no alias, so neither the overlong nor the missing one was stored.
        const QJsonArray list = devices(email, a);
        QCOMPARE(list.size(), 1);
        QVERIFY(!list[0].toObject().contains("alias"));
    }

    void config_and_news() {
        const HttpReply config = server.get("/get_config");
        QCOMPARE(config.status, 200);
        const QJsonObject c = config.json();
        // Clients put their user name in place of this marker to get their topic, so the template
        // is useless without it.
        QVERIFY(c["topic_template"].toString().contains("{username}"));
        QCOMPARE(c["mqtt_broker"].toString(), QStringLiteral("localhost"));
        QCOMPARE(c["mqtt_port"].toInt(), int(server.broker_port()));
        // 100 MiB, that is 104857600 bytes. toInteger() reads the value as 64 bits, and the LL
        // suffix gives the other side the same type, which QCOMPARE needs.
        QCOMPARE(c["max_file_size"].toInteger(), 100LL * 1024 * 1024);
        QVERIFY(c["file_transfer_host"].isString());
        // isDouble() is true for any JSON number, whole ones included; this only rules out a port
        // sent as text.
        QVERIFY(c["file_transfer_port"].isDouble());

        // The message member is read before the test writes any news, and has to be empty text
        // then.
        QCOMPARE(server.get("/important_news").json()["message"].toString(), QString());
        QFile news(server.data_dir() + "/news.txt");
        QVERIFY(news.open(QIODevice::WriteOnly));
        // The three escaped bytes are the UTF-8 form of the en dash in the expected text below.
        // The line end is there to be trimmed: the reply must come without it.
        news.write("Maintenance on Sunday \xe2\x80\x93 back by noon.\n");
        // Closing flushes the text to disk. Without it the server could still find an empty file,
        // as QFile buffers what is written.
        news.close();
        // The server was not restarted in between, so it has to read the file anew for the change
        // to show.
        QCOMPARE(server.get("/important_news").json()["message"].toString(),
                 QStringLiteral("Maintenance on Sunday – back by noon."));
        QVERIFY(news.open(QIODevice::WriteOnly | QIODevice::Truncate));
        news.close();

        // GET on an endpoint that takes POST. Any 4xx status will do, but the error must come as
        // JSON here too.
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
            // The walk includes hidden and system entries, so dot files are checked as well.
            const QString path = it.next();
            struct stat st {};
            // lstat() looks at the entry itself; a symbolic link is not followed to a target that
            // may lie outside the folder.
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
            // The mask keeps the setuid, setgid and sticky bits next to the permissions, so a
            // folder with mode 02700 fails too.
            const unsigned mode = st.st_mode & 07777;
            // Only folders and regular files are held to a mode; other kinds of entry, such as
            // links or sockets, pass through unchecked.
            if (S_ISDIR(st.st_mode))
                QVERIFY2(mode == 0700, qPrintable(path));
            else if (S_ISREG(st.st_mode)) {
                QVERIFY2(mode == 0600, qPrintable(path));
                ++files;
            }
        }
        // Guards against a walk that finds little or nothing, in which case the loop would pass
        // without having checked a file.
        QVERIFY(files > 5);
        // The iterator lists what is in the data folder but not the folder itself, so its own mode
        // is checked here.
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(server.data_dir()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, 0700u);
    }

    // Keep this slot last: it can only judge what earlier slots made the server write. As the
    // server runs at debug level, the debug lines are searched as well.
    void log_carries_no_secret() {
        // Everything so far has passed through the log; no password or code shows in it.
        const QString log = server.output();
        // The passwords are ones that earlier slots sent to the server. A new test that uses
        // another password should add it here, or the search will not cover it.
        for (const char* secret : {"correct horse", "bobs password", "new password", "code is"})
            QVERIFY2(!log.contains(QLatin1String(secret)), secret);
    }
};

// The guiless main creates a QCoreApplication, so the test runs without a display. The moc file is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestServerApi)
#include "test_server_api.moc"
