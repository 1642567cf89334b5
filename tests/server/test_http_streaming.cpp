// The HTTPS layer's streaming routes, in process: a chunked upload read piece by piece within
// the route's cap (and refused with 413 as soon as it passes it), an answer written piece by
// piece with a length or in chunks, and work handed to the worker pool.

#include "http/http_server.h"

#include "support/test_env.h"
#include "support/test_pki.h"

#include <curl/curl.h>

#include <QTest>

#include <atomic>
#include <thread>

namespace http = tandrel::server::http;

namespace {

constexpr std::uint64_t UPLOAD_CAP = 1 << 20;
constexpr std::size_t DOWNLOAD_BYTES = 3 * 1024 * 1024 + 17;

char pattern(std::size_t i) { return static_cast<char>('a' + (i * 7) % 26); }

struct Transfer {
    std::size_t to_send = 0;
    std::size_t sent = 0;
    QByteArray received;
};

size_t send_piece(char* out, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = std::min(size * count, std::min<std::size_t>(t->to_send - t->sent, 10000));
    for (std::size_t i = 0; i < n; ++i)
        out[i] = pattern(t->sent + i);
    t->sent += n;
    return n;
}

size_t receive_piece(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->received.append(data, qsizetype(size * count));
    return size * count;
}

// One request; the status, or 0 when none came.
long perform(const QString& url, const QString& ca, Transfer& t, bool upload) {
    CURL* curl = curl_easy_init();
    const QByteArray u = url.toUtf8();
    const QByteArray c = ca.toLocal8Bit();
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
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK)
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return status;
}

} // namespace

class TestHttpStreaming : public QObject {
    Q_OBJECT

private:
    tandrel::test::TestPki pki;
    std::unique_ptr<http::Server> server;
    std::thread runner;
    quint16 port = 0;
    std::atomic<std::size_t> largest_piece{0};
    std::atomic<std::size_t> upload_seen{0};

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
            std::vector<char> piece(64 * 1024);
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

        port = tandrel::test::free_port();
        server->listen("127.0.0.1", port);
        runner = std::thread([this] { server->run(); });
    }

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
        QTest::newRow("the cap") << int(UPLOAD_CAP) << 200L;
        QTest::newRow("past the cap") << int(4 * UPLOAD_CAP) << 413L;
    }

    void chunked_upload_is_read_in_pieces() {
        QFETCH(int, bytes);
        QFETCH(long, status);
        Transfer t;
        t.to_send = std::size_t(bytes);
        upload_seen = 0;
        QCOMPARE(perform(url("/upload/f17"), pki.ca_cert(), t, true), status);
        if (status == 200) {
            QCOMPARE(t.received, QByteArray("f17 ") + QByteArray::number(bytes) + " in order");
            QVERIFY(largest_piece <= 16384);
        } else {
            // Refused at the piece that passed the cap: the route never saw more.
            QVERIFY(upload_seen <= UPLOAD_CAP);
        }
    }

    void download_is_written_in_pieces() {
        Transfer t;
        QCOMPARE(perform(url("/download"), pki.ca_cert(), t, false), 200L);
        QCOMPARE(std::size_t(t.received.size()), DOWNLOAD_BYTES);
        for (std::size_t i = 0; i < DOWNLOAD_BYTES; i += 4099)
            QCOMPARE(t.received[qsizetype(i)], pattern(i));
        QCOMPARE(t.received.back(), pattern(DOWNLOAD_BYTES - 1));
    }
};

QTEST_GUILESS_MAIN(TestHttpStreaming)
#include "test_http_streaming.moc"
