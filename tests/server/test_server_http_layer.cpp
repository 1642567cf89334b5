// The HTTPS layer of a real tandrel-server under connections that never finish a request:
// 500 of them held open (half TLS-handshaken and trickling header bytes, half just open), with
// 16 long uploads to the file relay running, must not keep /get_config or /sign_in from
// answering nor SIGTERM from stopping the server; the
// per-address limit and the header deadline end such connections; TLS 1.2 offers only
// forward-secret AEAD suites; the certificate is reloaded on SIGHUP and when its files change,
// and a broken new file leaves the one in use; request lines, written in batches, still come
// out by themselves and all of them before the server ends on SIGTERM.

#include "support/server_fixture.h"
#include "support/test_env.h"
#include "support/test_pki.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using tandrel::test::ServerFixture;

namespace {

// Reads give up after 5 s so a handshake with a server that never answers cannot hang the test.
int connect_to(quint16 port) { return tandrel::test::connect_loopback(port, 5); }

// Whether the peer has closed the connection (or reset it); does not wait.
bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A TLS client connection over connect_to(); the handshake is done (or failed) on return.
struct TlsConnection {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool ok = false;

    TlsConnection(quint16 port, const char* tls12_ciphers = nullptr) {
        ctx = SSL_CTX_new(TLS_client_method());
        if (tls12_ciphers) {
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(ctx, tls12_ciphers);
        }
        fd = connect_to(port);
        if (fd < 0)
            return;
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        ok = SSL_connect(ssl) == 1;
        ERR_clear_error();
    }
    ~TlsConnection() {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
        SSL_CTX_free(ctx);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool send(const char* data, int size) { return ok && SSL_write(ssl, data, size) == size; }
    bool send(const QByteArray& data) { return send(data.constData(), int(data.size())); }
    // Everything the server sends until it closes the connection (or 5 s of silence).
    QByteArray read_all() {
        QByteArray out;
        char piece[4096];
        for (int n; ok && (n = SSL_read(ssl, piece, sizeof piece)) > 0;)
            out.append(piece, n);
        ERR_clear_error();
        return out;
    }
    // The certificate the server presented, as PEM.
    QByteArray peer_pem() const {
        QByteArray out;
        if (!ok)
            return out;
        X509* cert = SSL_get1_peer_certificate(ssl);
        if (!cert)
            return out;
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        out = QByteArray(data, int(n));
        BIO_free(bio);
        X509_free(cert);
        return out;
    }
};

// Connections that never complete a request, kept at their number from a thread of their own:
// `idle` plain TCP connections that send nothing and `slow` TLS connections that send one byte
// of an endless header each second. Whatever the server closes is opened again, as an attacker
// would.
class SlowClients {
public:
    SlowClients(quint16 port, int idle, int slow) : port_(port), idle_(idle), slow_(slow) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowClients() {
        done_ = true;
        thread_.join();
    }
    // True once every connection has been open at the same time.
    bool all_open() const { return all_open_; }
    int reopened() const { return reopened_; }

private:
    void run() {
        std::vector<int> idle(std::size_t(idle_), -1);
        std::vector<std::unique_ptr<TlsConnection>> slow(static_cast<std::size_t>(slow_));
        std::vector<std::size_t> sent(slow.size(), 0);
        static const QByteArray header =
            "GET /get_config HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + QByteArray(100000, 'a');
        while (!done_) {
            int open = 0;
            for (int& fd : idle) {
                if (fd >= 0 && closed_by_peer(fd)) {
                    ::close(fd);
                    fd = -1;
                    ++reopened_;
                }
                if (fd < 0 && !done_)
                    fd = connect_to(port_);
                open += fd >= 0;
            }
            for (std::size_t i = 0; i < slow.size() && !done_; ++i) {
                auto& c = slow[i];
                if (c && (!c->ok || closed_by_peer(c->fd) || !c->send(header.constData() + sent[i] % std::size_t(header.size()), 1))) {
                    c.reset();
                    ++reopened_;
                }
                if (!c) {
                    c = std::make_unique<TlsConnection>(port_);
                    sent[i] = 0;
                } else {
                    ++sent[i];
                }
                open += c->ok;
            }
            if (open == idle_ + slow_)
                all_open_ = true;
            for (int i = 0; i < 10 && !done_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : idle)
            if (fd >= 0)
                ::close(fd);
    }

    quint16 port_;
    int idle_;
    int slow_;
    std::atomic<bool> done_{false};
    std::atomic<bool> all_open_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
    return size * count;
}

struct Reply {
    long status = 0;
    QByteArray body;
    QString error;
};

// One HTTPS request that gives up after `seconds`: the bounded wait of these tests.
Reply request(const ServerFixture& server, const QString& path, const QByteArray* body,
              long seconds, const QString& ca = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const QByteArray url = (server.base_url() + path).toUtf8();
    const QByteArray ca_file = (ca.isEmpty() ? server.ca_file() : ca).toLocal8Bit();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, seconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    else
        reply.error = QString::fromUtf8(curl_easy_strerror(rc));
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Uploads to the relay that go on, a piece every few milliseconds, until told to end: each
// on a thread of its own with libcurl, chunked as the client sends.
class LongUploads {
public:
    // `login`: the sending account's bundle, the relay's Basic login.
    LongUploads(const ServerFixture& server, const std::vector<std::pair<QString, QString>>& files,
                const QJsonObject& login)
        : server_(server), user_(login["username"].toString().toUtf8()),
          pass_(login["password"].toString().toUtf8()), sent_(files.size()), status_(files.size()),
          ended_(files.size()) {
        for (std::size_t i = 0; i < files.size(); ++i)
            threads_.emplace_back([this, i, file = files[i]] { run(i, file.first, file.second); });
    }
    ~LongUploads() { finish(); }

    // True once every upload has sent at least `bytes`.
    bool all_sent(qint64 bytes) const {
        for (const auto& s : sent_)
            if (s < bytes)
                return false;
        return true;
    }
    // How many have had their answer (or failed) so far.
    int ended() const {
        int n = 0;
        for (const auto& t : ended_)
            n += t ? 1 : 0;
        return n;
    }
    // Ends the bodies and waits for the answers; the statuses in order.
    std::vector<long> finish() {
        done_ = true;
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
        return {status_.begin(), status_.end()};
    }

private:
    struct Feed {
        LongUploads* self;
        std::size_t index;
    };
    static size_t feed(char* into, size_t size, size_t count, void* user) {
        auto* f = static_cast<Feed*>(user);
        if (f->self->done_)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const size_t n = std::min<size_t>(size * count, 16384);
        memset(into, 'x', n);
        f->self->sent_[f->index] += qint64(n);
        return n;
    }

    void run(std::size_t index, const QString& file_id, const QString& token) {
        Feed f{this, index};
        QByteArray body;
        CURL* curl = curl_easy_init();
        const QByteArray url = (server_.base_url() + "/upload/" + file_id).toUtf8();
        const QByteArray ca = server_.ca_file().toLocal8Bit();
        curl_slist* headers = curl_slist_append(nullptr, ("X-File-Token: " + token).toUtf8().constData());
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, user_.constData());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, pass_.constData());
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
        headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, feed);
        curl_easy_setopt(curl, CURLOPT_READDATA, &f);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        long status = 0;
        if (curl_easy_perform(curl) == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        status_[index] = status;
        ended_[index] = true;
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }

    const ServerFixture& server_;
    QByteArray user_, pass_;
    std::atomic<bool> done_{false};
    std::vector<std::atomic<qint64>> sent_;
    std::vector<std::atomic<long>> status_;
    std::vector<std::atomic<bool>> ended_;
    std::vector<std::thread> threads_;
};

// The number of sockets the process holds open.
int open_sockets(qint64 pid) {
    int n = 0;
    const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray path = QFile::encodeName(dir + "/" + fd);
        if (::readlink(path.constData(), target, sizeof target - 1) > 0)
            n += QByteArray(target).startsWith("socket:");
    }
    return n;
}

// Whether the process has exited (gone, or a zombie waiting to be reaped).
bool exited(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

bool write_file(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestServerHttpLayer : public QObject {
    Q_OBJECT

private:
    ServerFixture server; // the per-address limit raised above the test's 500 connections
    // The long uploads of one account pass its default quota in the relay: raised too.
    const QStringList args = {"--max-connections-per-address", "1000", "--relay-quota",
                              QString::number(qint64(1) << 40)};

    // The shared server, started again after a test that stopped it.
    bool running() {
        if (!server.running() && !server.start(args))
            qWarning("%s", qPrintable(server.error()));
        return server.running();
    }

private Q_SLOTS:
    void initTestCase() {
        if (!QFile::exists(ServerFixture::binary()))
            QSKIP("tandrel-server is not built");
        // 500 held connections and the test's own descriptors.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < 2048 && lim.rlim_max > lim.rlim_cur) {
            lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4096);
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
        if (lim.rlim_cur < 700)
            QSKIP("the descriptor limit is too low for 500 connections");
        std::signal(SIGPIPE, SIG_IGN);
        QVERIFY2(server.start(args), qPrintable(server.error()));
    }

    void tls12_offers_only_forward_secret_aead_suites_data() {
        QTest::addColumn<QByteArray>("ciphers");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("ECDHE AES-GCM") << QByteArray("ECDHE-ECDSA-AES128-GCM-SHA256") << true;
        QTest::newRow("ECDHE ChaCha20") << QByteArray("ECDHE-ECDSA-CHACHA20-POLY1305") << true;
        QTest::newRow("ECDHE AES-256-GCM") << QByteArray("ECDHE-ECDSA-AES256-GCM-SHA384") << true;
        QTest::newRow("CBC with SHA-1") << QByteArray("ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA") << false;
        QTest::newRow("CBC with SHA-2") << QByteArray("ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384") << false;
    }

    void tls12_offers_only_forward_secret_aead_suites() {
        QFETCH(QByteArray, ciphers);
        QFETCH(bool, accepted);
        TlsConnection c(server.https_port(), ciphers.constData());
        QCOMPARE(c.ok, accepted);
    }

    void api_answers_and_sigterm_stops_while_500_slow_connections_are_held() {
        const QString email = "slow@example.com";
        QString why;
        const QJsonObject bundle = server.sign_up(email, "slow password", &why);
        QVERIFY2(!bundle.isEmpty(), qPrintable(why));
        QJsonObject device_login{{"email", email},
                          {"username", bundle["username"]},
                          {"password", bundle["password"]},
                          {"operating_system", "linux"}};
        const QString sender = server.post("/register_device", QJsonDocument(device_login).toJson())
                                   .json()["device_id"].toString();
        const QString receiver = server.post("/register_device", QJsonDocument(device_login).toJson())
                                     .json()["device_id"].toString();
        QVERIFY(!sender.isEmpty() && !receiver.isEmpty());
        std::vector<std::pair<QString, QString>> files;
        for (int i = 0; i < 16; ++i) {
            const QString id = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'));
            const QJsonObject create{{"file_id", id},
                                     {"sender_device_id", sender},
                                     {"receiver_device_id", receiver},
                                     {"mqtt_username", bundle["username"]},
                                     {"mqtt_password", bundle["password"]}};
            const auto r = server.post("/file_transfer/create", QJsonDocument(create).toJson());
            QVERIFY2(r.status == 200, r.body.constData());
            files.emplace_back(id, r.json()["token"].toString());
        }
        LongUploads uploads(server, files, bundle);
        QVERIFY2(QTest::qWaitFor([&] { return uploads.all_sent(256 * 1024); }, 120000),
                 "the 16 uploads did not all get under way");

        SlowClients load(server.https_port(), 250, 250);
        QVERIFY2(QTest::qWaitFor([&] { return load.all_open(); }, 120000),
                 "the 500 slow connections could not all be opened");
        // The server itself holds them (not only the kernel's backlog).
        const qint64 pid = server.pid();
        QVERIFY2(QTest::qWaitFor([&] { return open_sockets(pid) >= 480; }, 30000),
                 qPrintable(QStringLiteral("the server holds only %1 sockets").arg(open_sockets(pid))));

        const Reply config = request(server, "/get_config", nullptr, 10);
        QVERIFY2(config.status == 200,
                 qPrintable("/get_config gave no answer within 10 s under the load: " + config.error));
        QVERIFY(QJsonDocument::fromJson(config.body).object().contains("mqtt_port"));
        const QByteArray login = R"({"email": "slow@example.com", "password": "slow password"})";
        const Reply signed_in = request(server, "/sign_in", &login, 10);
        QVERIFY2(signed_in.status == 200,
                 qPrintable(QStringLiteral("/sign_in gave no answer within 10 s under the load: %1 %2")
                                .arg(signed_in.status)
                                .arg(signed_in.error)));
        QVERIFY(QJsonDocument::fromJson(signed_in.body).object().contains("cert"));
        // The uploads were running all along, and each ends well.
        QCOMPARE(uploads.ended(), 0);
        const std::vector<long> statuses = uploads.finish();
        QCOMPARE(statuses, std::vector<long>(16, 200));
        // Each stored file with its digest beside it.
        QCOMPARE(QDir(server.data_dir() + "/relay").entryList(QDir::Files).size(), 32);
        QCOMPARE(QDir(server.data_dir() + "/relay").entryList({"*.sha256"}, QDir::Files).size(), 16);

        // SIGTERM with the load still on: the server is gone within a few seconds.
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        QVERIFY2(QTest::qWaitFor([&] { return exited(pid); }, 10000),
                 "tandrel-server was still running 10 s after SIGTERM");
        server.stop(); // reaps it
        const QString log = server.output();
        QVERIFY2(log.trimmed().endsWith("tandrel-server: stopped") && !log.contains("Sanitizer"),
                 qPrintable(log.right(3000)));
    }

    void per_address_limit_and_header_deadline_end_held_connections() {
        ServerFixture limited;
        QVERIFY2(limited.start({"--max-connections-per-address", "4"}), qPrintable(limited.error()));

        // Three idle connections and one that trickles a header after its handshake.
        std::vector<int> idle;
        for (int i = 0; i < 3; ++i)
            idle.push_back(connect_to(limited.https_port()));
        TlsConnection trickler(limited.https_port());
        QVERIFY(trickler.ok);
        QVERIFY(trickler.send("GET /get_config HTTP/1.1\r\n", 26));

        // A fifth connection from the same address is closed at once, so no request gets through.
        const Reply refused = request(limited, "/get_config", nullptr, 10);
        QVERIFY2(refused.status == 0, qPrintable(QStringLiteral("answered %1").arg(refused.status)));

        // The header deadline (10 s from the connection's start, handshake included) ends every
        // one of them, the trickling one too, however often it sends a byte.
        QDeadlineTimer deadline(30000);
        bool trickler_closed = false;
        while (!deadline.hasExpired() && !trickler_closed) {
            trickler_closed = closed_by_peer(trickler.fd) || !trickler.send("X", 1);
            QTest::qWait(500);
        }
        QVERIFY2(trickler_closed, "a connection trickling its header was held past 30 s");
        for (int fd : idle) {
            QVERIFY(fd >= 0);
            QVERIFY2(QTest::qWaitFor([&] { return closed_by_peer(fd); }, 30000),
                     "an idle connection was held past 30 s");
            ::close(fd);
        }
        // With the places free again, requests are answered.
        QVERIFY(QTest::qWaitFor([&] { return request(limited, "/get_config", nullptr, 10).status == 200; },
                                20000));
        QVERIFY(limited.stop());
    }

    // Whatever the server makes of a Transfer-Encoding other than exactly "chunked", the bytes
    // after the header must never be answered as a request of their own.
    void transfer_encoding_other_than_chunked_is_refused_and_closes_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("status"); // 0: closed without an answer
        QTest::newRow("identity") << QByteArray("HTTP/1.1\r\nTransfer-Encoding: identity") << 400;
        QTest::newRow("xchunked") << QByteArray("HTTP/1.1\r\nTransfer-Encoding: xchunked") << 400;
        QTest::newRow("chunked, identity")
            << QByteArray("HTTP/1.1\r\nTransfer-Encoding: chunked, identity") << 400;
        QTest::newRow("chunked twice")
            << QByteArray("HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked") << 400;
        QTest::newRow("obs-fold")
            << QByteArray("HTTP/1.1\r\nTransfer-Encoding: identity\r\n chunked") << 400;
        // Read as a folded "chunked": the smuggled request is then broken chunk framing, which
        // ends the connection without an answer.
        QTest::newRow("obs-fold before the value")
            << QByteArray("HTTP/1.1\r\nTransfer-Encoding:\r\n chunked") << 0;
        QTest::newRow("identity with a length")
            << QByteArray("HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 0") << 400;
        QTest::newRow("HTTP/1.0") << QByteArray("HTTP/1.0\r\nTransfer-Encoding: chunked") << 400;
        QTest::newRow("gzip, chunked") << QByteArray("HTTP/1.1\r\nTransfer-Encoding: gzip, chunked") << 501;
    }

    void transfer_encoding_other_than_chunked_is_refused_and_closes() {
        QFETCH(QByteArray, head);
        QFETCH(int, status);
        QVERIFY(running());
        TlsConnection c(server.https_port());
        QVERIFY(c.ok);
        // The "body" is a complete request that only a wrong reading of the framing would serve.
        const QByteArray smuggled = "GET /get_config HTTP/1.1\r\nHost: localhost\r\n\r\n";
        QVERIFY(c.send("POST /sign_in " + head + "\r\nHost: localhost\r\n\r\n" + smuggled));
        const QByteArray answer = c.read_all();
        if (status == 0)
            QVERIFY2(answer.isEmpty(), answer.constData());
        else
            QVERIFY2(answer.startsWith("HTTP/1.1 " + QByteArray::number(status) + " "), answer.constData());
        QVERIFY2(!answer.contains("mqtt_port") && answer.count("HTTP/1.") <= 1, answer.constData());
    }

    void exact_chunked_coding_still_frames_a_body() {
        QVERIFY(running());
        TlsConnection c(server.https_port());
        QVERIFY(c.ok);
        const QByteArray body = R"({"email": "nobody@example.com", "password": "wrong password"})";
        QVERIFY(c.send("POST /sign_in HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: Chunked\r\n\r\n" +
                       QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n" +
                       "GET /get_config HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
        const QByteArray answer = c.read_all();
        QVERIFY2(answer.startsWith("HTTP/1.1 401 "), answer.constData());
        QVERIFY2(answer.contains("mqtt_port"), answer.constData());
    }

    // An API body gets 10 s in all, however often a byte comes, and a stalled one is told 408
    // before its connection closes.
    void slow_api_body_is_cut_with_408_data() {
        QTest::addColumn<int>("every_ms");
        QTest::newRow("trickled") << 1000;
        QTest::newRow("stalled") << 60000;
    }

    void slow_api_body_is_cut_with_408() {
        QFETCH(int, every_ms);
        QVERIFY(running());
        // TLS 1.2: no session tickets after the handshake, so the first bytes to read are the
        // answer's.
        TlsConnection c(server.https_port(), "ECDHE-ECDSA-AES128-GCM-SHA256");
        QVERIFY(c.ok);
        QVERIFY(c.send(QByteArray("POST /sign_in HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{")));
        // One thread does both: an SSL object is not to be read and written at once.
        QByteArray answer;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            pollfd p{c.fd, POLLIN, 0};
            if (::poll(&p, 1, std::min(every_ms, 1000)) > 0) {
                answer = c.read_all();
                break;
            }
            if (every_ms <= 1000)
                QVERIFY(c.send(" ", 1));
        }
        QVERIFY2(answer.startsWith("HTTP/1.1 408 "), qPrintable(QString::number(deadline.remainingTime()) + answer));
    }

    // The service's listener and the metrics listener serve the same certificate, and both
    // take the new one.
    void certificate_is_reloaded_on_sighup_and_on_change_data() {
        QTest::addColumn<bool>("metrics");
        QTest::newRow("service listener") << false;
        QTest::newRow("metrics listener") << true;
    }

    void certificate_is_reloaded_on_sighup_and_on_change() {
        QFETCH(bool, metrics);
        tandrel::test::TestPki first;
        tandrel::test::TestPki second;
        QVERIFY(first.ok() && second.ok());
        QTemporaryDir dir;
        const QString cert = dir.filePath("tls.crt");
        const QString key = dir.filePath("tls.key");
        QVERIFY(write_file(cert, read_file(first.server_cert())));
        QVERIFY(write_file(key, read_file(first.server_key())));

        ServerFixture reloading;
        QStringList args = {"--tls-cert", cert, "--tls-key", key};
        const quint16 metrics_port = metrics ? tandrel::test::free_port() : 0;
        if (metrics)
            args << "--metrics-listen" << "127.0.0.1:" + QString::number(metrics_port);
        QVERIFY2(reloading.start(args), qPrintable(reloading.error()));
        const quint16 port = metrics ? metrics_port : reloading.https_port();
        const auto served = [&] { return TlsConnection(port).peer_pem(); };
        const QByteArray first_pem = read_file(first.server_cert());
        const QByteArray second_pem = read_file(second.server_cert());
        QCOMPARE(served(), first_pem);
        // With an RSA key, TLS 1.2 still refuses key exchange without forward secrecy.
        QVERIFY(TlsConnection(port, "ECDHE-RSA-AES128-GCM-SHA256").ok);
        QVERIFY(!TlsConnection(port, "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA").ok);

        // SIGHUP: new connections get the new certificate, verified by its own CA.
        QVERIFY(write_file(cert, second_pem));
        QVERIFY(write_file(key, read_file(second.server_key())));
        QCOMPARE(::kill(pid_t(reloading.pid()), SIGHUP), 0);
        QVERIFY2(QTest::qWaitFor([&] { return served() == second_pem; }, 10000),
                 "the certificate was not reloaded on SIGHUP");
        QCOMPARE(request(reloading, "/get_config", nullptr, 10, second.ca_cert()).status, 200L);

        // A broken file keeps the certificate in use, with a log line that says so.
        QVERIFY(write_file(cert, "-----BEGIN CERTIFICATE-----\nnot one\n"));
        QCOMPARE(::kill(pid_t(reloading.pid()), SIGHUP), 0);
        QVERIFY(QTest::qWaitFor([&] { return reloading.output().contains("the certificate in use stays"); },
                                10000));
        QCOMPARE(served(), second_pem);
        QCOMPARE(request(reloading, "/get_config", nullptr, 10, second.ca_cert()).status, 200L);

        // Replaced files are picked up without a signal.
        QVERIFY(write_file(key, read_file(first.server_key())));
        QVERIFY(write_file(cert, first_pem));
        QVERIFY2(QTest::qWaitFor([&] { return served() == first_pem; }, 30000),
                 "the certificate was not reloaded after its files changed");
        QVERIFY(reloading.stop());
    }

    // A port that anything serves already fails the start: another tandrel-server, or a
    // program that allows sharing it (SO_REUSEPORT), which a server that asked for sharing too
    // would join.
    void a_port_already_served_fails_the_start_data() {
        QTest::addColumn<int>("holder"); // 0: the shared server; else a listener, 1 sharing its port
        QTest::newRow("another tandrel-server") << 0;
        QTest::newRow("a listener that allows sharing its port") << 1;
        QTest::newRow("a listener that does not") << 2;
    }

    void a_port_already_served_fails_the_start() {
        QFETCH(int, holder);
        quint16 port = 0;
        int listener = -1;
        if (holder == 0) {
            QVERIFY(running());
            port = server.https_port();
        } else {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QVERIFY(listener >= 0);
            const int on = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (holder == 1)
                ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof addr;
            QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
            QVERIFY(::listen(listener, 16) == 0);
            QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0);
            port = ntohs(addr.sin_port);
        }
        ServerFixture second;
        second.set_https_port(port);
        const bool started = second.start({"--io-threads", "4"});
        const QString log = second.output();
        if (listener >= 0)
            ::close(listener);
        QVERIFY2(!started, qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("cannot listen on 127.0.0.1:%1 (Address already in use)").arg(port)),
                 qPrintable(log));
        if (holder == 0)
            QCOMPARE(server.get("/get_config").status, 200);
    }

    void request_lines_are_written_soon_and_none_is_lost_at_sigterm() {
        ServerFixture logged;
        QVERIFY2(logged.start(), qPrintable(logged.error()));
        QCOMPARE(logged.get("/get_config").status, 200);
        // Nothing else is logged meanwhile: the line goes out by itself.
        QVERIFY2(QTest::qWaitFor([&] { return logged.output().contains(" GET /get_config 200"); }, 5000),
                 qPrintable(logged.output()));
        constexpr int burst = 20;
        for (int i = 0; i < burst; ++i)
            QCOMPARE(logged.get("/nowhere/" + QString::number(i)).status, 404);
        QVERIFY(logged.stop());
        const QString log = logged.output();
        for (int i = 0; i < burst; ++i)
            QVERIFY2(log.contains(" GET /nowhere/" + QString::number(i) + " 404\n"), qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestServerHttpLayer)
#include "test_server_http_layer.moc"
