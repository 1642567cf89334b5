// Wormholes of tandrel-server, against the real server and its broker: the answers of the four
// calls, who may use a wormhole's topic, member list and file relay (member, outsider, a device
// that left, an expired wormhole), the limit on guessed IDs per account and per client address,
// the sweep of expired wormholes, the client-ID binding between members, and a restart.

#include "mqtt_probe.h"
#include "test_account.h"
#include "support/postgres_database.h"
#include "support/server_fixture.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <curl/curl.h>
#include <memory>
#include <sqlite3.h>

using tandrel::test::HttpReply;
using tandrel::test::MqttLogin;
using tandrel::test::MqttProbe;
using tandrel::test::Account;
using tandrel::test::json_body;
using tandrel::test::write_pems;
using tandrel::test::ServerFixture;

namespace {

QJsonObject with(QJsonObject o, const QJsonObject& more) {
    for (auto it = more.begin(); it != more.end(); ++it)
        o[it.key()] = it.value();
    return o;
}

// A file message as a client writes it, from the device `from`; `marker` as its file ID tells
// the messages apart.
QByteArray file_message(const char* type, const QString& from, const QByteArray& marker) {
    return "{\"type\": \"" + QByteArray(type) + "\", \"from\": \"" + from.toUtf8() +
           "\", \"to\": \"someone\", \"file_id\": \"" + marker + "\"}";
}

QStringList member_ids(const QJsonObject& answer) {
    QStringList ids;
    for (const auto& m : answer["members"].toArray())
        ids << m.toObject()["device_id"].toString();
    return ids;
}

// POSTs over one kept-alive connection from a chosen loopback source address, so that a long
// run of calls is quick and the server sees each run as a client of its own.
class KeptClient {
public:
    KeptClient(const ServerFixture& server, const char* source_address)
        : base_(server.base_url().toUtf8()), ca_(server.ca_file().toLocal8Bit()),
          source_(QByteArray("host!") + source_address) {
        curl_ = curl_easy_init();
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.constData());
        curl_easy_setopt(curl_, CURLOPT_INTERFACE, source_.constData());
        curl_easy_setopt(curl_, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &KeptClient::collect);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    }
    ~KeptClient() {
        curl_slist_free_all(headers_);
        curl_easy_cleanup(curl_);
    }
    KeptClient(const KeptClient&) = delete;
    KeptClient& operator=(const KeptClient&) = delete;

    // The status, or 0 when no answer came.
    int post(const char* path, const QByteArray& body) {
        const QByteArray url = base_ + path;
        body_.clear();
        curl_easy_setopt(curl_, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.constData());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        if (curl_easy_perform(curl_) != CURLE_OK)
            return 0;
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return int(status);
    }

private:
    static size_t collect(char* data, size_t size, size_t n, void* out) {
        static_cast<QByteArray*>(out)->append(data, qsizetype(size * n));
        return size * n;
    }

    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    QByteArray base_, ca_, source_;
    QByteArray body_;
};

} // namespace

class TestServerWormholes : public QObject {
    Q_OBJECT

private:
    ServerFixture server;
    Account alice, bob, carol;
    QString alice_device;
    QString template_; // of the user topics
    std::unique_ptr<MqttProbe> alice_probe; // connected as alice_device for the whole run
    int markers_ = 0;

    bool make(Account& a, const QString& email) { return sign_up_account(server, a, email); }

    QString register_device(const Account& a) {
        const QJsonObject request{{"email", a.email},
                                  {"username", a.username()},
                                  {"password", a.bundle["password"]},
                                  {"operating_system", "linux"}};
        const auto reply = server.post("/register_device", json_body(request));
        if (reply.status != 200)
            qWarning("register_device: %d %s", reply.status, reply.body.constData());
        return reply.json()["device_id"].toString();
    }

    std::unique_ptr<MqttProbe> connected(const Account& a, const QString& device) {
        auto probe = std::make_unique<MqttProbe>(device);
        const int rc = probe->connect("localhost", server.broker_port(), a.login());
        if (rc != 0) {
            qWarning("connect of %s: %d", qPrintable(device), rc);
            return nullptr;
        }
        return probe;
    }

    HttpReply call(const char* path, const Account& a, const QJsonObject& members) {
        return server.post(QLatin1String(path), json_body(with(a.auth(), members)));
    }
    HttpReply create(const Account& a, const QString& device, int ttl = 15) {
        return call("/wormhole/create", a, {{"device_id", device}, {"ttl_minutes", ttl}});
    }
    HttpReply join(const Account& a, const QString& id, const QString& device) {
        return call("/wormhole/join", a, {{"wormhole_id", id}, {"device_id", device}});
    }
    HttpReply leave(const Account& a, const QString& id, const QString& device) {
        return call("/wormhole/leave", a, {{"wormhole_id", id}, {"device_id", device}});
    }
    HttpReply members(const Account& a, const QString& id) {
        return call("/wormhole/members", a, {{"wormhole_id", id}});
    }
    int file_transfer(const Account& a, const QString& sender, const QString& receiver) {
        const QJsonObject o{{"file_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                            {"sender_device_id", sender},
                            {"receiver_device_id", receiver},
                            {"mqtt_username", a.username()},
                            {"mqtt_password", a.bundle["password"]}};
        return server.post("/file_transfer/create", json_body(o)).status;
    }

    // A wormhole of alice_device: its ID and topic.
    std::pair<QString, QString> open_wormhole() {
        const HttpReply r = create(alice, alice_device);
        if (r.status != 200)
            qWarning("create: %d %s", r.status, r.body.constData());
        return {r.json()["wormhole_id"].toString(), r.json()["topic"].toString()};
    }

    // Moves a wormhole's end into the past in the server's database, as if its time had run out.
    bool expire_in_database(const QString& id) {
        const qint64 past = QDateTime::currentSecsSinceEpoch() - 1;
        if (!server.database().isEmpty())
            return tandrel::test::postgres_query(
                       server.database(),
                       "UPDATE wormholes SET expires_at = $1::bigint WHERE id = $2 RETURNING id",
                       {QString::number(past), id}) == id;
        sqlite3* db = nullptr;
        const QByteArray file = (server.data_dir() + "/tandrel.db").toLocal8Bit();
        bool ok = sqlite3_open(file.constData(), &db) == SQLITE_OK;
        sqlite3_busy_timeout(db, 10000);
        const QByteArray sql = "UPDATE wormholes SET expires_at = " +
                               QByteArray::number(past) +
                               " WHERE id = '" + id.toLatin1() + "'";
        ok = ok && sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK &&
             sqlite3_changes(db) == 1;
        sqlite3_close(db);
        return ok;
    }

    qint64 wormholes_in_database(const QString& id) {
        if (!server.database().isEmpty()) {
            const auto count = tandrel::test::postgres_query(
                server.database(), "SELECT count(*) FROM wormholes WHERE id = $1", {id});
            return count ? count->toLongLong() : -1;
        }
        sqlite3* db = nullptr;
        const QByteArray file = (server.data_dir() + "/tandrel.db").toLocal8Bit();
        qint64 count = -1;
        if (sqlite3_open(file.constData(), &db) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 10000);
            sqlite3_stmt* s = nullptr;
            const QByteArray sql = "SELECT count(*) FROM wormholes WHERE id = '" + id.toLatin1() + "'";
            if (sqlite3_prepare_v2(db, sql.constData(), -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                count = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return count;
    }

    // Waits until the broker refuses the probe's subscription to the topic (the sweep took the
    // topic back), at most `seconds`.
    static bool wait_subscribe_refused(MqttProbe& p, const QString& topic, int seconds) {
        QDeadlineTimer deadline(seconds * 1000);
        while (!deadline.hasExpired()) {
            if (p.subscribe(topic) == 128)
                return true;
            QThread::msleep(250);
        }
        return false;
    }

    // Whether alice's probe gets what `from` publishes on the topic: alice publishes a marker of
    // her own after it, and everything that reached her up to that marker is looked at.
    bool alice_receives_from(MqttProbe& from, const QString& topic) {
        const QByteArray theirs =
            file_message("file_ack", from.client_id(), "from them " + QByteArray::number(++markers_));
        const QByteArray own =
            file_message("file_ack", alice_device, "from alice " + QByteArray::number(++markers_));
        if (!from.publish(topic, theirs) || !alice_probe->publish(topic, own))
            return false;
        const auto got = alice_probe->wait_for(own);
        return std::any_of(got.begin(), got.end(), [&](const auto& r) { return r.payload == theirs; });
    }

    // Whether `to` gets what alice publishes on the topic: `to` publishes a marker on its own
    // user topic after it and everything that reached it up to that marker is looked at.
    bool receives_from_alice(MqttProbe& to, const Account& owner, const QString& topic) {
        const QString own_topic = QString(template_).replace("{username}", owner.username());
        const QByteArray alices =
            file_message("file_ready", alice_device, "to them " + QByteArray::number(++markers_));
        const QByteArray own = "own " + QByteArray::number(++markers_);
        if (to.subscribe(own_topic) != 0 || !alice_probe->publish(topic, alices) ||
            !to.publish(own_topic, own))
            return false;
        const auto got = to.wait_for(own);
        return std::any_of(got.begin(), got.end(), [&](const auto& r) { return r.payload == alices; });
    }

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        QVERIFY2(server.start(), qPrintable(server.error()));
        QVERIFY(make(alice, "alice@example.com"));
        QVERIFY(make(bob, "bob@example.com"));
        QVERIFY(make(carol, "carol@example.com"));
        template_ = server.get("/get_config").json()["topic_template"].toString();
        QVERIFY(template_.contains("{username}"));
        alice_device = register_device(alice);
        alice_probe = connected(alice, alice_device);
        QVERIFY(alice_probe);
    }

    void cleanupTestCase() {
        alice_probe.reset();
        server.stop();
    }

    void the_service_says_it_offers_wormholes() {
        QCOMPARE(server.get("/get_config").json()["wormholes"], QJsonValue(true));
    }

    // Create, join by the ID as a person types it, the member list, and leave.
    void create_join_list_and_leave() {
        const QString bob_device = register_device(bob);
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const HttpReply made = create(alice, alice_device);
        QCOMPARE(made.status, 200);
        const QJsonObject w = made.json();
        const QString id = w["wormhole_id"].toString();
        // Ten letters that nobody confuses when reading them aloud, no separators.
        QVERIFY2(QRegularExpression("^[A-HJKMNP-Z2-9]{10}$").match(id).hasMatch(), qPrintable(id));
        QVERIFY2(QRegularExpression("^tandrel/wormholes/[0-9a-f]{32}$").match(w["topic"].toString()).hasMatch(),
                 qPrintable(w["topic"].toString()));
        const QDateTime expires = QDateTime::fromString(w["expires_at"].toString(), Qt::ISODate);
        QVERIFY(w["expires_at"].toString().endsWith('Z'));
        QVERIFY(expires >= before.addSecs(15 * 60 - 1) && expires <= before.addSecs(16 * 60));
        QCOMPARE(member_ids(w), QStringList{alice_device});

        // Another wormhole shares neither ID nor topic.
        const HttpReply other = create(alice, alice_device);
        QCOMPARE(other.status, 200);
        QVERIFY(other.json()["wormhole_id"] != w["wormhole_id"]);
        QVERIFY(other.json()["topic"] != w["topic"]);

        const HttpReply joined = join(bob, "  " + id.toLower() + " ", bob_device);
        QCOMPARE(joined.status, 200);
        QCOMPARE(joined.json()["topic"], w["topic"]);
        QCOMPARE(joined.json()["expires_at"], w["expires_at"]);
        QCOMPARE(member_ids(joined.json()), (QStringList{alice_device, bob_device}));
        // Joining again changes nothing.
        QCOMPARE(member_ids(join(bob, id, bob_device).json()), (QStringList{alice_device, bob_device}));

        // Other accounts learn a member's device ID and nothing else about it.
        const HttpReply listed = members(bob, id);
        QCOMPARE(listed.status, 200);
        for (const auto& m : listed.json()["members"].toArray())
            QCOMPARE(m.toObject().keys(), QStringList{"device_id"});
        QCOMPARE(member_ids(listed.json()), (QStringList{alice_device, bob_device}));

        QCOMPARE(leave(bob, id, bob_device).status, 200);
        QCOMPARE(member_ids(members(alice, id).json()), QStringList{alice_device});
        // Leaving twice, or a wormhole that does not exist, answers alike.
        QCOMPARE(leave(bob, id, bob_device).status, 200);
        QCOMPARE(leave(bob, "NOSUCHID22", bob_device).status, 200);
        // The last member's leave closes it.
        QCOMPARE(leave(alice, id, alice_device).status, 200);
        QCOMPARE(join(bob, id, bob_device).status, 404);
        QCOMPARE(leave(alice, other.json()["wormhole_id"].toString(), alice_device).status, 200);
    }

    // A member list names the viewer's own devices by their aliases; another account's
    // devices come with their IDs alone.
    void own_devices_come_with_their_aliases() {
        const QString bob_device = register_device(bob);
        const QJsonObject rename{{"email", alice.email},
                                 {"username", alice.username()},
                                 {"password", alice.bundle["password"]},
                                 {"device_id", alice_device},
                                 {"alias", "Alice's desk"}};
        QCOMPARE(server.post("/set_device_alias", json_body(rename)).status, 200);
        const QString id = create(alice, alice_device).json()["wormhole_id"].toString();
        const HttpReply joined = join(bob, id, bob_device);
        QCOMPARE(joined.status, 200);
        for (const auto& m : joined.json()["members"].toArray())
            QVERIFY2(!m.toObject().contains("alias"), joined.body.constData());
        const QJsonArray seen_by_alice = members(alice, id).json()["members"].toArray();
        QCOMPARE(seen_by_alice.size(), 2);
        QCOMPARE(seen_by_alice[0].toObject()["alias"].toString(), QStringLiteral("Alice's desk"));
        QVERIFY(!seen_by_alice[1].toObject().contains("alias"));
        QCOMPARE(leave(bob, id, bob_device).status, 200);
        QCOMPARE(leave(alice, id, alice_device).status, 200);
    }

    void refusals() {
        const QString bob_device = register_device(bob);
        const auto [id, topic] = open_wormhole();
        QVERIFY(!id.isEmpty());
        QJsonObject wrong_password = alice.auth();
        wrong_password["password"] = "not the MQTT password";
        struct Case {
            const char* name;
            const char* path;
            QJsonObject body;
            int status;
        };
        const QJsonObject ok_create = with(alice.auth(), {{"device_id", alice_device}});
        const Case cases[] = {
            {"ttl 0", "/wormhole/create", with(ok_create, {{"ttl_minutes", 0}}), 400},
            {"ttl negative", "/wormhole/create", with(ok_create, {{"ttl_minutes", -5}}), 400},
            {"ttl as text", "/wormhole/create", with(ok_create, {{"ttl_minutes", "15"}}), 400},
            {"ttl not whole", "/wormhole/create", with(ok_create, {{"ttl_minutes", 1.5}}), 400},
            {"ttl missing", "/wormhole/create", ok_create, 400},
            {"device missing", "/wormhole/join", with(bob.auth(), {{"wormhole_id", id}}), 400},
            {"create, wrong password", "/wormhole/create",
             with(wrong_password, {{"device_id", alice_device}, {"ttl_minutes", 15}}), 401},
            {"join, wrong password", "/wormhole/join",
             with(wrong_password, {{"wormhole_id", id}, {"device_id", alice_device}}), 401},
            {"members, wrong password", "/wormhole/members", with(wrong_password, {{"wormhole_id", id}}), 401},
            {"create with another account's device", "/wormhole/create",
             with(bob.auth(), {{"device_id", alice_device}, {"ttl_minutes", 15}}), 403},
            {"join with another account's device", "/wormhole/join",
             with(bob.auth(), {{"wormhole_id", id}, {"device_id", alice_device}}), 403},
            {"leave with another account's device", "/wormhole/leave",
             with(bob.auth(), {{"wormhole_id", id}, {"device_id", alice_device}}), 403},
            {"members of a wormhole the account is not in", "/wormhole/members",
             with(bob.auth(), {{"wormhole_id", id}}), 404},
            {"members of an unknown ID", "/wormhole/members", with(bob.auth(), {{"wormhole_id", "AAAAAAAAAA"}}), 404},
        };
        for (const Case& c : cases) {
            const HttpReply r = server.post(QLatin1String(c.path), json_body(c.body));
            QVERIFY2(r.status == c.status, qPrintable(QStringLiteral("%1: %2 %3").arg(c.name).arg(r.status).arg(
                                               QString::fromUtf8(r.body))));
            QVERIFY2(r.json()["error"].isString(), c.name);
        }
        // The other account's refused leave did not take alice out.
        QCOMPARE(member_ids(members(alice, id).json()), QStringList{alice_device});

        // A longer time to live is cut to an hour.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const HttpReply longer = create(alice, alice_device, 100000);
        QCOMPARE(longer.status, 200);
        QVERIFY(QDateTime::fromString(longer.json()["expires_at"].toString(), Qt::ISODate) <=
                before.addSecs(61 * 60));
        QCOMPARE(leave(alice, longer.json()["wormhole_id"].toString(), alice_device).status, 200);

        // A member cap of 20 devices.
        for (int i = 1; i < 20; ++i)
            QCOMPARE(join(bob, id, register_device(bob)).status, 200);
        const HttpReply full = join(bob, id, bob_device);
        QCOMPARE(full.status, 409);
        QCOMPARE(leave(alice, id, alice_device).status, 200);
    }

    // Who may use a wormhole: its topic at the broker (subscribe, publish to a member, receive
    // from one), its member list, and the relay to and from a member's device.
    void who_may_use_a_wormhole_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("member") << "member" << true;
        QTest::newRow("outsider") << "outsider" << false;
        QTest::newRow("left") << "left" << false;
        QTest::newRow("another device of the account stays") << "one of two left" << true;
        QTest::newRow("expired") << "expired" << false;
        QTest::newRow("its member device removed") << "member removed" << false;
    }

    void who_may_use_a_wormhole() {
        QFETCH(QString, state);
        QFETCH(bool, allowed);
        const auto [id, topic] = open_wormhole();
        QVERIFY(!id.isEmpty());
        QCOMPARE(alice_probe->subscribe(topic), 0);

        // Connected before it joins: joining must not cost the account its connections.
        const QString device = register_device(bob);
        auto probe = connected(bob, device);
        QVERIFY(probe);
        if (state != "outsider" && state != "member removed")
            QCOMPARE(join(bob, id, device).status, 200);
        if (state == "one of two left") {
            const QString second = register_device(bob);
            QCOMPARE(join(bob, id, second).status, 200);
            QCOMPARE(leave(bob, id, second).status, 200);
        }
        if (state == "left" || state == "expired")
            QCOMPARE(probe->subscribe(topic), 0); // a subscription made while it was allowed
        if (state == "left")
            QCOMPARE(leave(bob, id, device).status, 200);
        if (state == "member removed") {
            // The account's member is another device; the probe's device stays registered.
            const QString member = register_device(bob);
            QCOMPARE(join(bob, id, member).status, 200);
            QCOMPARE(probe->subscribe(topic), 0);
            const QJsonObject removal{{"email", bob.email}, {"username", bob.username()},
                                      {"password", bob.bundle["password"]}, {"device_id", member}};
            QCOMPARE(server.post("/remove_device", json_body(removal)).status, 200);
            QVERIFY(wait_subscribe_refused(*probe, topic, 60));
        }
        if (state == "expired") {
            QVERIFY(expire_in_database(id));
            // The sweep takes the topic back from the account at the broker, and the wormhole
            // out of the database.
            QVERIFY(wait_subscribe_refused(*probe, topic, 60));
            QDeadlineTimer deadline(60000);
            while (wormholes_in_database(id) != 0 && !deadline.hasExpired())
                QThread::msleep(250);
            QCOMPARE(wormholes_in_database(id), 0);
        }

        QCOMPARE(probe->subscribe(topic), allowed ? 0 : 128);
        QCOMPARE(alice_receives_from(*probe, topic), allowed);
        QCOMPARE(receives_from_alice(*probe, bob, topic), allowed);
        QCOMPARE(members(bob, id).status, allowed ? 200 : 404);
        QCOMPARE(file_transfer(bob, device, alice_device), allowed ? 200 : 403);
        QCOMPARE(file_transfer(alice, alice_device, device), allowed ? 200 : 403);
        QVERIFY(!probe->was_dropped());
        if (state != "expired")
            QCOMPARE(leave(alice, id, alice_device).status, 200);
        leave(bob, id, device);
    }

    // A device ID is its MQTT client ID, and wormholes show it to other accounts: with its own
    // login a member can neither take the ID nor push its owner off the broker.
    void a_member_cannot_use_another_members_device_id() {
        const auto [id, topic] = open_wormhole();
        const QString device = register_device(bob);
        QCOMPARE(join(bob, id, device).status, 200);
        const QStringList ids = member_ids(members(bob, id).json());
        QVERIFY(ids.contains(alice_device));

        auto bob_probe = connected(bob, device);
        QVERIFY(bob_probe);
        QCOMPARE(alice_probe->subscribe(topic), 0);
        QCOMPARE(MqttProbe(alice_device).connect("localhost", server.broker_port(), bob.login()), 5);
        QVERIFY(alice_receives_from(*bob_probe, topic));
        QVERIFY(!alice_probe->was_dropped());
        QCOMPARE(leave(alice, id, alice_device).status, 200);
        QCOMPARE(leave(bob, id, device).status, 200);
    }

    // Wormhole topics are shared with other accounts: they carry the members' file messages,
    // sent under the publisher's own device ID, and nothing else; nothing is kept there for a
    // later member.
    void wormhole_topics_carry_only_file_messages_data() {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<bool>("carried");
        QTest::newRow("file_request") << QByteArray("file_request") << true;
        QTest::newRow("file_ack") << QByteArray("file_ack") << true;
        QTest::newRow("retained file_request") << QByteArray("retained") << false;
        QTest::newRow("clipboard with another member as sender") << QByteArray("clipboard") << false;
        QTest::newRow("clipboard of its own") << QByteArray("own clipboard") << false;
        QTest::newRow("file_ready with another member as sender") << QByteArray("forged") << false;
        QTest::newRow("file_ready without sender") << QByteArray("no from") << false;
        QTest::newRow("not JSON") << QByteArray("text") << false;
        QTest::newRow("larger than any file message") << QByteArray("large") << false;
    }

    void wormhole_topics_carry_only_file_messages() {
        QFETCH(QByteArray, kind);
        QFETCH(bool, carried);
        const auto [id, topic] = open_wormhole();
        const QString device = register_device(bob);
        QCOMPARE(join(bob, id, device).status, 200);
        auto probe = connected(bob, device);
        QVERIFY(probe);
        QCOMPARE(alice_probe->subscribe(topic), 0);

        const QByteArray marker = "marker " + QByteArray::number(++markers_);
        QByteArray payload = file_message(kind == "file_ack" ? "file_ack" : "file_request",
                                          device, marker);
        if (kind == "clipboard")
            payload = "{\"type\": \"clipboard\", \"from\": \"" + alice_device.toUtf8() +
                      "\", \"text\": \"" + marker + "\"}";
        if (kind == "own clipboard")
            payload = "{\"type\": \"clipboard\", \"from\": \"" + device.toUtf8() +
                      "\", \"text\": \"" + marker + "\"}";
        if (kind == "forged")
            payload = file_message("file_ready", alice_device, marker);
        if (kind == "no from")
            payload = "{\"type\": \"file_ready\", \"file_id\": \"" + marker + "\"}";
        if (kind == "text")
            payload = marker;
        if (kind == "large")
            payload = "{\"type\": \"file_request\", \"from\": \"" + device.toUtf8() +
                      "\", \"file_id\": \"" + marker + "\", \"filename\": \"" +
                      QByteArray(70 * 1024, 'x') + "\"}";
        QVERIFY(probe->publish(topic, payload, kind == "retained"));
        const QByteArray own =
            file_message("file_ack", alice_device, "after " + QByteArray::number(++markers_));
        QVERIFY(alice_probe->publish(topic, own));
        const auto got = alice_probe->wait_for(own);
        QVERIFY(!got.isEmpty());
        const bool arrived =
            std::any_of(got.begin(), got.end(), [&](const auto& r) { return r.payload == payload; });
        QCOMPARE(arrived, carried);
        QVERIFY(!probe->was_dropped());

        // A member that subscribes later finds nothing kept on the topic.
        const QString late_device = register_device(carol);
        QCOMPARE(join(carol, id, late_device).status, 200);
        auto late = connected(carol, late_device);
        QVERIFY(late);
        QCOMPARE(late->subscribe(topic), 0);
        const QByteArray after = file_message("file_ack", late_device, "late " + marker);
        QVERIFY(late->publish(topic, after));
        const auto at_late = late->wait_for(after);
        QVERIFY(!at_late.isEmpty());
        QCOMPARE(at_late.size(), 1);

        QCOMPARE(leave(alice, id, alice_device).status, 200);
        QCOMPARE(leave(bob, id, device).status, 200);
        QCOMPARE(leave(carol, id, late_device).status, 200);
        // Closed: the broker was asked to drop the topic's retained message, and took it.
        QVERIFY2(!server.output().contains("refused clearRetained"), qPrintable(server.output()));
    }

    // Wrong IDs are counted per account and per client address: a run of 10,000 guesses finds
    // nothing and is refused with 429 after the first few, and then even the right ID is.
    void guessing_is_cut_off() {
        const auto [id, topic] = open_wormhole();
        const QByteArray letters = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
        const auto guess = [&](const Account& a, const QString& device, const QString& wormhole_id) {
            return json_body(with(a.auth(), {{"wormhole_id", wormhole_id}, {"device_id", device}}));
        };
        Account guesser;
        QVERIFY(make(guesser, "guesser@example.com"));
        const QString guesser_device = register_device(guesser);
        {
            KeptClient client(server, "127.0.0.2");
            int refused = 0, first_refusal = -1;
            for (int i = 0; i < 10000; ++i) {
                QByteArray wrong;
                for (int k = 0; k < 10; ++k)
                    wrong += letters[(i * 7 + k * 13 + i / 31) % letters.size()];
                if (wrong == id.toLatin1())
                    continue;
                const int status = client.post("/wormhole/join", guess(guesser, guesser_device, wrong));
                QVERIFY2(status == 404 || status == 429, qPrintable(QString::number(status)));
                if (status == 429) {
                    ++refused;
                    if (first_refusal < 0)
                        first_refusal = i;
                }
            }
            QCOMPARE(first_refusal, 10);
            QCOMPARE(refused, 10000 - 10);
            // The account is blocked from any address, the right ID included.
            KeptClient elsewhere(server, "127.0.0.3");
            QCOMPARE(elsewhere.post("/wormhole/join", guess(guesser, guesser_device, id)), 429);
        }
        // From one address, a second account's guesses fill the address's count: a third
        // account there is refused with the right ID, and joins from another address.
        Account dave;
        QVERIFY(make(dave, "dave@example.com"));
        const QString dave_device = register_device(dave);
        const QString carol_device = register_device(carol);
        KeptClient client(server, "127.0.0.4");
        for (int i = 0; i < 10; ++i)
            QCOMPARE(client.post("/wormhole/join", guess(carol, carol_device, "WRONG" + QString::number(i))), 404);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(client.post("/wormhole/join", guess(dave, dave_device, "WRONG" + QString::number(i))), 404);
        QCOMPARE(client.post("/wormhole/join", guess(dave, dave_device, "WRONG")), 429);
        Account erin;
        QVERIFY(make(erin, "erin@example.com"));
        const QString erin_device = register_device(erin);
        QCOMPARE(client.post("/wormhole/join", guess(erin, erin_device, id)), 429);
        KeptClient other(server, "127.0.0.5");
        QCOMPARE(other.post("/wormhole/join", guess(erin, erin_device, id)), 200);
        QCOMPARE(leave(alice, id, alice_device).status, 200);
        QCOMPARE(leave(erin, id, erin_device).status, 200);
    }

    // A restart keeps live wormholes and their members' rights at the broker; one that expired
    // while the server was down is gone.
    void restart_keeps_wormholes() {
        const auto [id, topic] = open_wormhole();
        const auto [gone, gone_topic] = open_wormhole();
        Account frank;
        QVERIFY(make(frank, "frank@example.com"));
        const QString device = register_device(frank);
        QCOMPARE(join(frank, id, device).status, 200);
        QCOMPARE(join(frank, gone, device).status, 200);

        alice_probe.reset();
        QVERIFY(server.stop());
        QVERIFY(expire_in_database(gone));
        QVERIFY2(server.start(), qPrintable(server.error()));
        alice_probe = connected(alice, alice_device);
        QVERIFY(alice_probe);

        QCOMPARE(member_ids(members(frank, id).json()), (QStringList{alice_device, device}));
        auto probe = connected(frank, device);
        QVERIFY(probe);
        QCOMPARE(alice_probe->subscribe(topic), 0);
        QCOMPARE(probe->subscribe(topic), 0);
        QVERIFY(alice_receives_from(*probe, topic));
        QVERIFY(receives_from_alice(*probe, frank, topic));
        QCOMPARE(file_transfer(frank, device, alice_device), 200);

        QCOMPARE(probe->subscribe(gone_topic), 128);
        QCOMPARE(members(frank, gone).status, 404);
        QCOMPARE(wormholes_in_database(gone), 0);
    }
};

QTEST_GUILESS_MAIN(TestServerWormholes)
#include "test_server_wormholes.moc"
