// The HTTPS layer's streaming routes, in process: a chunked upload read piece by piece within
// the route's cap (and refused with 413 as soon as it passes it), bodies framed by hand (chunk
// extensions, trailers, requests sent back to back on one connection, broken chunk framing), an
// answer written piece by piece with a length or in chunks, and work handed to the worker pool.

#include "http/http_server.h"

#include "support/test_env.h"
#include "support/test_pki.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace http = tandrel::server::http;

namespace {

constexpr std::uint64_t UPLOAD_CAP = 1 << 20;
// The odd 17 bytes make the last piece a short one: 48 full pieces of 64 KiB, then 17 bytes.
constexpr std::size_t DOWNLOAD_BYTES = 3 * 1024 * 1024 + 17;

// Since 7 and 26 share no factor, the letters repeat only after 26 positions (a, h, o, v, c, ...).
// Data shifted by a lost or doubled byte therefore no longer matches its position.
char pattern(std::size_t i) { return static_cast<char>('a' + (i * 7) % 26); }

// The state of one request, shared by the two libcurl callbacks through their user pointer; it
// must outlive the transfer.
struct Transfer {
    std::size_t to_send = 0;
    std::size_t sent = 0;
    QByteArray received;
};

size_t send_piece(char* out, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // At most 10000 bytes go out per call, whatever room libcurl offers. Once sent reaches to_send
    // this gives 0, which tells libcurl that the body is complete.
    const std::size_t n = std::min(size * count, std::min<std::size_t>(t->to_send - t->sent, 10000));
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pattern(t->sent + i);
    t->sent += n;
    return n;
}

size_t receive_piece(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->received.append(data, qsizetype(size * count));
    // Any other count than the one offered would make libcurl abort the transfer.
    return size * count;
}

// One request; the status, or 0 when none came.
long perform(const QString& url, const QString& ca, Transfer& t, bool upload) {
    CURL* curl = curl_easy_init();
    const QByteArray u = url.toUtf8();
    const QByteArray c = ca.toLocal8Bit();
    // The list is built for downloads too but attached only to uploads. libcurl does not copy it,
    // so it is freed after the transfer.
    curl_slist* headers = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_URL, u.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, c.constData());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (upload) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, send_piece);
        curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    }
    // Stays 0 unless the whole transfer succeeds, so an answer cut off halfway does not pass for
    // its status code.
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

QByteArray patterned(std::size_t size) {
    QByteArray out(qsizetype(size), '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[qsizetype(i)] = pattern(i);
    return out;
}

// `body` in chunks of the given sizes (the rest in one more), each size line with `extension`.
QByteArray chunked(const QByteArray& body, std::initializer_list<int> sizes, const QByteArray& extension = {}) {
    QByteArray out;
    qsizetype at = 0;
    // Sizes are written in hex, so 16384 becomes "4000". The closing zero chunk is left to the
    // caller, who can then add trailers to it or break it.
    const auto chunk = [&](qsizetype n) {
        out += QByteArray::number(n, 16) + extension + "\r\n" + body.mid(at, n) + "\r\n";
        at += n;
    };
    for (const int n : sizes)
        chunk(n);
    // For 70000 bytes and the sizes 1, 16384 and 3, this last chunk carries the remaining 53612
    // bytes, with the size "d16c".
    if (at < body.size())
        chunk(body.size() - at);
    return out;
}

// Sends `bytes` over one TLS connection as they are, then reads until the server closes it (or
// 10 s pass); the answers found, each as "<status> <body>", bodies with length or chunked.
QStringList raw_exchange(quint16 port, const QByteArray& bytes) {
    QStringList answers;
    const int fd = tandrel::test::connect_loopback(port, 10);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    QByteArray in;
    if (fd >= 0) {
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, bytes.constData(), int(bytes.size())) == bytes.size()) {
            char piece[4096];
            for (int n; (n = SSL_read(ssl, piece, sizeof piece)) > 0;)
                in.append(piece, n);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0)
        ::close(fd);

    qsizetype at = 0;
    while (at < in.size()) {
        const qsizetype head_end = in.indexOf("\r\n\r\n", at);
        if (head_end < 0 || !in.mid(at).startsWith("HTTP/1.1 "))
            break;
        const QByteArray head = in.mid(at, head_end - at).toLower();
        const QByteArray status = in.mid(at + 9, 3);
        at = head_end + 4;
        QByteArray body;
        const qsizetype length_at = head.indexOf("content-length: ");
        if (head.contains("transfer-encoding: chunked")) {
            for (;;) {
                const qsizetype line_end = in.indexOf("\r\n", at);
                bool ok = false;
                const qsizetype n = line_end < 0 ? 0 : in.mid(at, line_end - at).toLongLong(&ok, 16);
                if (!ok)
                    return answers << "broken chunk in the answer";
                at = line_end + 2 + n + 2;
                if (n == 0)
                    break;
                body += in.mid(line_end + 2, n);
            }
        } else if (length_at >= 0) {
            const qsizetype n = head.mid(length_at + 16, head.indexOf("\r\n", length_at) - length_at - 16).toLongLong();
            body = in.mid(at, n);
            at += n;
        }
        answers << QString::fromLatin1(status + " " + body);
    }
    return answers;
}

// Sends a request header and then its body one byte after each of the gaps, over one TLS
// connection; the first line of the answer ("" when none came within 20 s).
QByteArray trickled_request(quint16 port, const QByteArray& head, const QList<int>& gaps_ms) {
    const int fd = tandrel::test::connect_loopback(port, 20);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // TLS 1.2: no session ticket arrives after the handshake, so what comes first is the answer.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    QByteArray in;
    if (fd >= 0) {
        SSL_set_fd(ssl, fd);
        bool sent = SSL_connect(ssl) == 1 && SSL_write(ssl, head.constData(), int(head.size())) == head.size();
        for (const int gap : gaps_ms) {
            if (!sent)
                break;
            QThread::msleep(static_cast<unsigned long>(gap));
            sent = SSL_write(ssl, "x", 1) == 1;
        }
        char piece[4096];
        for (int n; !in.contains("\r\n") && (n = SSL_read(ssl, piece, sizeof piece)) > 0;)
            in.append(piece, n);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0)
        ::close(fd);
    return in.left(in.indexOf("\r\n"));
}

} // namespace

class TestHttpStreaming : public QObject {
    Q_OBJECT

private:
    tandrel::test::TestPki pki;
    std::unique_ptr<http::Server> server;
    std::thread runner;
    quint16 port = 0;
    // Never reset, so it holds the maximum over all uploads so far, while upload_seen starts again
    // with each row.
    std::atomic<std::size_t> largest_piece{0};
    std::atomic<std::size_t> upload_seen{0};

    // libcurl checks the certificate against the host in the URL, so the name used here has to be
    // one the test certificate covers.
    QString url(const char* path) const { return QStringLiteral("https://localhost:%1%2").arg(port).arg(path); }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(pki.ok());
        server = std::make_unique<http::Server>(
            http::Limits{}, http::TlsFiles{pki.server_cert().toStdString(), pki.server_key().toStdString()},
            [](int status) { return http::Answer{status, "text/plain", std::to_string(status), {}}; },
            [](const http::Request&, int) {});

        // Counts the upload in pieces of at most 16 KiB, then answers the count in chunks.
        http::Route upload;
        upload.method = "POST";
        upload.path = "/upload/";
        upload.prefix = true;
        upload.body_limit = UPLOAD_CAP;
        upload.handler = [this](http::Exchange& ex) -> http::Task<void> {
            std::vector<char> piece(16384);
            std::size_t total = 0;
            bool in_order = true;
            for (;;) {
                const std::size_t n = co_await ex.read_some(piece);
                if (n == 0)
                    break;
                for (std::size_t i = 0; i < n; ++i)
                    in_order = in_order && piece[i] == pattern(total + i);
                total += n;
                upload_seen = total;
                largest_piece = std::max<std::size_t>(largest_piece, n);
            }
            // The checksum runs on the worker pool, as blocking work does.
            const std::string text = co_await ex.blocking([&] {
                return ex.request().path.substr(8) + " " + std::to_string(total) +
                       (in_order ? " in order" : " out of order");
            });
            std::vector<std::pair<std::string, std::string>> headers;
            headers.emplace_back("Content-Type", "text/plain");
            co_await ex.start_answer(200, std::move(headers), std::nullopt);
            for (std::size_t i = 0; i < text.size(); ++i)
                co_await ex.write(std::span<const char>(text.data() + i, 1));
            co_await ex.finish();
        };
        server->add(std::move(upload));

        http::Route download;
        download.method = "GET";
        download.path = "/download";
        download.handler = [](http::Exchange& ex) -> http::Task<void> {
            std::vector<std::pair<std::string, std::string>> headers;
            headers.emplace_back("Content-Type", "application/octet-stream");
            co_await ex.start_answer(200, std::move(headers), DOWNLOAD_BYTES);
            // The size of each write: "?piece=N", or 64 KiB.
            const std::string& target = ex.request().target;
            const auto at = target.find("piece=");
            std::vector<char> piece(at == std::string::npos ? 64 * 1024 : std::stoul(target.substr(at + 6)));
            for (std::size_t done = 0; done < DOWNLOAD_BYTES;) {
                const std::size_t n = std::min(piece.size(), DOWNLOAD_BYTES - done);
                for (std::size_t i = 0; i < n; ++i)
                    piece[i] = pattern(done + i);
                co_await ex.write(std::span<const char>(piece.data(), n));
                done += n;
            }
            co_await ex.finish();
        };
        server->add(std::move(download));

        // A body whose pieces may each take up to 2 s: the limit runs from each read, not from
        // the first.
        http::Route slow;
        slow.method = "POST";
        slow.path = "/slow";
        slow.handler = [](http::Exchange& ex) -> http::Task<void> {
            ex.set_wait_limit(std::chrono::seconds(2));
            std::vector<char> piece(4096);
            std::size_t total = 0;
            for (std::size_t n; (n = co_await ex.read_some(piece)) > 0;)
                total += n;
            // (Built before the co_await: GCC 12 mishandles temporaries inside one.)
            http::Answer a{200, "text/plain", std::to_string(total), {}};
            co_await ex.answer(std::move(a));
        };
        server->add(std::move(slow));

        port = tandrel::test::free_port();
        server->listen("127.0.0.1", port);
        runner = std::thread([this] { server->run(); });
    }

    // stop() has to come before join(), which would otherwise wait for a run() that does not
    // return. Both checks matter when initTestCase failed early: the server may be null and the
    // thread never started.
    void cleanupTestCase() {
        if (server)
            server->stop();
        if (runner.joinable())
            runner.join();
    }

    void chunked_upload_is_read_in_pieces_data() {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<long>("status");
        QTest::newRow("empty") << 0 << 200L;
        QTest::newRow("one byte") << 1 << 200L;
        QTest::newRow("half a MiB") << (512 * 1024 + 3) << 200L;
        // Exactly 1048576 bytes must still pass; the limit is inclusive.
        QTest::newRow("the cap") << int(UPLOAD_CAP) << 200L;
        QTest::newRow("past the cap") << int(4 * UPLOAD_CAP) << 413L;
    }

    void chunked_upload_is_read_in_pieces() {
        QFETCH(int, bytes);
        QFETCH(long, status);
        Transfer t;
        t.to_send = std::size_t(bytes);
        // Cleared before the request, or the count of the row before could be mistaken for this
        // one's.
        upload_seen = 0;
        QCOMPARE(perform(url("/upload/f17"), pki.ca_cert(), t, true), status);
        if (status == 200) {
            QCOMPARE(t.received, QByteArray("f17 ") + QByteArray::number(bytes) + " in order");
            // 16384 is the size of the handler's buffer, the most a single read may deliver.
            QVERIFY(largest_piece <= 16384);
        } else {
            // Refused at the piece that passed the cap: the route never saw more.
            QVERIFY(upload_seen <= UPLOAD_CAP);
        }
    }

    // Bodies as a client may frame them, sent by hand; broken chunk framing ends the connection
    // without an answer, since where the next request would start is unknown.
    void hand_framed_bodies_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("answers");
        // 70000 bytes are more than four full buffers (65536), so the handler needs at least five
        // reads.
        const QByteArray body = patterned(70000);
        const QByteArray chunked_head = "POST /upload/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The follow-up request shows whether the server found the exact end of the body before
        // it: a byte too many or too few and this would not parse. Its "Connection: close" lets
        // raw_exchange end without waiting for the timeout.
        const QByteArray last = "POST /upload/l HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\n" +
                                patterned(5);
        QTest::newRow("length, then another request")
            << "POST /upload/a HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + body + last
            << QStringList{"200 a 70000 in order", "200 l 5 in order"};
        QTest::newRow("chunks with extensions and a trailer, then another request")
            << chunked_head + chunked(body, {1, 16384, 3}, " ;name=\"v\";flag") + "0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n" + last
            << QStringList{"200 c 70000 in order", "200 l 5 in order"};
        // "0A" is 10 in hex; a reader that took it as decimal or stopped at the zero would lose
        // its place.
        QTest::newRow("upper-case hex and a leading zero")
            << chunked_head + "0A\r\n" + patterned(10) + "\r\n0\r\n\r\n" + last
            << QStringList{"200 c 10 in order", "200 l 5 in order"};
        // The expected list is empty although a valid request follows: after broken framing that
        // one must not be answered either.
        QTest::newRow("no size") << chunked_head + ";x\r\nab\r\n0\r\n\r\n" + last << QStringList{};
        QTest::newRow("size not hex") << chunked_head + "2g\r\nab\r\n0\r\n\r\n" + last << QStringList{};
        // This is 2 to the power of 64, one more than 64 bits can hold. Wrapped around it would be
        // 0 and look like the final chunk.
        QTest::newRow("size past 64 bits")
            << chunked_head + "10000000000000000\r\nab\r\n0\r\n\r\n" + last << QStringList{};
        // The size says 2 but three bytes follow, so the third stands where the CRLF has to be.
        QTest::newRow("data longer than its size")
            << chunked_head + "2\r\n" + patterned(3) + "\r\n0\r\n\r\n" + last << QStringList{};
        // The line end comes only after 8002 characters, so the size line itself must have a
        // limit.
        QTest::newRow("endless size line")
            << chunked_head + "1;" + QByteArray(8000, 'x') + "\r\n" << QStringList{};
        QTest::newRow("endless trailer")
            << chunked_head + "0\r\n" + QByteArray(20000, 'x') << QStringList{};
        // Six complete lines of 3007 bytes each, 18042 together: here it is the sum that is too
        // large, not an unfinished line as in the row above.
        QTest::newRow("trailers past the header limit")
            << chunked_head + "0\r\n" + QByteArray("X-T: ") + QByteArray(3000, 'x') + "\r\n" +
                   "X-T: " + QByteArray(3000, 'x') + "\r\n" + "X-T: " + QByteArray(3000, 'x') + "\r\n" +
                   "X-T: " + QByteArray(3000, 'x') + "\r\n" + "X-T: " + QByteArray(3000, 'x') + "\r\n" +
                   "X-T: " + QByteArray(3000, 'x') + "\r\n\r\n" + last
            << QStringList{};
    }

    void hand_framed_bodies() {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, answers);
        // The whole list is compared, so an extra answer fails as much as a missing one.
        QCOMPARE(raw_exchange(port, bytes), answers);
    }

    // Bytes 200 ms apart for 2.4 s in all pass a 2 s wait limit; a body that stops after a
    // trickle like that is told 408 once the limit has passed since its last byte.
    void body_wait_limit_runs_from_each_read_data() {
        QTest::addColumn<QList<int>>("gaps_ms");
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("status_line");
        QTest::newRow("steady trickle") << QList<int>(12, 200) << 12 << QByteArray("HTTP/1.1 200 OK");
        QTest::newRow("stall after a trickle")
            << QList<int>(12, 200) << 13 << QByteArray("HTTP/1.1 408 Request Timeout");
    }

    void body_wait_limit_runs_from_each_read() {
        QFETCH(QList<int>, gaps_ms);
        QFETCH(int, length);
        QFETCH(QByteArray, status_line);
        const QByteArray head =
            "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
        QCOMPARE(trickled_request(port, head, gaps_ms), status_line);
    }

    // Writes of a few records, and writes larger than the layer sends at once.
    void download_is_written_in_pieces_data() {
        QTest::addColumn<QString>("query");
        QTest::newRow("64 KiB") << QString();
        QTest::newRow("1 MiB and 5 bytes") << QStringLiteral("?piece=1048581");
        QTest::newRow("a record and a byte") << QStringLiteral("?piece=16385");
    }

    void download_is_written_in_pieces() {
        QFETCH(QString, query);
        Transfer t;
        QCOMPARE(perform(url("/download") + query, pki.ca_cert(), t, false), 200L);
        QCOMPARE(std::size_t(t.received.size()), DOWNLOAD_BYTES);
        for (std::size_t i = 0; i < DOWNLOAD_BYTES; i += 4099)
            QCOMPARE(t.received[qsizetype(i)], pattern(i));
        QCOMPARE(t.received.back(), pattern(DOWNLOAD_BYTES - 1));
    }
};

QTEST_GUILESS_MAIN(TestHttpStreaming)
#include "test_http_streaming.moc"
