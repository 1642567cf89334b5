// tandrel-server as replicas run it: one mosquitto that runs on its own (configured by the
// server's --write-broker-config and started here, as an operator starts it), the keys from one
// secrets folder, one relay folder and, in the "postgres" label, one PostgreSQL database. A
// device registered through one replica gets its login and rights at that broker, wormhole
// rights follow members whichever replica they go through, a file uploaded through one is
// downloaded through the other, a reset made while the broker is down reaches it once it is
// back (also when the replica that made it died meanwhile), an admin command deletes an account
// at the broker at once or through the outbox, a replica without its secrets refuses to start,
// and a replica killed mid-upload leaves the other serving.

#include "mqtt_probe.h"
#include "test_account.h"
#include "support/postgres_database.h"
#include "support/server_fixture.h"
#include "support/test_env.h"

#include <curl/curl.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <thread>

using tandrel::test::Account;
using tandrel::test::HttpReply;
using tandrel::test::json_body;
using tandrel::test::MqttLogin;
using tandrel::test::MqttProbe;
using tandrel::test::ServerFixture;
using tandrel::test::write_pems;

namespace {

QString read_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The mosquitto that replicas share, in a folder of its own: its configuration written by
// `tandrel-server ... --write-broker-config`, started by its PID and stopped by it.
class ExternalMosquitto {
public:
    ~ExternalMosquitto() { stop(); }

    bool start(const QStringList& server_args, QString* why) {
        QProcess write;
        write.setProcessChannelMode(QProcess::MergedChannels);
        write.start(ServerFixture::binary(),
                    server_args + QStringList{"--write-broker-config", dir_.filePath("broker")});
        if (!write.waitForFinished(60000) || write.exitCode() != 0) {
            *why = "--write-broker-config failed: " + QString::fromUtf8(write.readAll());
            return false;
        }
        return run(why);
    }
    // Starts it again on its configuration and its saved state, as after a crash.
    bool run(QString* why) {
        const qsizetype seen = log().size();
        const QString mosquitto = QStandardPaths::findExecutable(
            "mosquitto", {"/usr/sbin", "/usr/local/sbin", "/usr/bin"});
        process_ = std::make_unique<QProcess>();
        process_->setProcessChannelMode(QProcess::MergedChannels);
        process_->setStandardOutputFile(log_path(), QIODevice::Append);
        process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_->start(mosquitto, {"-c", dir_.filePath("broker/mosquitto.conf")});
        if (!process_->waitForStarted(10000)) {
            *why = "cannot start mosquitto: " + process_->errorString();
            return false;
        }
        QDeadlineTimer deadline(15000);
        while (!log().mid(seen).contains(" running")) {
            if (process_->waitForFinished(100) || deadline.hasExpired()) {
                *why = "mosquitto did not start:\n" + log();
                return false;
            }
        }
        return true;
    }
    void stop() {
        if (process_ && process_->state() != QProcess::NotRunning) {
            ::kill(pid_t(process_->processId()), SIGTERM);
            if (!process_->waitForFinished(10000)) {
                process_->kill();
                process_->waitForFinished(5000);
            }
        }
        process_.reset();
    }
    QString log() const { return read_text(log_path()); }
    // The retained messages as it saved them when it last stopped.
    QByteArray saved_state() const {
        QFile f(dir_.filePath("broker/mosquitto.db"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Its logins and roles, which the dynamic-security plugin writes at each change.
    QString logins() const { return read_text(dir_.filePath("broker/dynamic-security.json")); }

private:
    QString log_path() const { return dir_.filePath("mosquitto.log"); }

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
    return size * count;
}

// An upload body that stops after its first part until the test lets it go on or gives up.
struct HeldBody {
    QByteArray first;
    qsizetype sent = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
};

size_t read_held(char* into, size_t size, size_t count, void* user) {
    auto* b = static_cast<HeldBody*>(user);
    if (b->sent < b->first.size()) {
        const qsizetype n = std::min<qsizetype>(qsizetype(size * count), b->first.size() - b->sent);
        memcpy(into, b->first.constData() + b->sent, size_t(n));
        b->sent += n;
        return size_t(n);
    }
    std::unique_lock lock(b->mutex);
    b->holding = true;
    b->changed.notify_all();
    b->changed.wait_for(lock, std::chrono::seconds(60), [b] { return b->released; });
    return CURL_READFUNC_ABORT;
}

struct Reply {
    long status = 0;
    QByteArray body;
};

// An upload (a body, or the held one) or a download through one replica.
// `login` is the account's credential bundle, sent as the relay's Basic login.
Reply relay_call(const ServerFixture& server, const QString& ca, const QString& path,
                 const QString& token, const QJsonObject& login, const QByteArray* data,
                 HeldBody* held = nullptr) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const QByteArray user = login["username"].toString().toUtf8();
    const QByteArray pass = login["password"].toString().toUtf8();
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.constData());
    const QByteArray url = (server.base_url() + path).toUtf8();
    const QByteArray ca_file = ca.toUtf8();
    curl_slist* headers =
        curl_slist_append(nullptr, ("X-File-Token: " + token).toUtf8().constData());
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (data) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data->size()));
    } else if (held) {
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_held);
        curl_easy_setopt(curl, CURLOPT_READDATA, held);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

QString new_file_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace

class TestServerReplicas : public QObject {
    Q_OBJECT

private:
    QTemporaryDir shared_;
    QString secrets_;
    quint16 broker_port_ = 0;
    QString database_; // empty: SQLite in the first replica's data folder, and one replica only
    ExternalMosquitto broker_;
    ServerFixture one_;
    ServerFixture two_;
    Account alice_;
    Account bob_;

    QStringList replica_args() const {
        QStringList args{"--secrets-dir",     secrets_,
                         "--external-broker", QStringLiteral("127.0.0.1:%1").arg(broker_port_),
                         "--relay-dir",       shared_.filePath("relay"),
                         "--relay-expiry",    "60"};
        if (!database_.isEmpty())
            args += {"--database", database_};
        return args;
    }
    QString ca() const { return QDir(secrets_).filePath("ca.pem"); }
    bool two_replicas() const { return !database_.isEmpty(); }
    // The replica that a second request goes to: the other one when there are two.
    ServerFixture& other() { return two_replicas() ? two_ : one_; }

    bool make(Account& a, const QString& email) { return sign_up_account(one_, a, email); }
    QString register_device(ServerFixture& through, const Account& a) {
        QJsonObject request = device_login(a);
        request["operating_system"] = "linux";
        const auto reply = through.post("/register_device", json_body(request));
        if (reply.status != 200)
            qWarning("register_device: %d %s", reply.status, reply.body.constData());
        return reply.json()["device_id"].toString();
    }
    int connack(MqttProbe& probe, const Account& a) {
        return probe.connect("127.0.0.1", broker_port_, a.login());
    }
    QString topic_of(const Account& a) const { return "tandrel/users/" + a.username(); }
    // What the broker still has to be told, as the replicas' records hold it.
    QString pending_broker_changes() {
        const QString sql = "SELECT count(*) FROM broker_changes";
        if (!database_.isEmpty())
            return tandrel::test::postgres_query(database_, sql).value_or("failed");
        sqlite3* db = nullptr;
        QString out = "failed";
        const QByteArray file = (one_.data_dir() + "/tandrel.db").toUtf8();
        sqlite3_stmt* st = nullptr;
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            out = QString::number(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    QString file_token(ServerFixture& through, const Account& a, const QString& id,
                       const QString& from, const QString& to) {
        const QJsonObject o{{"file_id", id},
                            {"sender_device_id", from},
                            {"receiver_device_id", to},
                            {"mqtt_username", a.username()},
                            {"mqtt_password", a.bundle["password"]}};
        return through.post("/file_transfer/create", json_body(o)).json()["token"].toString();
    }

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        if (QStandardPaths::findExecutable("mosquitto", {"/usr/sbin", "/usr/local/sbin"}).isEmpty())
            QSKIP("mosquitto is not installed");
        curl_global_init(CURL_GLOBAL_DEFAULT);
        secrets_ = shared_.filePath("secrets");
        QProcess script;
        script.start(QStringLiteral(TANDREL_SOURCE_DIR "/scripts/make-server-secrets"), {secrets_});
        QVERIFY(script.waitForFinished(30000));
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
        if (tandrel::test::postgres_available()) {
            QString why;
            database_ = tandrel::test::new_postgres_database(&why);
            QVERIFY2(!database_.isEmpty(), qPrintable(why));
        }
        broker_port_ = tandrel::test::free_port();
        QString why;
        QVERIFY2(broker_.start(QStringList{"--data", one_.data_dir()} + replica_args(), &why),
                 qPrintable(why));
        for (ServerFixture* replica : {&one_, &two_}) {
            replica->set_https_ca_file(ca());
            if (replica == &two_ && !two_replicas())
                break;
            QVERIFY2(replica->start(replica_args()), qPrintable(replica->error()));
        }
        QVERIFY(make(alice_, "alice@example.com"));
        QVERIFY(make(bob_, "bob@example.com"));
    }

    void cleanupTestCase() {
        one_.stop();
        two_.stop();
        broker_.stop();
    }

    // Devices are sent to the shared broker, and no replica starts a broker of its own.
    void remote_configuration_names_the_shared_broker() {
        for (ServerFixture* replica : {&one_, &other()}) {
            const QJsonObject config = replica->get("/get_config").json();
            QCOMPARE(config["mqtt_broker"].toString(), QStringLiteral("127.0.0.1"));
            QCOMPARE(config["mqtt_port"].toInt(), int(broker_port_));
            QVERIFY(!QDir(replica->data_dir() + "/broker").exists());
        }
    }

    // Registered through the other replica, a device connects under its ID with its account's
    // login and may use its own topic and no other; an ID that is no device of the login is
    // refused, and a removal through the first replica closes the device's connection.
    void device_gets_its_login_and_rights_at_the_shared_broker() {
        const QString id = register_device(other(), alice_);
        QVERIFY(!id.isEmpty());
        MqttProbe device(id);
        QCOMPARE(connack(device, alice_), 0);
        QCOMPARE(device.subscribe(topic_of(alice_)), 0);
        QVERIFY(device.publish(topic_of(alice_), "copied text"));
        QVERIFY(!device.wait_for("copied text").isEmpty());
        QCOMPARE(device.subscribe(topic_of(bob_)), 128);

        MqttProbe stranger(QUuid::createUuid().toString(QUuid::WithoutBraces));
        QCOMPARE(connack(stranger, alice_), 5);

        QJsonObject request = device_login(alice_);
        request["device_id"] = id;
        QCOMPARE(one_.post("/remove_device", json_body(request)).status, 200);
        QVERIFY(device.wait_dropped());
        MqttProbe removed(id);
        QCOMPARE(connack(removed, alice_), 5);
    }

    // A wormhole made through one replica and joined through the other gives the joining
    // account its topic at the broker; leaving through the first takes it back at once, though
    // only the other replica told the broker about that account before.
    void wormhole_rights_follow_members_across_replicas() {
        if (!two_replicas())
            QSKIP("two replicas need the shared PostgreSQL database (the postgres label)");
        const QString alice_device = register_device(one_, alice_);
        const QString bob_device = register_device(one_, bob_);
        const auto call = [&](ServerFixture& through, const Account& a, const char* path,
                              QJsonObject body) {
            body["username"] = a.username();
            body["password"] = a.bundle["password"];
            return through.post(path, json_body(body));
        };
        const HttpReply made = call(one_, alice_, "/wormhole/create",
                                    {{"device_id", alice_device}, {"ttl_minutes", 10}});
        QCOMPARE(made.status, 200);
        const QString id = made.json()["wormhole_id"].toString();
        const QString topic = made.json()["topic"].toString();
        QCOMPARE(
            call(two_, bob_, "/wormhole/join", {{"wormhole_id", id}, {"device_id", bob_device}})
                .status,
            200);

        MqttProbe alice_probe(alice_device);
        MqttProbe bob_probe(bob_device);
        QCOMPARE(connack(alice_probe, alice_), 0);
        QCOMPARE(connack(bob_probe, bob_), 0);
        QCOMPARE(bob_probe.subscribe(topic), 0);
        // A file message, as the wormhole topic carries no other.
        const QByteArray message = "{\"type\": \"file_ack\", \"from\": \"" +
                                   alice_device.toUtf8() +
                                   "\", \"to\": \"" + bob_device.toUtf8() +
                                   "\", \"file_id\": \"through the wormhole\"}";
        QVERIFY(alice_probe.publish(topic, message));
        QVERIFY(!bob_probe.wait_for(message).isEmpty());

        QCOMPARE(
            call(one_, bob_, "/wormhole/leave", {{"wormhole_id", id}, {"device_id", bob_device}})
                .status,
            200);
        QCOMPARE(bob_probe.subscribe(topic), 128);
        QCOMPARE(call(one_, alice_, "/wormhole/leave",
                      {{"wormhole_id", id}, {"device_id", alice_device}})
                     .status,
                 200);
    }

    void file_uploaded_through_one_is_downloaded_through_the_other() {
        const QString sender = register_device(one_, bob_);
        const QString receiver = register_device(one_, bob_);
        const QString id = new_file_id();
        const QString token = file_token(one_, bob_, id, sender, receiver);
        QCOMPARE(token.size(), 64);
        const QByteArray data = QByteArray("a file between two replicas ").repeated(5000);
        QCOMPARE(relay_call(one_, ca(), "/upload/" + id, token, bob_.bundle, &data).status, 200L);
        const Reply down = relay_call(other(), ca(), "/download/" + id, token, bob_.bundle, nullptr);
        QCOMPARE(down.status, 200L);
        QVERIFY(down.body == data);
        // Deleted once the last byte went out, which the client may see first.
        QTRY_VERIFY(QDir(shared_.filePath("relay")).isEmpty());
    }

    // A password reset while the broker is down cannot be told to it at once; a sweep tells it
    // when the broker is back, and the old password no longer opens it. With two replicas the
    // reset goes through a third one that is killed before the broker is back: the sweep of
    // the others finishes its work.
    void broker_down_during_a_reset_learns_it_when_back() {
        Account carol;
        QVERIFY(make(carol, "carol@example.com"));
        const QString id = register_device(one_, carol);
        MqttProbe before(id);
        QCOMPARE(connack(before, carol), 0);
        before.disconnect();

        ServerFixture doomed;
        if (two_replicas()) {
            doomed.set_https_ca_file(ca());
            QVERIFY2(doomed.start(replica_args()), qPrintable(doomed.error()));
        }
        ServerFixture& resetting = two_replicas() ? doomed : one_;
        broker_.stop();
        QCOMPARE(resetting.post("/reset_request", json_body({{"email", carol.email}})).status, 200);
        const QString code = resetting.latest_code(carol.email);
        QCOMPARE(resetting.post("/update_password",
                                json_body({{"email", carol.email},
                                           {"token", code},
                                           {"password", "carol's new password"}}))
                     .status,
                 200);
        QVERIFY(resetting.output().contains(
            "the broker could not be told an account's new MQTT password"));
        if (two_replicas()) {
            QVERIFY(::kill(pid_t(doomed.pid()), SIGKILL) == 0);
            QTRY_VERIFY(!doomed.running());
        }
        QString why;
        QVERIFY2(broker_.run(&why), qPrintable(why));

        int old_login = 0;
        for (QDeadlineTimer deadline(30000); !deadline.hasExpired(); QTest::qWait(500)) {
            MqttProbe probe(id);
            old_login = connack(probe, carol);
            if (old_login == 5)
                break;
        }
        QCOMPARE(old_login, 5);
        // The old password may stop working a moment before the sweep has it all confirmed.
        QTRY_VERIFY_WITH_TIMEOUT(
            (one_.output() + two_.output()).contains("change(s) it missed"), 30000);
        const HttpReply signed_in = one_.post(
            "/sign_in", json_body({{"email", carol.email}, {"password", "carol's new password"}}));
        QCOMPARE(signed_in.status, 200);
        carol.bundle = signed_in.json();
        QVERIFY(write_pems(carol));
        MqttProbe after(id);
        QCOMPARE(connack(after, carol), 0);
    }

    // `tandrel-server admin delete-account` with the replicas' flags reaches the shared broker:
    // the login, its connection and the account's retained messages go at once. With the
    // broker down the records change all the same, and the replicas' outbox tells the broker
    // once it is back.
    void admin_delete_account_reaches_the_shared_broker() {
        const auto admin = [&](const QString& email) {
            QProcess p;
            p.start(ServerFixture::binary(),
                    QStringList{"admin", "delete-account", email, "--data", one_.data_dir()} +
                        replica_args());
            if (!p.waitForFinished(60000)) {
                p.kill();
                p.waitForFinished();
            }
            return std::pair(p.exitCode(), QString::fromUtf8(p.readAll()));
        };
        // An account with a connected device and a retained message on its topic and on the
        // device's presence topic.
        struct Deleted {
            Account account;
            QString device;
            QByteArray own_marker;
            QByteArray presence_marker;
        };
        const auto make_deleted = [&](Deleted& d, const QString& email,
                                      std::unique_ptr<MqttProbe>& probe) {
            if (!make(d.account, email))
                return false;
            d.device = register_device(one_, d.account);
            probe = std::make_unique<MqttProbe>(d.device);
            if (d.device.isEmpty() || connack(*probe, d.account) != 0)
                return false;
            d.own_marker =
                "retained by " + email.toUtf8() + " " + QUuid::createUuid().toByteArray();
            d.presence_marker =
                "presence of " + email.toUtf8() + " " + QUuid::createUuid().toByteArray();
            return probe->publish(topic_of(d.account), d.own_marker, true) &&
                   probe->publish(topic_of(d.account) + "/presence/" + d.device, d.presence_marker,
                                  true);
        };

        Deleted dan;
        std::unique_ptr<MqttProbe> dan_probe;
        QVERIFY(make_deleted(dan, "dan@example.com", dan_probe));
        QVERIFY(broker_.logins().contains(dan.account.username()));
        const auto [code, out] = admin(dan.account.email);
        QVERIFY2(code == 0, qPrintable(out));
        QVERIFY2(out.contains("the broker has been told"), qPrintable(out));
        QVERIFY(dan_probe->wait_dropped());
        QVERIFY(!broker_.logins().contains(dan.account.username()));
        QCOMPARE(pending_broker_changes(), QString("0"));

        Deleted fay;
        std::unique_ptr<MqttProbe> fay_probe;
        QVERIFY(make_deleted(fay, "fay@example.com", fay_probe));
        broker_.stop();
        QVERIFY(fay_probe->wait_dropped());
        const auto [late_code, late_out] = admin(fay.account.email);
        QVERIFY2(late_code == 0, qPrintable(late_out));
        QVERIFY2(late_out.contains("the broker has not been told"), qPrintable(late_out));
        QVERIFY(pending_broker_changes() != "0");
        QVERIFY(broker_.logins().contains(fay.account.username()));
        QString why;
        QVERIFY2(broker_.run(&why), qPrintable(why));
        QTRY_COMPARE_WITH_TIMEOUT(pending_broker_changes(), QString("0"), 30000);
        QVERIFY(!broker_.logins().contains(fay.account.username()));

        // The retained messages as the broker saves them at its stop.
        broker_.stop();
        const QByteArray saved = broker_.saved_state();
        QVERIFY(!saved.isEmpty());
        for (const QByteArray& marker :
             {dan.own_marker, dan.presence_marker, fay.own_marker, fay.presence_marker})
            QVERIFY2(!saved.contains(marker), marker.constData());
        QVERIFY2(broker_.run(&why), qPrintable(why));
    }

    // A replica whose secrets folder lacks a file stops before it makes anything.
    void replica_without_its_secrets_refuses_to_start() {
        QTemporaryDir partial;
        for (const char* f : {"ca.pem", "ca.key", "broker-admin.password"})
            QVERIFY(QFile::copy(QDir(secrets_).filePath(f), partial.filePath(f)));
        ServerFixture replica;
        QStringList args = replica_args();
        args[args.indexOf("--secrets-dir") + 1] = partial.path();
        QVERIFY(!replica.start(args));
        QVERIFY2(replica.output().contains(partial.filePath("secret.key") + " is missing"),
                 qPrintable(replica.output()));
        QVERIFY(!QFile::exists(partial.filePath("secret.key")));
        QVERIFY(!QFile::exists(replica.data_dir() + "/secret.key"));
        QVERIFY(!QFile::exists(replica.data_dir() + "/ca.pem"));
    }

    // The first replica dies (SIGKILL) while an upload runs through it. The second goes on:
    // accounts sign in, the device connected to the broker stays connected, and the cut upload
    // is given back for another try, which goes through the second replica.
    void a_killed_replica_leaves_the_other_serving() {
        if (!two_replicas())
            QSKIP("two replicas need the shared PostgreSQL database (the postgres label)");
        const QString sender = register_device(two_, bob_);
        const QString receiver = register_device(two_, bob_);
        MqttProbe device(receiver);
        QCOMPARE(connack(device, bob_), 0);
        QCOMPARE(device.subscribe(topic_of(bob_)), 0);

        const QString id = new_file_id();
        const QString token = file_token(one_, bob_, id, sender, receiver);
        HeldBody held;
        held.first = QByteArray(300 * 1024, 'x');
        Reply cut;
        std::thread upload(
            [&] { cut = relay_call(one_, ca(), "/upload/" + id, token, bob_.bundle, nullptr, &held); });
        {
            std::unique_lock lock(held.mutex);
            QVERIFY(held.changed.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return held.holding; }));
        }
        // A first piece on disk: the upload has claimed the transfer.
        QTRY_VERIFY_WITH_TIMEOUT(
            QFileInfo(shared_.filePath("relay/" + id + ".part")).size() >= 256 * 1024, 20000);
        QVERIFY(::kill(pid_t(one_.pid()), SIGKILL) == 0);
        {
            std::lock_guard lock(held.mutex);
            held.released = true;
            held.changed.notify_all();
        }
        upload.join();
        QCOMPARE(cut.status, 0L);

        QCOMPARE(two_.post("/sign_in",
                           json_body({{"email", bob_.email}, {"password", "account password"}}))
                     .status,
                 200);
        QVERIFY(device.publish(topic_of(bob_), "after the replica died"));
        QVERIFY(!device.wait_for("after the replica died").isEmpty());
        QVERIFY(!device.was_dropped());

        // The second replica's sweep (every 15 s here) finds the upload that no server holds.
        const QByteArray data("the whole file at last");
        long status = 0;
        for (QDeadlineTimer deadline(45000); !deadline.hasExpired(); QTest::qWait(1000)) {
            status = relay_call(two_, ca(), "/upload/" + id, token, bob_.bundle, &data).status;
            if (status != 409) // 409: still under way for all the second replica knows
                break;
        }
        QCOMPARE(status, 200L);
        QVERIFY(two_.output().contains("relay: an upload of " + id + " was cut short"));
        const Reply down = relay_call(two_, ca(), "/download/" + id, token, bob_.bundle, nullptr);
        QCOMPARE(down.status, 200L);
        QVERIFY(down.body == data);
    }
};

QTEST_GUILESS_MAIN(TestServerReplicas)
#include "test_server_replicas.moc"
