// What an operator does beside the service: `tandrel-server admin` on the records of a running
// server (accounts, delete-account, remove-device, set-news, backup), GET /healthz on the
// service's listener and GET /metrics on a listener of its own. Against a real server with its
// real broker, on SQLite or (label postgres) on PostgreSQL.

#include "mqtt_probe.h"
#include "test_account.h"
#include "support/postgres_database.h"
#include "support/server_fixture.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <curl/curl.h>
#include <functional>
#include <memory>
#include <optional>
#include <sqlite3.h>

using tandrel::test::Account;
using tandrel::test::HttpReply;
using tandrel::test::json_body;
using tandrel::test::MqttProbe;
using tandrel::test::ServerFixture;
using tandrel::test::write_pems;

namespace {

// The code stays at -1 when the process was killed after its time or crashed, so it can't be taken
// for one of the exit codes 0, 1 and 2 that the tests expect.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// curl hands the body over in pieces, so each one is appended. The return value has to equal the
// bytes given: a smaller count makes curl break off the request with a write error.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
    return size * count;
}

// One HTTPS request verified with `ca`: `body` makes it a POST; `token` and `login` are the
// relay's file token and HTTP Basic login.
HttpReply https(const QString& url, const QString& ca, const QByteArray* body = nullptr,
                const QString& token = {}, const Account* login = nullptr) {
    // The transfer's outcome is told in two fields: the status is what the server answered, and
    // the error is filled only when curl itself failed. A request that got no answer keeps status
    // 0, which equals none of the codes the tests compare with.
    HttpReply reply;
    CURL* curl = curl_easy_init();
    // These byte arrays are named locals so that the pointers handed to curl stay valid until the
    // request is done; a temporary would be gone at the end of its statement.
    const QByteArray u = url.toUtf8();
    const QByteArray c = ca.toUtf8();
    const QByteArray user = login ? login->username().toUtf8() : QByteArray();
    const QByteArray pass = login ? login->bundle["password"].toString().toUtf8() : QByteArray();
    curl_slist* headers = nullptr;
    if (!token.isEmpty())
        headers = curl_slist_append(headers, ("X-File-Token: " + token).toUtf8().constData());
    if (body)
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    // The empty value takes out the "Expect: 100-continue" header that curl may add to a larger
    // POST; with it curl would hold the body back and wait for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, u.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, c.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    // This pointer comes back to collect as its last argument, so it has to be the QByteArray
    // itself and has to live until the request has ended.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // With Basic as the one allowed method, curl sends the login with the first request and needs
    // no challenge from the server. The cast to long matters because curl_easy_setopt takes
    // variable arguments and reads a long here.
    if (login) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.constData());
    }
    if (body) {
        // curl keeps only the pointer to the body, so the caller's array must outlive the request.
        // The size is given on its own because curl would otherwise measure the data up to its
        // first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    // curl writes a long through this pointer, so an int in its place would be overrun; the value
    // is narrowed afterwards.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    reply.status = int(status);
    if (rc != CURLE_OK)
        reply.error = QString::fromUtf8(curl_easy_strerror(rc));
    // curl doesn't copy the header list, so it's freed only after the request has run.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// The value of an unlabelled metric, or of the line that starts with `series` (labels included).
std::optional<double> metric(const QByteArray& text, const QString& series) {
    // The space after the series is part of the match: a name that goes on with more letters or
    // with a label isn't taken for it, and the "# TYPE" lines start differently. For
    // tandrel_relay_files_waiting the line "tandrel_relay_files_waiting 1" matches, and what
    // follows the space gives 1.0. The offset counts characters of the series, which equals bytes
    // as long as the name is ASCII.
    for (const QByteArray& line : text.split('\n'))
        if (line.startsWith(series.toUtf8() + ' '))
            return line.mid(series.size() + 1).toDouble();
    // No value is kept apart from zero. Callers choose what absence means: value_or(0) for a
    // counter that may not have appeared yet, value_or(-1) where the metric has to be there.
    return std::nullopt;
}

// Keeps the broker stopped (SIGSTOP) for its own life: it holds its connections and answers
// nothing.
class FrozenProcess {
public:
    // SIGSTOP can't be caught or ignored, and the kernel keeps the stopped process's sockets open.
    // The server therefore meets a broker that is silent, not one that refuses the connection.
    explicit FrozenProcess(qint64 pid) : pid_(pid) { ::kill(pid_t(pid_), SIGSTOP); }
    // Runs also when a failed check returns early from the test; without it the broker would stay
    // stopped for the tests that follow.
    ~FrozenProcess() { ::kill(pid_t(pid_), SIGCONT); }
    // A copy would send SIGCONT at its own end, while the first object still counts on the broker
    // being stopped.
    FrozenProcess(const FrozenProcess&) = delete;
    FrozenProcess& operator=(const FrozenProcess&) = delete;

private:
    qint64 pid_;
};

} // namespace

// Qt Test runs the slots in the order they are declared, and they share one server and bob's
// account. Some expectations rest on that order: the account list expects bob to have one device,
// and the metrics test, which gives him a second and expects no waiting relay files at its start,
// comes last. A test that stops the server starts it again before it ends.
class TestServerAdmin : public QObject {
    Q_OBJECT

private:
    ServerFixture server;
    // Picked once and given again at each restart, so the metrics test finds the listener at the
    // same place after the tests that stop the server.
    quint16 metrics_port = 0;
    Account bob; // an account no command touches
    QString bob_device;
    // The topic pattern as /get_config gives it, with {username} still in it; topic_of fills it in
    // for an account.
    QString template_;
    int markers_ = 0;

    // Where the records are, as the server was started.
    QStringList location() const {
        // An empty database setting means SQLite in the data folder. For PostgreSQL the command
        // also gets the database and the secrets folder, and the data folder goes along in both
        // cases.
        QStringList args = {"--data", server.data_dir()};
        if (!server.database().isEmpty())
            args << "--database" << server.database() << "--secrets-dir" << server.secrets_dir();
        return args;
    }

    // Runs the server's binary as a process of its own, so the command shares nothing with the
    // running service but the records and files. with_location is false for calls that name a data
    // folder themselves, which would otherwise get --data twice.
    Run admin(const QStringList& args, bool with_location = true) {
        QProcess p;
        p.start(ServerFixture::binary(),
                QStringList{"admin"} + args + (with_location ? location() : QStringList()));
        Run r;
        if (!p.waitForFinished(60000)) {
            // The second wait lets the killed process end before QProcess is destroyed. The code
            // is left at -1, and the error text tells the failing check why.
            p.kill();
            p.waitForFinished();
            r.err = "timed out";
            return r;
        }
        // The exit code means something only after a normal exit, so a crash is reported as -1.
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // The first column of the first row of a query on the server's records, behind its back.
    QString query(const QString& sql, const QStringList& params = {}) {
        // Gives "failed" when the query couldn't run. That never equals the "0" the tests compare
        // counts with, so a database that can't be read doesn't pass for an empty table.
        if (!server.database().isEmpty())
            return tandrel::test::postgres_query(server.database(), sql, params).value_or("failed");
        sqlite3* db = nullptr;
        QString out = "failed";
        const QByteArray file = (server.data_dir() + "/tandrel.db").toUtf8();
        // Opened read-only, so this look at the records can neither change them nor create a
        // database file that isn't there.
        if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            // The server may be writing at this moment; SQLite then tries again for up to 5
            // seconds before the query gives up.
            sqlite3_busy_timeout(db, 5000);
            QString text = sql;
            text.replace(QRegularExpression("\\$\\d+"), "?");
            const QByteArray q = text.toUtf8();
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(db, q.constData(), -1, &s, nullptr) == SQLITE_OK) {
                QList<QByteArray> bound;
                for (int i = 0; i < params.size(); ++i) {
                    bound << params[i].toUtf8();
                    // SQLite counts parameters from 1, the list from 0. SQLITE_TRANSIENT makes
                    // SQLite take its own copy of the text.
                    sqlite3_bind_text(s, i + 1, bound.last().constData(), -1, SQLITE_TRANSIENT);
                }
                const int rc = sqlite3_step(s);
                // A row gives its first column, copied here because the pointer is valid only
                // until the statement is finalized. No row gives an empty string, and another
                // result, such as a lock held too long, leaves "failed".
                if (rc == SQLITE_ROW)
                    out =
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
                else if (rc == SQLITE_DONE)
                    out.clear();
            }
            // Finalized before the close, since sqlite3_close refuses a connection that still has
            // statements. Both calls accept null, so the paths where the open or the prepare
            // failed can share them.
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return out;
    }

    bool make(Account& a, const QString& email) { return sign_up_account(server, a, email); }


    // Gives the new device's ID, or an empty string when the reply holds none.
    QString register_device(const Account& a) {
        QJsonObject request = device_login(a);
        request["operating_system"] = "linux";
        return server.post("/register_device", json_body(request)).json()["device_id"].toString();
    }

    // Gives null when the broker doesn't accept the connection, so callers check the pointer
    // before use. Tests that expect a refusal call MqttProbe directly, because they need the
    // broker's code.
    std::unique_ptr<MqttProbe> connected(const Account& a, const QString& device) {
        auto probe = std::make_unique<MqttProbe>(device);
        if (probe->connect("localhost", server.broker_port(), a.login()) != 0)
            return nullptr;
        return probe;
    }

    // Works on a copy because QString::replace changes the string it is called on, and the
    // template is needed again for the next account.
    QString topic_of(const Account& a) const {
        return QString(template_).replace("{username}", a.username());
    }

    // A marker published as the retained message of a topic, for finding it in the broker's
    // saved state later.
    QByteArray retain(MqttProbe& p, const QString& topic) {
        // The number and the UUID make each marker unique, so finding it in the broker's file
        // can't be the work of another test. An empty result means the publish failed; callers
        // have to check for it, because an empty byte array is contained in every other one.
        const QByteArray marker = "retained marker " + QByteArray::number(++markers_) + " " +
                                  QUuid::createUuid().toByteArray();
        return p.publish(topic, marker, true) ? marker : QByteArray();
    }

    // What the broker saved when it stopped: its retained messages are in it.
    QByteArray broker_saved_state() {
        // Call this after server.stop(), when the broker has written its state. A file that can't
        // be opened gives an empty array, in which no marker is found; a marker that must still be
        // there tells the two cases apart.
        QFile f(server.data_dir() + "/broker/mosquitto.db");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The members are taken by value, so adding the login here leaves the caller's object alone.
    // The wormhole requests take the login as username and password, while the transfer request
    // below uses the mqtt_ names.
    HttpReply call(const char* path, const Account& a, QJsonObject members) {
        members["username"] = a.username();
        members["password"] = a.bundle["password"];
        return server.post(QLatin1String(path), json_body(members));
    }

    // A relay transfer between two devices of the account: its file ID and token.
    std::pair<QString, QString> transfer(const Account& a, const QString& from, const QString& to) {
        // The ID is written without braces and in lower case because it becomes part of the upload
        // and download paths. This only issues the transfer: no bytes are at the relay until
        // upload() sends them.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        const QJsonObject o{{"file_id", id},
                            {"sender_device_id", from},
                            {"receiver_device_id", to},
                            {"mqtt_username", a.username()},
                            {"mqtt_password", a.bundle["password"]}};
        return {id, server.post("/file_transfer/create", json_body(o)).json()["token"].toString()};
    }
    // Gives the HTTP status alone, with 0 when no answer came.
    int upload(const Account& a, const QString& id, const QString& token, const QByteArray& data) {
        return https(server.base_url() + "/upload/" + id, server.ca_file(), &data, token, &a)
            .status;
    }

    // Nothing of the account is left in the records.
    void verify_no_records(const Account& a, const QStringList& devices) {
        // A failed check in this helper marks the test as failed but returns only from the helper;
        // the calling test goes on with its next line. The e-mail address and the user name are
        // both asked for, so a row that kept just one of them would be found.
        QCOMPARE(query("SELECT count(*) FROM accounts WHERE email = $1 OR username = $2",
                       {a.email, a.username()}),
                 QString("0"));
        // The two tables of codes are looked up by e-mail address, the tables below by device ID,
        // which is why the caller passes the account's devices as well.
        QCOMPARE(query("SELECT count(*) FROM waiting_codes WHERE email = $1", {a.email}),
                 QString("0"));
        QCOMPARE(query("SELECT count(*) FROM wrong_codes WHERE email = $1", {a.email}),
                 QString("0"));
        for (const QString& d : devices) {
            QCOMPARE(query("SELECT count(*) FROM devices WHERE device_id = $1", {d}), QString("0"));
            QCOMPARE(query("SELECT count(*) FROM wormhole_members WHERE device_id = $1", {d}),
                     QString("0"));
            QCOMPARE(query("SELECT count(*) FROM relay_transfers WHERE sender_device_id = $1 OR "
                           "receiver_device_id = $1",
                           {d}),
                     QString("0"));
        }
    }

    // Counts the changes recorded for the broker that it hasn't been given yet. It is "0" after a
    // command run beside a live server, and above that after a deletion while the service is down,
    // until the next start works them off.
    QString pending_broker_changes() { return query("SELECT count(*) FROM broker_changes"); }

private Q_SLOTS:
    void initTestCase() {
        // A skip in initTestCase skips the whole class, so a build without the server shows as
        // skipped and not as failed.
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        metrics_port = tandrel::test::free_port();
        QVERIFY2(server.start({"--metrics-listen", "127.0.0.1:" + QString::number(metrics_port)}),
                 qPrintable(server.error()));
        template_ = server.get("/get_config").json()["topic_template"].toString();
        // Without the placeholder topic_of would give the same topic for each account. A topic
        // keeps one retained message, so one account's marker would then replace another's.
        QVERIFY(template_.contains("{username}"));
        QVERIFY(make(bob, "bob@example.com"));
        bob_device = register_device(bob);
        QVERIFY(!bob_device.isEmpty());
    }

    void cleanupTestCase() { server.stop(); }

    void accounts_lists_each_account_with_its_devices() {
        Account ann;
        QVERIFY(make(ann, "ann@example.com"));
        // Two devices for ann, so that the 2 expected in her line differs from bob's 1.
        for (int i = 0; i < 2; ++i)
            QVERIFY(!register_device(ann).isEmpty());
        const Run r = admin({"accounts"});
        QCOMPARE(r.code, 0);
        // E-mail, user, devices, created and last seen, one line each.
        const QString when = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d";
        // The multiline option lets ^ and $ match at each line of the output, so the pattern has
        // to fit ann's line from end to end. The user name is escaped because it is put into a
        // pattern.
        const QRegularExpression line("^ann@example\\.com +" +
                                          QRegularExpression::escape(ann.username()) + " +2 +" +
                                          when + " +" + when + "$",
                                      QRegularExpression::MultilineOption);
        QVERIFY2(line.match(r.out).hasMatch(), qPrintable(r.out));
        // The space after the 1 keeps a count such as 10 from matching. Bob must still have only
        // the device from initTestCase here.
        QVERIFY2(r.out.contains(QRegularExpression("^bob@example\\.com +" + bob.username() + " +1 ",
                                                   QRegularExpression::MultilineOption)),
                 qPrintable(r.out));
    }

    // Every refusal says what is wrong, exits non-zero and changes nothing.
    void commands_refuse_what_they_cannot_do() {
        QTemporaryDir elsewhere;
        QVERIFY(QDir(elsewhere.path()).mkdir("empty"));
        const QString empty = elsewhere.filePath("empty");
        const QString missing = elsewhere.filePath("missing");
        // The account list taken before the refusals is compared with the one after them, as the
        // sign that the server's accounts and device counts are unchanged.
        const QString accounts_before = admin({"accounts"}).out;
        // Code 2 goes with a command line that can't be understood (unknown command or option,
        // missing operand), code 1 with a well-formed one that can't be carried out. Cases with
        // their own --data switch with_location off.
        struct Case {
            QStringList args;
            bool with_location;
            int code;
            QString message;
        };
        // A fresh UUID has the form of a device ID but belongs to nobody, while 65 letters or a
        // space are refused for their form. In the case without an operand --data comes right
        // after remove-device and must not be taken for the ID. Bob's address is known to the
        // running server, so its refusal with the empty folder shows that the folder named is the
        // one used.
        const QList<Case> cases = {
            {{"delete-account", "nobody@example.com"},
             true,
             1,
             "no account with the e-mail address nobody@example.com"},
            {{"delete-account", "  "}, true, 1, "needs the account's e-mail address"},
            {{"remove-device", QUuid::createUuid().toString(QUuid::WithoutBraces)},
             true,
             1,
             "no device with the ID"},
            {{"remove-device", QString(65, 'a')}, true, 1, "not a device ID"},
            {{"remove-device", "two words"}, true, 1, "not a device ID"},
            {{"remove-device"}, true, 2, "needs a device ID"},
            {{"frobnicate"}, true, 2, "unknown command frobnicate"},
            {{"accounts", "--data", missing}, false, 1, "cannot read the data folder " + missing},
            {{"accounts", "--data", empty}, false, 1, "holds no tandrel-server records"},
            {{"delete-account", "bob@example.com", "--data", empty},
             false,
             1,
             "holds no tandrel-server records"},
            {{"accounts", "--no-such-flag"}, true, 2, "unknown option --no-such-flag"},
        };
        for (const Case& c : cases) {
            const Run r = admin(c.args, c.with_location);
            // The message carries the arguments, the code and the error text, because the loop
            // would otherwise not tell which case failed.
            QVERIFY2(r.code == c.code && r.err.contains(c.message),
                     qPrintable(c.args.join(' ') + ": " + QString::number(r.code) + " " + r.err));
        }
        // An admin command never makes a data folder or an empty database.
        QVERIFY(!QFileInfo::exists(missing));
        QVERIFY(QDir(empty).isEmpty());
        QCOMPARE(admin({"accounts"}).out, accounts_before);
    }

    // The device is gone from its account at once and its broker connection is closed; the
    // account's other device stays connected.
    void remove_device_disconnects_it_at_once() {
        Account cleo;
        QVERIFY(make(cleo, "cleo@example.com"));
        // Both devices use the account's one login, so what happens to them below can differ only
        // by device ID.
        const QString kept_id = register_device(cleo);
        const QString removed_id = register_device(cleo);
        auto kept = connected(cleo, kept_id);
        auto removed = connected(cleo, removed_id);
        QVERIFY(kept && removed);

        const Run r = admin({"remove-device", removed_id});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("removed the device " + removed_id + " of cleo@example.com"),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains("the broker has been told"), qPrintable(r.out));
        QVERIFY(removed->wait_dropped());
        // Code 5 is MQTT's "not authorized". The login is the one the kept device is still
        // connected with, so the refusal is for the removed ID.
        QCOMPARE(MqttProbe(removed_id).connect("localhost", server.broker_port(), cleo.login()), 5);
        const auto devices =
            server.post("/get_devices", json_body(device_login(cleo))).json()["devices"].toArray();
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices[0].toObject()["device_id"].toString(), kept_id);
        // Asked only after the other connection's drop was seen and the device list was fetched,
        // so a wrong disconnect has had time to show.
        QVERIFY(!kept->was_dropped());
        QCOMPARE(pending_broker_changes(), QString("0"));
    }

    // Its devices, codes, relay files and tokens, wormhole memberships, broker login and
    // retained messages: nothing of the account remains, and the other accounts keep theirs.
    void delete_account_leaves_nothing_of_it() {
        Account dora;
        QVERIFY(make(dora, "dora@example.com"));
        const QString d1 = register_device(dora);
        const QString d2 = register_device(dora);
        auto device = connected(dora, d1);
        // Bob stays connected through the deletion, as the account that must not notice it.
        auto other = connected(bob, bob_device);
        QVERIFY(device && other);
        // One marker lies on the account's own topic and one on a topic below it, so clearing only
        // the first would be noticed. Bob's marker is the control that has to survive.
        const QByteArray own_marker = retain(*device, topic_of(dora));
        const QByteArray presence_marker = retain(*device, topic_of(dora) + "/presence/" + d1);
        const QByteArray bob_marker = retain(*other, topic_of(bob));
        QVERIFY(!own_marker.isEmpty() && !presence_marker.isEmpty() && !bob_marker.isEmpty());

        // One transfer has its bytes at the relay and the other only its token. The command counts
        // both, hence the "2 relay files" expected below.
        const auto [stored_id, stored_token] = transfer(dora, d1, d2);
        QCOMPARE(upload(dora, stored_id, stored_token, "bytes waiting for d2"), 200);
        const auto [issued_id, issued_token] = transfer(dora, d2, d1);
        QVERIFY(!issued_token.isEmpty());
        // Two wormholes with different fates: bob joins this one, so it outlives dora's
        // membership, while the second has only her device and has to vanish with it.
        const QString shared =
            call("/wormhole/create", dora, {{"device_id", d1}, {"ttl_minutes", 15}})
                .json()["wormhole_id"]
                .toString();
        QCOMPARE(call("/wormhole/join", bob, {{"wormhole_id", shared}, {"device_id", bob_device}})
                     .status,
                 200);
        const QString alone =
            call("/wormhole/create", dora, {{"device_id", d2}, {"ttl_minutes", 15}})
                .json()["wormhole_id"]
                .toString();
        QVERIFY(!shared.isEmpty() && !alone.isEmpty());
        // Leaves an unused reset code for the address, so that the attempt to set a password after
        // the deletion is made with a code that was really issued.
        QCOMPARE(server.post("/reset_request", json_body({{"email", dora.email}})).status, 200);
        const QString reset_code = server.latest_code(dora.email);
        QVERIFY(!reset_code.isEmpty());

        // The address as an operator may type it.
        const Run r = admin({"delete-account", "  Dora@Example.COM "});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The operand had spaces around it and capitals in it; the answer names the address as it
        // was registered, which shows that the account was found in spite of both.
        QVERIFY2(r.out.contains("deleted the account dora@example.com (user " + dora.username() +
                                ") with 2 devices and 2 relay files"),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains("the broker has been told"), qPrintable(r.out));

        QVERIFY(device->wait_dropped());
        QCOMPARE(MqttProbe(d1).connect("localhost", server.broker_port(), dora.login()), 5);
        verify_no_records(dora, {d1, d2});
        QCOMPARE(query("SELECT count(*) FROM wormholes WHERE id = $1", {alone}), QString("0"));
        QCOMPARE(pending_broker_changes(), QString("0"));
        // filter() looks for the ID anywhere in a name, and hidden files are listed too, so a
        // leftover with a prefix or suffix would also be found.
        const QStringList relay =
            QDir(server.data_dir() + "/relay").entryList(QDir::Files | QDir::Hidden);
        QVERIFY2(relay.filter(stored_id).isEmpty() && relay.filter(issued_id).isEmpty(),
                 qPrintable(relay.join(' ')));
        // Made with the token and the login that were valid before the deletion. Either refusal
        // will do, since the request now fails on both.
        const int download = https(server.base_url() + "/download/" + stored_id, server.ca_file(),
                                   nullptr, stored_token, &dora)
                                 .status;
        QVERIFY2(download == 401 || download == 403, qPrintable(QString::number(download)));
        QVERIFY(server
                    .post("/sign_in",
                          json_body({{"email", dora.email}, {"password", "account password"}}))
                    .status != 200);
        QVERIFY(server
                    .post("/update_password", json_body({{"email", dora.email},
                                                         {"token", reset_code},
                                                         {"password", "another password"}}))
                    .status != 200);
        // The other member stays in the shared wormhole, alone.
        const auto members =
            call("/wormhole/members", bob, {{"wormhole_id", shared}}).json()["members"].toArray();
        QCOMPARE(members.size(), 1);
        QCOMPARE(members[0].toObject()["device_id"].toString(), bob_device);
        // The server, which knew the deleted account's wormhole topics, takes the change in its
        // stride when the members' topics are told again: the broker keeps running and the
        // other account's connection stays.
        const qint64 broker = server.broker_pid();
        // The broker's process ID was taken just before this call; the same ID afterwards shows
        // that the broker neither ended nor was replaced.
        QCOMPARE(call("/wormhole/leave", bob, {{"wormhole_id", shared}, {"device_id", bob_device}})
                     .status,
                 200);
        // Waits the full 3 seconds when all is well, because a connection that stays can only be
        // shown by giving it time to drop.
        QVERIFY(!other->wait_dropped(3000));
        QCOMPARE(server.broker_pid(), broker);
        QVERIFY(!admin({"accounts"}).out.contains("dora@example.com"));
        QCOMPARE(admin({"delete-account", "dora@example.com"}).code, 1);

        // The broker's retained messages as it saves them at its stop: the deleted account's
        // are gone, the others' stay.
        device.reset();
        other.reset();
        QVERIFY(server.stop());
        const QByteArray saved = broker_saved_state();
        // Comes first for a reason: bob's marker shows that the file was read and holds retained
        // messages. Without it the two checks below would also pass on a missing file.
        QVERIFY(saved.contains(bob_marker));
        QVERIFY(!saved.contains(own_marker));
        QVERIFY(!saved.contains(presence_marker));
        QVERIFY2(server.start({"--metrics-listen", "127.0.0.1:" + QString::number(metrics_port)}),
                 qPrintable(server.error()));
    }

    // With the service stopped the records change at once, and the broker drops the login and
    // the retained messages when the server starts it again.
    void delete_account_while_the_service_is_down_reaches_the_broker_later() {
        Account eve;
        QVERIFY(make(eve, "eve@example.com"));
        const QString d = register_device(eve);
        QByteArray marker;
        {
            // The block ends the device's connection before the server is stopped; only the marker
            // is needed afterwards.
            auto device = connected(eve, d);
            QVERIFY(device);
            marker = retain(*device, topic_of(eve));
            QVERIFY(!marker.isEmpty());
        }
        QVERIFY(server.stop());
        // Succeeds with no server running, as the command works on the records directly. What the
        // broker still has to learn is left in broker_changes for the next start.
        const Run r = admin({"delete-account", eve.email});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("the broker has not been told"), qPrintable(r.out));
        verify_no_records(eve, {d});
        QVERIFY(pending_broker_changes() != "0");

        QVERIFY2(server.start({"--metrics-listen", "127.0.0.1:" + QString::number(metrics_port)}),
                 qPrintable(server.error()));
        // Tried right after the start, before the recorded changes are known to be worked off: the
        // deleted login must be refused from the first moment the server counts as started.
        QCOMPARE(MqttProbe(d).connect("localhost", server.broker_port(), eve.login()), 5);
        // Polled because the changes may still be on their way to the broker when start() returns.
        // Stopping earlier could save the broker's state with the marker still in it.
        QTRY_COMPARE_WITH_TIMEOUT(pending_broker_changes(), QString("0"), 30000);
        QVERIFY(server.stop());
        QVERIFY(!broker_saved_state().contains(marker));
        QVERIFY2(server.start({"--metrics-listen", "127.0.0.1:" + QString::number(metrics_port)}),
                 qPrintable(server.error()));
    }

    // What set-news writes is what every client gets; a refusal keeps the news as it was.
    void set_news_is_what_clients_get() {
        // Asks the running server anew each time, so each case also shows that news written by
        // another process is served without a restart.
        const auto news = [&] {
            return server.get("/important_news").json()["message"].toString();
        };
        struct Case {
            QString operand;
            int code;
            QString shown; // the news afterwards
        };
        // The order matters: each case starts from the news the one before it left. The two
        // refusals expect the text of the first case, the fourth replaces it with text outside
        // ASCII, and the last one empties it.
        const QList<Case> cases = {
            {"Maintenance on Sunday, 10:00 UTC.", 0, "Maintenance on Sunday, 10:00 UTC."},
            {QString(4097, 'x'), 1, "Maintenance on Sunday, 10:00 UTC."},
            {"   ", 1, "Maintenance on Sunday, 10:00 UTC."},
            {"Zurück.", 0, "Zurück."},
            {"--clear", 0, ""},
        };
        for (const Case& c : cases) {
            const Run r = admin({"set-news", c.operand});
            // Only the first 40 characters of the operand go into the message; one of them is 4097
            // long.
            QVERIFY2(r.code == c.code, qPrintable(c.operand.left(40) + ": " + r.err));
            QCOMPARE(news(), c.shown);
        }
    }

    // A copy of the records that opens as a database of its own, made while the server runs;
    // an existing file is never replaced.
    void backup_copies_the_records_and_replaces_nothing() {
        QTemporaryDir dir;
        const QString file = dir.filePath("tandrel-backup.db");
        // On PostgreSQL the command makes no copy: it ends with code 1, points to pg_dump and
        // leaves no file at the target.
        if (!server.database().isEmpty()) {
            const Run r = admin({"backup", file});
            QCOMPARE(r.code, 1);
            QVERIFY2(r.err.contains("pg_dump"), qPrintable(r.err));
            QVERIFY(!QFileInfo::exists(file));
            return;
        }
        const Run r = admin({"backup", file});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains("backed up") && r.out.contains(file), qPrintable(r.out));
        // The mask keeps the read bits of group and others, and neither may be set. A file with
        // mode 0600 leaves nothing, one with 0644 leaves both and fails.
        QCOMPARE(QFileInfo(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr),
                 SQLITE_OK);
        sqlite3_stmt* s = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db, "SELECT email FROM accounts WHERE username = ?", -1, &s,
                                    nullptr),
                 SQLITE_OK);
        // Looking up bob's address by his user name shows that the copy holds the live server's
        // rows and not just its tables.
        const QByteArray user = bob.username().toUtf8();
        sqlite3_bind_text(s, 1, user.constData(), -1, SQLITE_TRANSIENT);
        QCOMPARE(sqlite3_step(s), SQLITE_ROW);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))),
                 QByteArray("bob@example.com"));
        sqlite3_finalize(s);
        sqlite3_close(db);

        // The second target isn't a database at all, so the refusal has to come from the file
        // being there and not from what is in it.
        QFile existing(dir.filePath("taken.db"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("not to be replaced");
        existing.close();
        // The bytes are read before and after the command, since an exit code of 1 alone wouldn't
        // show that the file was left as it was.
        for (const QString& target : {file, existing.fileName()}) {
            QFile before(target);
            QVERIFY(before.open(QIODevice::ReadOnly));
            const QByteArray bytes = before.readAll();
            const Run again = admin({"backup", target});
            QCOMPARE(again.code, 1);
            QVERIFY2(again.err.contains("exists already"), qPrintable(again.err));
            QFile after(target);
            QVERIFY(after.open(QIODevice::ReadOnly));
            QVERIFY(after.readAll() == bytes);
        }
        // Nothing half-made is left beside them.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    // 200 while the records and the broker answer; 503 naming the broker while it does not.
    void healthz_names_the_part_that_fails() {
        const HttpReply ok = server.get("/healthz");
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.json()["database"].toString(), QString("ok"));
        QCOMPARE(ok.json()["broker"].toString(), QString("ok"));
        {
            // The broker is stopped for this block only and goes on at its closing brace, before
            // the status is asked for again.
            const FrozenProcess frozen(server.broker_pid());
            const HttpReply failing = server.get("/healthz");
            QCOMPARE(failing.status, 503);
            // The database is still reported as ok: the parts are checked one by one, and a silent
            // broker doesn't hide the state of the other.
            QCOMPARE(failing.json()["database"].toString(), QString("ok"));
            QCOMPARE(failing.json()["broker"].toString(), QString("failing"));
            QVERIFY(failing.json()["error"].toString().contains("broker"));
        }
        // Polled, as the server may need a moment to hear from the broker again after it goes on.
        QTRY_COMPARE_WITH_TIMEOUT(server.get("/healthz").status, 200, 20000);
    }

    // A database that takes no connections any more is named as the failing part, and the
    // check passes again once it does.
    void healthz_names_the_database_when_it_does_not_answer() {
        const QString url = server.database();
        if (url.isEmpty())
            QSKIP("PostgreSQL only; the SQLite file's failures are the next case");
        // The URL has to end in the database's name: one ending in /abc gives the name abc and a
        // maintenance URL ending in /postgres. The second is needed because the test's own
        // database will refuse connections, also the one that would open it again.
        const QString name = url.mid(url.lastIndexOf('/') + 1);
        const QString maintenance = url.left(url.lastIndexOf('/') + 1) + "postgres";
        // The name is put into the statement in double quotes because ALTER DATABASE takes an
        // identifier there, which can't be a bound parameter.
        const auto allow = [&](bool on) {
            return tandrel::test::postgres_query(maintenance, "ALTER DATABASE \"" + name +
                                                                  "\" ALLOW_CONNECTIONS " +
                                                                  (on ? "true" : "false"))
                .has_value();
        };
        // Opens the database again when a failed check returns early; otherwise the tests after
        // this one would find it closed. On the good path it repeats the allow(true) below, which
        // changes nothing.
        struct Reopen {
            std::function<bool(bool)> allow;
            ~Reopen() { allow(true); }
        } reopen{allow};
        // New connections are barred before the existing ones are ended. The other way round the
        // server could connect again in between, and ALLOW_CONNECTIONS doesn't touch connections
        // that are already open.
        QVERIFY(allow(false));
        // The connection running this is to the postgres database, so the filter on datname
        // doesn't make it end itself. count() turns the calls into a single row.
        QVERIFY(
            tandrel::test::postgres_query(
                maintenance,
                "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = $1",
                {name})
                .has_value());
        QTRY_COMPARE_WITH_TIMEOUT(server.get("/healthz").status, 503, 20000);
        const HttpReply failing = server.get("/healthz");
        QCOMPARE(failing.json()["database"].toString(), QString("failing"));
        QVERIFY(failing.json()["error"].toString().contains("database"));
        QVERIFY(allow(true));
        QTRY_COMPARE_WITH_TIMEOUT(server.get("/healthz").status, 200, 20000);
    }

    // The SQLite file fails as an operator meets it: another process (an sqlite3 shell left in a
    // transaction) holds its write lock past the busy timeout, or the file in use is moved away
    // from the data folder. 503 naming the database while it lasts, 200 once it is mended.
    void healthz_names_the_sqlite_file_while_it_fails_data() {
        // The first column picks the way the file fails, the second is the text the server's
        // output has to contain, so that the two causes are told apart though /healthz names the
        // same part for both.
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("logged");
        QTest::newRow("write lock held by another process") << true << "database is locked";
        QTest::newRow("file moved away") << false << "is no longer the file in use";
    }

    void healthz_names_the_sqlite_file_while_it_fails() {
        if (!server.database().isEmpty())
            QSKIP("SQLite only; PostgreSQL's failure is the case above");
        QFETCH(bool, locked);
        QFETCH(QString, logged);
        const QString file = server.data_dir() + "/tandrel.db";
        // Holds whichever failure was brought about and undoes it: an open transaction in other,
        // or the original path in moved. The destructor covers the early returns of failed checks.
        struct Failure {
            sqlite3* other = nullptr;
            QString moved;
            // Can be called twice: the first call clears what it undid, so the one from the
            // destructor finds nothing left to do and returns true.
            bool mend() {
                if (other) {
                    const bool ok =
                        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
                    sqlite3_close(other);
                    other = nullptr;
                    return ok;
                }
                const bool ok = moved.isEmpty() || QFile::rename(moved + ".moved", moved);
                moved.clear();
                return ok;
            }
            ~Failure() { mend(); }
        } failure;
        if (locked) {
            QCOMPARE(sqlite3_open_v2(file.toUtf8().constData(), &failure.other,
                                     SQLITE_OPEN_READWRITE, nullptr),
                     SQLITE_OK);
            sqlite3_busy_timeout(failure.other, 5000);
            // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the
            // first write and block nobody. The 5 second timeout above lets it wait for a write of
            // the server's own.
            QCOMPARE(sqlite3_exec(failure.other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
                     SQLITE_OK);
        } else {
            // The server's open file follows the rename, so its reads and writes could go on
            // working; the failure shows only when it compares the path with the file it has open.
            // moved is set after the rename succeeded, so mend() never moves back a file that
            // wasn't moved.
            QVERIFY(QFile::rename(file, file + ".moved"));
            failure.moved = file;
        }
        // A single request without polling: the check has to notice the failure when it is asked.
        const HttpReply failing = server.get("/healthz");
        QCOMPARE(failing.status, 503);
        QCOMPARE(failing.json()["database"].toString(), QString("failing"));
        QCOMPARE(failing.json()["broker"].toString(), QString("ok"));
        QVERIFY(failing.json()["error"].toString().contains("database"));
        QVERIFY2(server.output().contains(logged), qPrintable(server.output().right(2000)));
        QVERIFY(failure.mend());
        // Also without polling: the first request after the mending must pass, unlike the broker's
        // case, which is given time.
        QCOMPARE(server.get("/healthz").status, 200);
    }

    // The metrics listener reports requests, sign-ins, connections and the relay's and the
    // wormholes' state; the service's own listener does not serve them.
    void metrics_report_the_service() {
        const QString url = "https://127.0.0.1:" + QString::number(metrics_port) + "/metrics";
        // Gives the body even when the status isn't 200. The metrics are then missing from it, the
        // checks fail, and the warning tells why.
        const auto scrape = [&] {
            const HttpReply r = https(url, server.ca_file());
            if (r.status != 200)
                qWarning("metrics: %d %s", r.status, qPrintable(r.error));
            return r.body;
        };
        // The counters run since the server's last start and include earlier tests' requests, so
        // they are compared as differences between this scrape and the next.
        const QByteArray before = scrape();
        const QString refused = "tandrel_sign_ins_total{result=\"refused\"}";
        const QString ok = "tandrel_sign_ins_total{result=\"ok\"}";
        const QString wrong_sign_ins =
            "tandrel_http_requests_total{route=\"/sign_in\",status=\"401\"}";
        // The -1 stands for a missing metric and fails the check below: both have to be reported
        // even before this test has done anything.
        const double wormholes = metric(before, "tandrel_wormholes_open").value_or(-1);
        const double received = metric(before, "tandrel_relay_received_bytes_total").value_or(-1);
        QVERIFY(wormholes >= 0 && received >= 0);
        // An absolute zero, not a baseline: earlier tests must leave no file waiting, and the 1
        // file and 1000 bytes expected later rest on it.
        QCOMPARE(metric(before, "tandrel_relay_files_waiting"), std::optional<double>(0));

        QCOMPARE(server
                     .post("/sign_in", json_body({{"email", "bob@example.com"},
                                                  {"password", "wrong password"}}))
                     .status,
                 401);
        QCOMPARE(server
                     .post("/sign_in", json_body({{"email", "bob@example.com"},
                                                  {"password", "account password"}}))
                     .status,
                 200);
        const QString second = register_device(bob);
        const auto [id, token] = transfer(bob, bob_device, second);
        const QByteArray bytes(1000, 'b');
        QCOMPARE(upload(bob, id, token, bytes), 200);
        QVERIFY(!call("/wormhole/create", bob, {{"device_id", bob_device}, {"ttl_minutes", 15}})
                     .json()["wormhole_id"]
                     .toString()
                     .isEmpty());

        const QByteArray after = scrape();
        // A missing line counts as 0 here, since a labelled series may not appear before its first
        // event.
        QCOMPARE(metric(after, refused).value_or(0) - metric(before, refused).value_or(0), 1.0);
        QCOMPARE(metric(after, ok).value_or(0) - metric(before, ok).value_or(0), 1.0);
        QCOMPARE(metric(after, wrong_sign_ins).value_or(0) -
                     metric(before, wrong_sign_ins).value_or(0),
                 1.0);
        const QString count = "tandrel_http_request_duration_seconds_count{route=\"/sign_in\"}";
        const QString slowest =
            "tandrel_http_request_duration_seconds_bucket{route=\"/sign_in\",le=\"+Inf\"}";
        // Histogram buckets are cumulative, so the one without an upper limit holds each request
        // and has to equal the count. Two missing metrics would be equal as well, which the next
        // check rules out: the two sign-ins above make the count at least 2.
        QCOMPARE(metric(after, slowest), metric(after, count));
        QVERIFY(metric(after, count).value_or(0) >= 2);
        QCOMPARE(metric(after, "tandrel_relay_received_bytes_total").value_or(0) - received,
                 1000.0);
        QCOMPARE(metric(after, "tandrel_relay_files_waiting"), std::optional<double>(1));
        QCOMPARE(metric(after, "tandrel_relay_bytes_waiting"), std::optional<double>(1000));
        QCOMPARE(metric(after, "tandrel_wormholes_open").value_or(0) - wormholes, 1.0);
        QVERIFY(metric(after, "tandrel_hash_queue_waiting").has_value());
        // The scrape's own connection is one of the metrics listener, not of the service.
        QVERIFY(metric(after, "tandrel_http_connections").value_or(-1) >= 0);
        QVERIFY(after.contains("# TYPE tandrel_http_request_duration_seconds histogram"));

        // Fetching the file delivers it, which takes it out of the waiting files: the gauge goes
        // from 1 back to 0, and the sent bytes grow by the 1000 that were uploaded.
        QCOMPARE(
            https(server.base_url() + "/download/" + id, server.ca_file(), nullptr, token, &bob)
                .status,
            200);
        QTRY_COMPARE_WITH_TIMEOUT(metric(scrape(), "tandrel_relay_files_waiting"),
                                  std::optional<double>(0), 10000);
        QCOMPARE(metric(scrape(), "tandrel_relay_sent_bytes_total").value_or(0) -
                     metric(before, "tandrel_relay_sent_bytes_total").value_or(0),
                 1000.0);
        // The broker reports its clients now and then (every 10 s); this one holds the
        // server's admin connection at least.
        QTRY_VERIFY_WITH_TIMEOUT(
            metric(scrape(), "tandrel_broker_connected_clients").value_or(0) >= 1, 30000);
        // The path is served on the metrics listener alone, so the service's own address must not
        // know it.
        QCOMPARE(server.get("/metrics").status, 404);
    }
};

QTEST_GUILESS_MAIN(TestServerAdmin)
#include "test_server_admin.moc"
