// The file relay of a real tandrel-server: tokens only for a right login and two devices of
// that account, uploads and downloads authorised by the token alone, the size limit enforced
// while the bytes arrive, one upload and one complete download per file, expiry, and files
// that outlive a restart.

#include "support/server_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QTest>
#include <QUuid>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using tandrel::test::HttpReply;
using tandrel::test::ServerFixture;

namespace {

constexpr qint64 MAX_FILE = 1024 * 1024;

struct Reply {
    long status = 0;
    QByteArray body;
    QByteArray headers; // as sent, every response's
    // The value of the last response's header, or "" (names compare case-insensitively).
    QByteArray header(const QByteArray& name) const {
        QByteArray value;
        for (const QByteArray& line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                value = line.mid(colon + 1).trimmed();
        }
        return value;
    }
    curl_off_t content_length = -1;
    QString error;
};

// The body of an upload, handed to libcurl piece by piece; it can hold back the rest of its
// bytes after `pause_after` until released, so that a test sees an upload under way.
struct Source {
    QByteArray data;
    qint64 zeros = 0; // sent after `data`
    qint64 offset = 0;
    qint64 pause_after = -1;
    qint64 abort_after = -1; // the connection ends here, as a dropped network ends it
    // A trickle: at most `trickle` bytes per call, one call every `trickle_every`.
    qint64 trickle = 0;
    std::chrono::milliseconds trickle_every{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    bool released = false;
    bool abort_on_release = false; // the upload is called off instead of going on

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool wait_paused() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [this] { return paused; });
    }
};

size_t read_source(char* into, size_t size, size_t count, void* user) {
    auto* s = static_cast<Source*>(user);
    if (s->pause_after >= 0 && s->offset >= s->pause_after) {
        std::unique_lock lock(s->mutex);
        s->paused = true;
        s->changed.notify_all();
        s->changed.wait_for(lock, std::chrono::seconds(30), [s] { return s->released; });
        s->pause_after = -1;
        if (s->abort_on_release)
            return CURL_READFUNC_ABORT;
    }
    if (s->abort_after >= 0 && s->offset >= s->abort_after)
        return CURL_READFUNC_ABORT;
    const qint64 total = s->data.size() + s->zeros;
    qint64 n = std::min<qint64>(qint64(size * count), total - s->offset);
    if (s->abort_after >= 0)
        n = std::min(n, s->abort_after - s->offset);
    if (s->trickle > 0) {
        std::this_thread::sleep_for(s->trickle_every);
        n = std::min(n, s->trickle);
    }
    for (qint64 i = 0; i < n; ++i)
        into[i] = s->offset + i < s->data.size() ? s->data[s->offset + i] : '\0';
    s->offset += n;
    return size_t(n);
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
    return size * count;
}

QByteArray random_bytes(qint64 size) {
    QByteArray b(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        b[i] = char(QRandomGenerator::global()->generate() & 0xff);
    return b;
}

QString new_file_id() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

} // namespace

class TestServerRelay : public QObject {
    Q_OBJECT

private:
    ServerFixture server;
    // Two accounts: A with devices a1 and a2, B with device b1.
    QJsonObject a, b, c;
    QString a1, a2, b1, c1;
    const QStringList args = {"--max-file-size", QString::number(MAX_FILE)};

    QString register_device(const QString& email, const QJsonObject& bundle) {
        const QJsonObject o{{"email", email},
                            {"username", bundle["username"]},
                            {"password", bundle["password"]},
                            {"operating_system", "linux"}};
        return server.post("/register_device", QJsonDocument(o).toJson()).json()["device_id"].toString();
    }

    HttpReply create(const QString& file_id, const QString& sender, const QString& receiver,
                     const QJsonObject& login, const QString& password = {}) {
        const QJsonObject o{{"file_id", file_id},
                            {"sender_device_id", sender},
                            {"receiver_device_id", receiver},
                            {"mqtt_username", login["username"]},
                            {"mqtt_password", password.isEmpty() ? login["password"].toString() : password}};
        return server.post("/file_transfer/create", QJsonDocument(o).toJson(QJsonDocument::Compact));
    }

    // A token for a fresh file ID from A's first to A's second device.
    std::pair<QString, QString> transfer() {
        const QString id = new_file_id();
        const HttpReply r = create(id, a1, a2, a);
        if (r.status != 200)
            qWarning("create: %d %s", r.status, r.body.constData());
        return {id, r.json()["token"].toString()};
    }

    // `login`: the account whose MQTT login goes as HTTP Basic authentication; by default A's,
    // whose devices every transfer() connects; an empty object sends none.
    Reply call(const QString& path, const QString& token, Source* upload, bool chunked = true,
               bool head = false, std::optional<QJsonObject> login = std::nullopt,
               const QString& password = {}, const QStringList& extra_headers = {},
               const char* method = nullptr) {
        Reply reply;
        CURL* curl = curl_easy_init();
        const QJsonObject& who = login ? *login : a;
        const QByteArray user = who["username"].toString().toUtf8();
        const QByteArray pass = (password.isEmpty() ? who["password"].toString() : password).toUtf8();
        if (!who.isEmpty()) {
            curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
            curl_easy_setopt(curl, CURLOPT_USERNAME, user.constData());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.constData());
        }
        const QByteArray url = (server.base_url() + path).toUtf8();
        const QByteArray ca = server.ca_file().toUtf8();
        curl_slist* headers = nullptr;
        if (!token.isNull())
            headers = curl_slist_append(headers, ("X-File-Token: " + token).toUtf8().constData());
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
        if (upload) {
            headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
            if (chunked)
                headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_source);
            curl_easy_setopt(curl, CURLOPT_READDATA, upload);
            if (!chunked)
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                 curl_off_t(upload->data.size() + upload->zeros));
        }
        if (head)
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        if (method)
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
        for (const QString& h : extra_headers)
            headers = curl_slist_append(headers, h.toUtf8().constData());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply.content_length);
        if (rc != CURLE_OK)
            reply.error = QString::fromUtf8(curl_easy_strerror(rc));
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        return reply;
    }

    Reply upload(const QString& id, const QString& token, const QByteArray& data, bool chunked = true) {
        Source s;
        s.data = data;
        return call("/upload/" + id, token, &s, chunked);
    }
    Reply download(const QString& id, const QString& token) {
        return call("/download/" + id, token, nullptr);
    }

    QStringList relay_files() const {
        return QDir(server.data_dir() + "/relay").entryList(QDir::Files | QDir::Hidden);
    }

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        curl_global_init(CURL_GLOBAL_DEFAULT);
        QVERIFY2(server.start(args), qPrintable(server.error()));
        QString why;
        a = server.sign_up("relay-a@example.com", "correct horse", &why);
        QVERIFY2(!a.isEmpty(), qPrintable(why));
        b = server.sign_up("relay-b@example.com", "correct horse", &why);
        QVERIFY2(!b.isEmpty(), qPrintable(why));
        a1 = register_device("relay-a@example.com", a);
        a2 = register_device("relay-a@example.com", a);
        b1 = register_device("relay-b@example.com", b);
        c = server.sign_up("relay-c@example.com", "correct horse", &why);
        QVERIFY2(!c.isEmpty(), qPrintable(why));
        c1 = register_device("relay-c@example.com", c);
        QVERIFY(!a1.isEmpty() && !a2.isEmpty() && !b1.isEmpty() && !c1.isEmpty());
    }

    void cleanupTestCase() {
        QVERIFY(server.stop());
        curl_global_cleanup();
    }

    void create_needs_the_login_and_two_devices_of_its_account() {
        const QString id = new_file_id();
        struct Case {
            const char* what;
            QString file_id, sender, receiver;
            QJsonObject login;
            QString password;
            int status;
        };
        const Case cases[] = {
            {"wrong MQTT password", id, a1, a2, a, "not the password", 401},
            {"login of another account", id, a1, a2, b, {}, 403},
            {"receiver of another account", id, a1, b1, a, {}, 403},
            {"sender of another account", id, b1, a2, a, {}, 403},
            {"unknown device", id, a1, "no-such-device", a, {}, 403},
            {"file ID that is a path", "../../tandrel.db", a1, a2, a, {}, 400},
            {"file ID in upper case", id.toUpper(), a1, a2, a, {}, 400},
        };
        for (const Case& c : cases) {
            const HttpReply r = create(c.file_id, c.sender, c.receiver, c.login, c.password);
            QVERIFY2(r.status == c.status, qPrintable(QString("%1: %2 %3").arg(c.what).arg(r.status).arg(r.body)));
            QVERIFY2(!r.json().contains("token"), c.what);
        }
        const QJsonObject unknown{{"username", "nobody"}, {"password", a["password"]}};
        QCOMPARE(create(id, a1, a2, unknown).status, 401);
        QCOMPARE(server.post("/file_transfer/create", R"({"file_id": "x"})").status, 400);

        const HttpReply ok = create(id, a1, a2, a);
        QCOMPARE(ok.status, 200);
        const QString token = ok.json()["token"].toString();
        QCOMPARE(token.size(), 64); // 256 bits in hex
        QCOMPARE(create(id, a1, a2, a).status, 409);
        QVERIFY(relay_files().isEmpty());
    }

    void relay_refuses_every_request_without_the_files_own_token() {
        const auto [id, token] = transfer();
        const auto [other_id, other_token] = transfer();
        QVERIFY(!token.isEmpty() && !other_token.isEmpty());
        const QByteArray data = random_bytes(1000);
        struct Case {
            const char* what;
            QString file_id, token;
        };
        QString wrong = token;
        wrong[0] = wrong[0] == QChar('0') ? QChar('1') : QChar('0');
        const Case cases[] = {
            {"no token", id, QString()},
            {"empty token", id, ""},
            {"one digit off", id, wrong},
            {"token of another file", id, other_token},
            {"unknown file ID", new_file_id(), token},
            {"file ID that is a path", "..%2F..%2Ftandrel.db", token},
        };
        for (const Case& c : cases) {
            const Reply up = upload(c.file_id, c.token, data);
            QVERIFY2(up.status == 403 || up.status == 404,
                     qPrintable(QString("%1: upload %2 %3").arg(c.what).arg(up.status).arg(up.body)));
            QVERIFY2(relay_files().isEmpty(), c.what);
        }
        QCOMPARE(upload(id, token, data).status, 200);
        for (const Case& c : cases) {
            const Reply down = download(c.file_id, c.token);
            QVERIFY2(down.status == 403 || down.status == 404,
                     qPrintable(QString("%1: download %2").arg(c.what).arg(down.status)));
            QVERIFY2(!down.body.contains(data), c.what);
        }
        // Refusals left the file in place for its own token.
        QCOMPARE(download(id, token).body, data);
    }

    // A file that A's device sends B's through a wormhole: the token travels on the wormhole's
    // topic, which C's member reads too. Only the sender's account may upload it and only the
    // receiver's download it; every refusal leaves the transfer as it was.
    void only_the_transfers_two_devices_move_its_bytes() {
        const QJsonObject opened = server.post("/wormhole/create",
                                               QJsonDocument(QJsonObject{{"username", a["username"]},
                                                                         {"password", a["password"]},
                                                                         {"device_id", a1},
                                                                         {"ttl_minutes", 10}})
                                                   .toJson()).json();
        const QString wormhole = opened["wormhole_id"].toString();
        QVERIFY(!wormhole.isEmpty());
        for (const auto& [who, device] : {std::pair{b, b1}, std::pair{c, c1}}) {
            const QJsonObject join{{"username", who["username"]}, {"password", who["password"]},
                                   {"wormhole_id", wormhole}, {"device_id", device}};
            QCOMPARE(server.post("/wormhole/join", QJsonDocument(join).toJson()).status, 200);
        }
        const QString id = new_file_id();
        const HttpReply made = create(id, a1, b1, a);
        QCOMPARE(made.status, 200);
        const QString token = made.json()["token"].toString();
        const QByteArray data = random_bytes(5000);
        const QByteArray stranger = random_bytes(5000);

        struct Refusal {
            const char* what;
            std::optional<QJsonObject> login;
            QString password;
            long status;
        };
        const Refusal uploads[] = {
            {"a third account's member", c, {}, 403},
            {"the receiver's account", b, {}, 403},
            {"no login", QJsonObject{}, {}, 401},
            {"wrong password", a, "not the password", 401},
        };
        for (const Refusal& r : uploads) {
            Source s;
            s.data = stranger;
            const Reply up = call("/upload/" + id, token, &s, true, false, r.login, r.password);
            QVERIFY2(up.status == r.status, qPrintable(QString("%1: %2 %3").arg(r.what).arg(up.status).arg(up.body)));
            QVERIFY2(relay_files().isEmpty(), r.what);
        }
        // Nobody downloads before the upload either: the refusal comes before anything else.
        QCOMPARE(call("/download/" + id, token, nullptr, true, false, c).status, 403L);
        QCOMPARE(upload(id, token, data).status, 200L);

        const Refusal downloads[] = {
            {"a third account's member", c, {}, 403},
            {"the sender's account", a, {}, 403},
            {"no login", QJsonObject{}, {}, 401},
            {"wrong password", b, "not the password", 401},
        };
        for (const Refusal& r : downloads) {
            const Reply down = call("/download/" + id, token, nullptr, true, false, r.login, r.password);
            QVERIFY2(down.status == r.status, qPrintable(QString("%1: %2").arg(r.what).arg(down.status)));
            QVERIFY2(!down.body.contains(data), r.what);
        }
        const Reply got = call("/download/" + id, token, nullptr, true, false, b);
        QCOMPARE(got.status, 200L);
        QVERIFY(got.body == data);
    }

    // An upload cut short leaves its bytes: the sender asks how many (HEAD, "Upload-Offset")
    // and sends the rest (PATCH with "Upload-Offset"); only the sender's account may do either.
    // A download may ask for the rest of the file with a range; each answer carries the digest
    // of what the relay stored.
    void cut_transfers_go_on() {
        const auto [id, token] = transfer();
        const QByteArray data = random_bytes(700000);
        Source cut;
        cut.data = data;
        cut.abort_after = 400000;
        const Reply first = call("/upload/" + id, token, &cut);
        QVERIFY(!first.error.isEmpty());
        // The relay writes what it took in whole pieces: it holds at most what was sent.
        Reply head;
        QVERIFY(QTest::qWaitFor([&] {
            head = call("/upload/" + id, token, nullptr, true, true);
            return head.status == 200;
        }, 10000));
        const QByteArray held = head.header("Upload-Offset");
        QVERIFY2(!held.isEmpty() && held.toLongLong() <= 400000, head.headers.constData());
        QVERIFY(head.header("Upload-Length").isEmpty()); // not complete
        QCOMPARE(call("/upload/" + id, token, nullptr, true, true, c).status, 403L);
        QCOMPARE(call("/upload/" + id, token, nullptr, true, true, QJsonObject{}).status, 401L);

        const auto patch = [&](qint64 from, std::optional<QJsonObject> login = std::nullopt) {
            Source rest;
            rest.data = data.mid(from);
            return call("/upload/" + id, token, &rest, true, false, login, {},
                        {"Upload-Offset: " + QString::number(from)}, "PATCH");
        };
        const qint64 offset = held.toLongLong();
        QCOMPARE(patch(offset, c).status, 403L);
        QCOMPARE(patch(offset + 1).status, 409L); // not what the relay holds
        QCOMPARE(call("/upload/" + id, token, nullptr, true, true).header("Upload-Offset"), held);
        const Reply done = patch(offset);
        QVERIFY2(done.status == 200, done.body.constData());
        QCOMPARE(done.header("Upload-Offset"), QByteArray::number(data.size()));
        // Stored now: the offset is the whole file, and its length says it is complete.
        const Reply complete = call("/upload/" + id, token, nullptr, true, true);
        QCOMPARE(complete.header("Upload-Length"), QByteArray::number(data.size()));

        const QByteArray digest =
            "sha-256=:" + QCryptographicHash::hash(data, QCryptographicHash::Sha256).toBase64() + ":";
        const Reply part = call("/download/" + id, token, nullptr, true, false, std::nullopt, {},
                                {"Range: bytes=500000-"});
        QCOMPARE(part.status, 206L);
        QCOMPARE(part.header("Content-Range"), QByteArray("bytes 500000-699999/700000"));
        QCOMPARE(part.header("Repr-Digest"), digest);
        QVERIFY(part.body == data.mid(500000));
        // Delivered with its last byte: the file, its digest and the token are gone.
        QTRY_VERIFY_WITH_TIMEOUT(relay_files().isEmpty(), 10000);
        QCOMPARE(download(id, token).status, 403L);
    }

    void file_goes_through_once_whole() {
        // Chunked as the client sends it, with a length, empty, and a length that is a piece
        // boundary of the relay.
        for (const qint64 size : {qint64(300000), qint64(0), qint64(256 * 1024), MAX_FILE}) {
            for (const bool chunked : {true, false}) {
                const auto [id, token] = transfer();
                const QByteArray data = random_bytes(size);
                const Reply up = upload(id, token, data, chunked);
                QVERIFY2(up.status == 200, qPrintable(QString("%1 %2").arg(up.status).arg(up.body)));
                QCOMPARE(upload(id, token, data).status, 409); // a second upload
                QCOMPARE(relay_files(), (QStringList{id, id + ".sha256"})); // the file and its digest
                QCOMPARE(call("/download/" + id, token, nullptr, true, true).status, 200); // HEAD keeps it
                const Reply down = download(id, token);
                QCOMPARE(down.status, 200L);
                QCOMPARE(down.content_length, curl_off_t(size));
                QVERIFY(down.body == data);
                // Delivered: gone (once the relay has seen its last byte go), and its token
                // with it.
                QTRY_VERIFY_WITH_TIMEOUT(relay_files().isEmpty(), 10000);
                QCOMPARE(download(id, token).status, 403L);
                QCOMPARE(upload(id, token, data).status, 403L);
            }
        }
    }

    void size_limit_cuts_the_upload_mid_stream() {
        const auto [id, token] = transfer();
        Source s;
        s.data = random_bytes(MAX_FILE);
        s.zeros = 64 * MAX_FILE;
        const Reply r = call("/upload/" + id, token, &s);
        QCOMPARE(r.status, 413L);
        QVERIFY2(r.body.contains(QByteArray::number(MAX_FILE)), r.body.constData());
        // Cut well before the end: the relay did not take the rest.
        QVERIFY2(s.offset < s.data.size() + s.zeros, qPrintable(QString::number(s.offset)));
        // The limit leaves the room a file of MAX_FILE bytes takes once sealed: a header of 24
        // bytes and 17 more per piece of 64 KiB.
        const qint64 sealed_max = MAX_FILE + 24 + 17 * (MAX_FILE / 65536);
        const QByteArray too_big = random_bytes(sealed_max + 1);
        QVERIFY(relay_files().isEmpty());
        QCOMPARE(download(id, token).status, 409L);
        // A length that says it at once is refused before the body.
        QCOMPARE(upload(id, token, too_big, false).status, 413L);
        QVERIFY(relay_files().isEmpty());
        // The token may try again within the limit.
        const QByteArray fits = random_bytes(sealed_max);
        QCOMPARE(upload(id, token, fits).status, 200L);
        QVERIFY(download(id, token).body == fits);
    }

    void download_waits_for_the_end_of_the_upload() {
        const auto [id, token] = transfer();
        Source s;
        s.data = random_bytes(600000);
        s.pause_after = 400000;
        Reply up;
        std::thread uploader([&] { up = call("/upload/" + id, token, &s); });
        QVERIFY(s.wait_paused());
        QCOMPARE(download(id, token).status, 409L);
        QCOMPARE(upload(id, token, "other bytes").status, 409L);
        QVERIFY(!relay_files().contains(id)); // only the partial file is there
        s.release();
        uploader.join();
        QCOMPARE(up.status, 200L);
        QVERIFY(download(id, token).body == s.data);
    }

    void two_transfers_run_at_once() {
        const auto [id1, token1] = transfer();
        const auto [id2, token2] = transfer();
        Source s1, s2;
        s1.data = random_bytes(700000);
        s2.data = random_bytes(500000);
        s1.pause_after = 300000;
        s2.pause_after = 200000;
        Reply up1, up2;
        std::thread t1([&] { up1 = call("/upload/" + id1, token1, &s1); });
        std::thread t2([&] { up2 = call("/upload/" + id2, token2, &s2); });
        // Both are under way before either ends.
        const bool both = s1.wait_paused() && s2.wait_paused();
        s1.release();
        s2.release();
        t1.join();
        t2.join();
        QVERIFY(both);
        QCOMPARE(up1.status, 200L);
        QCOMPARE(up2.status, 200L);
        Reply down2, down1;
        std::thread d2([&] { down2 = download(id2, token2); });
        down1 = download(id1, token1);
        d2.join();
        QVERIFY(down1.body == s1.data);
        QVERIFY(down2.body == s2.data);
    }

    void files_waiting_are_served_after_a_restart() {
        const auto [id, token] = transfer();
        const auto [unfinished_id, unfinished_token] = transfer();
        const QByteArray data = random_bytes(200000);
        QCOMPARE(upload(id, token, data).status, 200L);
        QVERIFY(server.stop());
        QVERIFY2(server.start(args), qPrintable(server.error()));
        const Reply down = download(id, token);
        QCOMPARE(down.status, 200L);
        QVERIFY(down.body == data);
        // A token issued before the restart still takes its upload.
        QCOMPARE(upload(unfinished_id, unfinished_token, data).status, 200L);
        QVERIFY(download(unfinished_id, unfinished_token).body == data);
    }

    // An account's files in the relay, stored and arriving, stay within its quota; another
    // account's do not count, and a delivered file frees its share.
    void account_quota_counts_stored_and_arriving_files() {
        QVERIFY(server.stop());
        QVERIFY2(server.start(args + QStringList{"--relay-quota", "1500000"}), qPrintable(server.error()));
        const auto [stored_id, stored_token] = transfer();
        const QByteArray stored = random_bytes(1000000);
        QCOMPARE(upload(stored_id, stored_token, stored).status, 200L);

        const auto [id, token] = transfer();
        const QByteArray more = random_bytes(600000);
        QCOMPARE(upload(id, token, more, false).status, 429L); // the announced length
        const Reply cut = upload(id, token, more);           // chunked: cut on the way
        QCOMPARE(cut.status, 429L);
        QVERIFY(!relay_files().contains(id));
        // Another account's upload is its own.
        const QString other = new_file_id();
        const HttpReply created = create(other, b1, b1, b);
        QCOMPARE(created.status, 200);
        Source theirs;
        theirs.data = more;
        QCOMPARE(call("/upload/" + other, created.json()["token"].toString(), &theirs, true, false, b)
                     .status,
                 200L);

        QVERIFY(download(stored_id, stored_token).body == stored);
        QTRY_VERIFY_WITH_TIMEOUT(!relay_files().contains(stored_id), 10000);
        QCOMPARE(upload(id, token, more).status, 200L);
        QVERIFY(server.stop());
        QVERIFY2(server.start(args), qPrintable(server.error()));
    }

    // What uploads under way have announced counts against the disk's reserve: two uploads that
    // each fit in the free space alone cannot both start. (The reserve is set a few GiB below
    // the free space, so that other writes to the disk meanwhile do not matter.)
    void uploads_under_way_count_against_the_disk_reserve() {
        constexpr qint64 GiB = 1024ll * 1024 * 1024;
        // The reserve is set from the free space at one moment, and the disk may be shared: the
        // first upload still fits should 3 GiB go elsewhere meanwhile, and the second would not
        // fit with 2 GiB more free.
        const qint64 free = QStorageInfo(server.data_dir()).bytesAvailable();
        if (free < 8 * GiB)
            QSKIP("less than 8 GiB free on the test's disk");
        QVERIFY(server.stop());
        QVERIFY2(server.start({"--max-file-size", QString::number(8 * GiB), "--relay-quota",
                               QString::number(16 * GiB), "--relay-disk-reserve",
                               QString::number(free - 5 * GiB)}),
                 qPrintable(server.error()));
        const auto [first_id, first_token] = transfer();
        Source first;
        first.data = "x";
        first.zeros = 2 * GiB;
        first.pause_after = 1024 * 1024;
        first.abort_on_release = true;
        Reply first_reply;
        std::thread uploader([&] { first_reply = call("/upload/" + first_id, first_token, &first, false); });
        const bool under_way = first.wait_paused();

        const auto [second_id, second_token] = transfer();
        Source second;
        second.data = "y";
        second.zeros = 5 * GiB;
        const Reply refused = call("/upload/" + second_id, second_token, &second, false);
        first.release();
        uploader.join();
        QVERIFY(under_way);
        QVERIFY2(refused.status == 507, qPrintable(QString("%1 %2").arg(refused.status).arg(refused.body)));
        QVERIFY2(second.offset < 1024 * 1024 * 1024, qPrintable(QString::number(second.offset)));
        QVERIFY(server.stop());
        QVERIFY2(server.start(args), qPrintable(server.error()));
    }

    // A trickle that never stalls long enough for the per-read limit still ends with its token.
    void trickled_upload_is_cut_at_its_token_expiry() {
        QVERIFY(server.stop());
        QVERIFY2(server.start(args + QStringList{"--relay-expiry", "3"}), qPrintable(server.error()));
        const auto [id, token] = transfer();
        Source s;
        s.data = random_bytes(100);
        s.zeros = 100 * 100; // 20 s of trickle
        s.trickle = 100;
        s.trickle_every = std::chrono::milliseconds(200);
        const Reply cut = call("/upload/" + id, token, &s);
        QCOMPARE(cut.status, 410L);
        QVERIFY2(s.offset < s.data.size() + s.zeros / 2,
                 qPrintable(QStringLiteral("%1 bytes were taken").arg(s.offset)));
        QTRY_VERIFY_WITH_TIMEOUT(relay_files().isEmpty(), 10000);
        QVERIFY(server.stop());
        QVERIFY2(server.start(args), qPrintable(server.error()));
    }

    void expired_files_and_uploads_are_deleted() {
        QVERIFY(server.stop());
        QVERIFY2(server.start(args + QStringList{"--relay-expiry", "6"}), qPrintable(server.error()));
        // The stored file's upload follows its token at once: on a loaded machine the other
        // tokens' device logins may take a good part of the period.
        const QByteArray data = random_bytes(1000);
        const auto [id, token] = transfer();
        QCOMPARE(upload(id, token, data).status, 200L);
        const auto [waiting_id, waiting_token] = transfer();
        const auto [cut_id, cut_token] = transfer();
        // An upload that stalls past the period.
        Source s;
        s.data = random_bytes(300000);
        s.pause_after = 100000;
        Reply cut;
        std::thread uploader([&] { cut = call("/upload/" + cut_id, cut_token, &s); });
        const bool paused = s.wait_paused();
        // The sweep deletes the file nobody fetched and the partial one; the tokens end.
        QTRY_VERIFY_WITH_TIMEOUT(relay_files().isEmpty(), 30000);
        s.release();
        uploader.join();
        QVERIFY(paused);
        // Cut at the token's expiry while the client held its bytes back: it reads the 410, or,
        // when it sends again first, finds the connection closed.
        QVERIFY2(cut.status == 410 || (cut.status == 0 && !cut.error.isEmpty()),
                 qPrintable(QString("%1 %2").arg(cut.status).arg(cut.error)));
        QCOMPARE(download(id, token).status, 403L);
        QCOMPARE(upload(waiting_id, waiting_token, data).status, 403L);
        QVERIFY(relay_files().isEmpty());
        QVERIFY(server.output().contains("expired transfer(s) deleted"));
        QVERIFY(server.stop());
        QVERIFY2(server.start(args), qPrintable(server.error()));
    }

    // Wrong device logins at the relay and the wormholes count against the client's network
    // with those of the account calls: past the limit even a right sign-in from there waits.
    // (Last: it blocks this test's own network.)
    void wrong_logins_count_against_the_network() {
        const auto [id, token] = transfer();
        const QJsonObject wrong_members{{"username", a["username"]}, {"password", "not it"},
                                        {"wormhole_id", "abcdefghij"}};
        int refused = 0;
        long last = 0;
        for (int i = 0; i < 200 && last != 429; ++i) {
            if (i % 3 == 0)
                last = call("/download/" + id, token, nullptr, true, false, a, "not it").status;
            else if (i % 3 == 1)
                last = create(new_file_id(), a1, a2, a, "not it").status;
            else
                last = server.post("/wormhole/members", QJsonDocument(wrong_members).toJson()).status;
            if (last == 401)
                ++refused;
        }
        QCOMPARE(last, 429L);
        QVERIFY2(refused >= 95 && refused <= 99, qPrintable(QString::number(refused)));
        const QJsonObject sign_in{{"email", "relay-a@example.com"}, {"password", "correct horse"}};
        QCOMPARE(server.post("/sign_in", QJsonDocument(sign_in).toJson()).status, 429);
    }
};

QTEST_GUILESS_MAIN(TestServerRelay)
#include "test_server_relay.moc"
