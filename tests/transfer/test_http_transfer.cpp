/*
 * Runs upload and download cases of the transfer functions against a local HTTPS stub server and
 * checks what the caller is told, what the server received and what ends up on disk. A case first
 * registers a route on the stub, then starts a transfer whose callbacks and exceptions are
 * gathered in an Outcome, and last compares that Outcome with the recorded requests and the saved
 * files. One server is shared by the cases, so its routes and recorded requests are cleared before
 * each of them, and each gets a fresh temporary home. The transfer calls are synchronous: the
 * callbacks write into locals, which are read as soon as the call returns.
 */
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTest>

#include "core/settings.h"
#include "support/cutting_proxy.h"
#include "support/stub_https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"
#include "transfer/http_transfer.h"
#include "transfer/sealed_file.h"

using namespace tandrel;
using tandrel::test::StubHttpsServer;

namespace {

// Everything one transfer reported, including a failure it threw instead of reporting.
struct Outcome {
    // One entry per progress call, in order. An entry without a value is a call that could not
    // state a percentage, which differs from no call at all.
    std::vector<std::optional<int>> progress;
    // A count rather than a flag, so that a second completion call would show up as 2 where the
    // cases expect exactly 1.
    int finished = 0;
    // Filled by the completion callback of a download. It stays empty for uploads, whose
    // completion callback carries no path.
    std::string saved_path;
    // Failures that came through the error callback. They are kept apart from thrown because the
    // cases pin down which of the two ways a failure takes.
    std::vector<std::string> errors;
    std::optional<std::string> thrown;
};

// Test bytes that depend on their position. The factor 31 alone would repeat every 256 bytes;
// adding i / 251 shifts each repeat, so byte 0 is 0 but byte 256 is 1 and byte 65536 is 5. A piece
// written twice, dropped or put at the wrong offset therefore changes the comparison.
QByteArray pattern(qsizetype n) {
    // The array starts with undefined content, so the loop has to write all n bytes. With n = 0 it
    // is simply empty.
    QByteArray bytes(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    return bytes;
}

// Gives back a marker text when the file cannot be opened. An empty result would make a missing
// file look equal to an empty one, which matters for the zero-length downloads.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Worked out anew at each call instead of being kept in a constant, since the home folder is
// replaced between cases. The folder itself is not created here; several cases check that it does
// not exist.
QString received() { return QDir(config_dir()).filePath("received"); }

} // namespace

// The slots are found and run by Qt Test. A slot ending in _data is not a test itself: it supplies
// the rows for the slot of the same name, and init() and cleanup() run around each row, not just
// around each slot.
class TestHttpTransfer : public QObject {
    Q_OBJECT

    test::TestPki pki_;
    // One server for the whole run, built from pki_. Being declared after pki_, it is destroyed
    // before it.
    std::unique_ptr<StubHttpsServer> stub_;
    // Replaced in init() and dropped in cleanup(), so files saved by one case or row are not there
    // for the next.
    std::unique_ptr<test::TempHome> home_;

    // The common settings: the stub's own CA bundle, since its certificate comes from the test
    // PKI, and a stall limit of 60 seconds that the stall case lowers to 500 ms. It reads stub_,
    // so it can be called only after initTestCase().
    RelayOptions options(std::chrono::milliseconds stall = std::chrono::seconds(60)) const {
        RelayOptions o;
        o.ca_bundle = stub_->ca_bundle();
        o.limits = TimeLimits{std::chrono::seconds(10), stall};
        o.resume_waits = {}; // one attempt, unless a case asks for more
        return o;
    }
    // The path must begin with a slash, as it is appended to the base address as it is.
    std::string url(const std::string& path) const { return stub_->base_url() + path; }

    // Runs one upload to the fixed path /upload/f1 with the token tok-1 and records what it
    // reports. Cases that need another address, token or callback call http_upload directly.
    Outcome upload(const QString& path, const RelayOptions& opts) {
        Outcome o;
        try {
            http_upload(url("/upload/f1"), QFile::encodeName(path).toStdString(), "tok-1",
                        [&](int p) { o.progress.push_back(p); }, [&] { ++o.finished; },
                        [&](const std::string& e) { o.errors.push_back(e); }, opts);
        } catch (const std::exception& e) {
            // An exception is kept as text instead of ending the test, so a case can state whether
            // a failure was thrown or went to the error callback.
            o.thrown = e.what();
        }
        return o;
    }

    // The relay answers "abcde" whole, under this Content-Length header.
    void five_bytes_announced_as(const std::string& length) {
        // The length is captured by value because the route lives on in the stub after this
        // function has returned. It is a string so that text which is no number can be announced
        // too.
        stub_->on("GET", "/download/f1", [length](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Length", length);
            // The body is sent chunked, so its end is marked by the chunk framing and not by the
            // announced length. The HTTP client thus sees a complete body of five bytes whatever
            // the header says.
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t offset, httplib::DataSink& sink) {
                                                 // The provider is called again until the sink is
                                                 // done: the first call, at offset 0, writes the five
                                                 // bytes, the next one, at offset 5, ends the body.
                                                 if (offset == 0)
                                                     sink.write("abcde", 5);
                                                 else
                                                     sink.done();
                                                 return true;
                                             });
        });
    }

    // The counterpart of upload(), with the token tok-2. The name is handed over unchanged, as
    // choosing the final file name is part of what is tested.
    Outcome download(const std::string& name, const RelayOptions& opts,
                     const std::string& path = "/download/f1") {
        Outcome o;
        try {
            http_download(url(path), name, "tok-2",
                          [&](std::optional<int> p) { o.progress.push_back(p); },
                          [&](const std::string& saved) {
                              // Counting and storing the path happen together, so saved_path
                              // belongs to the last completion; the cases check that there was
                              // just one.
                              ++o.finished;
                              o.saved_path = saved;
                          },
                          [&](const std::string& e) { o.errors.push_back(e); }, opts);
        } catch (const std::exception& e) {
            o.thrown = e.what();
        }
        return o;
    }

private Q_SLOTS:
    // Without a working PKI or server no case can mean anything. A failed check in initTestCase()
    // makes Qt Test skip the test functions.
    void initTestCase() {
        QVERIFY(pki_.ok());
        stub_ = std::make_unique<StubHttpsServer>(pki_);
        QVERIFY(stub_->ok());
    }
    // The order matters: the temporary home is set up before config_dir() is asked for and
    // created. Clearing the recorded requests lets the cases compare request_count() with absolute
    // numbers.
    void init() {
        home_ = std::make_unique<test::TempHome>();
        QVERIFY(QDir().mkpath(config_dir()));
        stub_->clear_routes();
        stub_->clear_requests();
    }
    // Destroys the temporary home after each row, also after one that failed halfway through.
    void cleanup() { home_.reset(); }
    void cleanupTestCase() { stub_.reset(); }

    // The body goes out chunked, unannounced, in 64 KiB pieces with one progress call each.
    void upload_byte_forms_data() {
        // The expected percentages are rounded down after each piece of 65536 bytes, so the sizes
        // sit on and around that border.
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<int>>("progress");
        // An empty file has no piece and so no progress call, yet the upload still counts as
        // finished.
        QTest::newRow("empty") << 0 << QList<int>{};
        QTest::newRow("one piece") << 65536 << QList<int>{100};
        // 65536 of 65537 bytes is 99.998 percent and is reported as 99; 100 comes only with the
        // single byte left over.
        QTest::newRow("one byte more") << 65537 << QList<int>{99, 100};
        // The size is 262154. After one to four full pieces the shares are 24, 49, 74 and 99, each
        // rounded down, and the last 10 bytes bring 100.
        QTest::newRow("several pieces") << 4 * 65536 + 10 << QList<int>{24, 49, 74, 99, 100};
    }
    void upload_byte_forms() {
        QFETCH(int, size);
        QFETCH(QList<int>, progress);
        const QString path = QDir(home_->path()).filePath("send.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(size));
        // Closed before the upload so that buffered bytes are on disk when http_upload opens the
        // file by its path.
        f.close();
        stub_->reply("POST", "/upload/f1", 200, "{}");

        const Outcome o = upload(path, options());
        QVERIFY2(!o.thrown && o.errors.empty(),
                 o.thrown ? o.thrown->c_str() : o.errors.empty() ? "" : o.errors[0].c_str());
        QCOMPARE(o.finished, 1);
        QList<int> seen;
        // Turns the optional values into plain ones for the comparison. A missing value would
        // become -1, which is in none of the expected lists.
        for (const auto& p : o.progress)
            seen.append(p.value_or(-1));
        QCOMPARE(seen, progress);

        QCOMPARE(stub_->request_count(), std::size_t(1));
        const auto req = stub_->last_request();
        QCOMPARE(req.method, std::string("POST"));
        QCOMPARE(req.header("Transfer-Encoding"), std::string("chunked"));
        // Chunked coding and a length header exclude each other in HTTP/1.1, so the absence of the
        // length is checked as well as the presence of the coding.
        QVERIFY(!req.has_header("Content-Length"));
        QCOMPARE(req.header("Content-Type"), std::string("application/octet-stream"));
        QCOMPARE(req.header("X-File-Token"), std::string("tok-1"));
        // The stub records the body with the chunk framing removed, so it must equal the file byte
        // for byte.
        QVERIFY(req.body == pattern(size).toStdString());
    }

    void upload_error_status_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("413") << 413;
    }
    // An error status goes to the error callback once, is not thrown and does not count as
    // finished. The message names the status and quotes the relay's text.
    void upload_error_status() {
        QFETCH(int, status);
        const QString path = QDir(home_->path()).filePath("send.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(1000));
        f.close();
        stub_->reply("POST", "/upload/f1", status, "no room for it", "text/plain");
        const Outcome o = upload(path, options());
        QVERIFY(!o.thrown);
        QCOMPARE(o.finished, 0);
        QCOMPARE(o.errors.size(), std::size_t(1));
        QVERIFY2(QString::fromStdString(o.errors[0]).contains(QStringLiteral("HTTP %1").arg(status)),
                 o.errors[0].c_str());
        QVERIFY(QString::fromStdString(o.errors[0]).contains("no room for it"));
        // The message may be shown to a user or logged, so the file token must not be part of it.
        QVERIFY(!QString::fromStdString(o.errors[0]).contains("tok-1"));
    }

    // A refusal's text stands in a box as it is: the relay's own words in place of its JSON.
    void refusal_text_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");
        // A text under "error" or "detail" is lifted out of the JSON and followed by the bare
        // status number in brackets.
        QTest::newRow("error") << 429 << "{\"error\": \"over the account's 10 bytes\"}"
                               << "application/json"
                               << "The relay refused the upload: over the account's 10 bytes "
                                  "(HTTP 429)";
        QTest::newRow("detail") << 403 << R"({"detail": "wrong token"})"
                                << "application/json"
                                << "The relay refused the upload: wrong token (HTTP 403)";
        // Valid JSON without either of the two known fields: the status with its reason phrase
        // takes the place of the words, and the raw body follows in brackets. A plain text body is
        // treated the same way.
        QTest::newRow("no words") << 400 << R"({"code": 7})"
                                  << "application/json"
                                  << "The relay refused the upload: HTTP 400 Bad Request "
                                     "({\"code\": 7})";
        QTest::newRow("plain") << 500 << "disk full"
                               << "text/plain"
                               << "The relay refused the upload: HTTP 500 Internal Server Error "
                                  "(disk full)";
    }
    void refusal_text() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, type);
        QFETCH(QString, text);
        const QString path = QDir(home_->path()).filePath("send.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(100));
        f.close();
        stub_->reply("POST", "/upload/f1", status, body.toStdString(), type.toStdString());
        const Outcome o = upload(path, options());
        QCOMPARE(o.errors.size(), std::size_t(1));
        // Compares the whole text, not just parts of it as upload_error_status() does, so a change
        // in the wording or punctuation of the message has to be made in the rows too.
        QCOMPARE(QString::fromStdString(o.errors[0]), text);
    }

    // A file that cannot be opened is the caller's to report, and nothing is requested.
    void upload_of_a_missing_file_throws_before_any_request() {
        const Outcome o = upload(QDir(home_->path()).filePath("gone.bin"), options());
        QVERIFY(o.thrown);
        QVERIFY2(QString::fromStdString(*o.thrown).contains("gone.bin"), o.thrown->c_str());
        QCOMPARE(o.finished, 0);
        QVERIFY(o.errors.empty());
        QCOMPARE(stub_->request_count(), std::size_t(0));
    }

    // An exception from the caller's own progress callback must not escape http_upload: it stops
    // the upload and its text arrives unchanged at the error callback. There is no try here on
    // purpose of the check, so an escaping exception fails the test.
    void upload_callback_failure_goes_to_error() {
        const QString path = QDir(home_->path()).filePath("send.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 200000 bytes make four pieces, so the callback throws at the first one while most of the
        // file is still to be sent. Even with a route that answers 200 the upload must not finish.
        f.write(pattern(200000));
        f.close();
        stub_->reply("POST", "/upload/f1", 200, "{}");
        Outcome o;
        http_upload(url("/upload/f1"), QFile::encodeName(path).toStdString(), "t",
                    [](int) { throw TransferError("progress refused"); }, [&] { ++o.finished; },
                    [&](const std::string& e) { o.errors.push_back(e); }, options());
        QCOMPARE(o.finished, 0);
        QCOMPARE(o.errors, std::vector<std::string>{"progress refused"});
    }

    // With a length the share rises to 100; without one every piece reports no value.
    void download_forms_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("chunked");
        QTest::newRow("empty, length 0") << 0 << false;
        QTest::newRow("empty, no length") << 0 << true;
        QTest::newRow("one byte") << 1 << false;
        // 393233 bytes are three full pieces of 128 KiB and 17 bytes more, so the lower bound at
        // the end of the test comes to 4 calls. For sizes 0 and 1 it comes to 0 and 1.
        QTest::newRow("several pieces with length") << 3 * 131072 + 17 << false;
        QTest::newRow("several pieces chunked") << 3 * 131072 + 17 << true;
    }
    void download_forms() {
        QFETCH(int, size);
        QFETCH(bool, chunked);
        const QByteArray bytes = pattern(size);
        // The route refers to locals of this function and stays registered until init() clears it,
        // so nothing may request it after this function has returned.
        stub_->on("GET", "/download/f1", [&](const httplib::Request&, httplib::Response& res) {
            if (!chunked) {
                // Sends the body with a Content-Length, which gives the client the total it needs
                // for a percentage.
                res.set_content(bytes.toStdString(), "application/octet-stream");
                return;
            }
            res.set_chunked_content_provider("application/octet-stream",
                                             [&](size_t offset, httplib::DataSink& sink) {
                                                 if (offset < std::size_t(bytes.size())) {
                                                     // Chunks of 50000 bytes do not line up with the
                                                     // client's 128 KiB pieces, and the last one is cut
                                                     // to what is left so that the read stays within the
                                                     // array.
                                                     const size_t n = std::min<size_t>(
                                                         50000, bytes.size() - offset);
                                                     sink.write(bytes.constData() + offset, n);
                                                 } else {
                                                     sink.done();
                                                 }
                                                 return true;
                                             });
        });
        const Outcome o = download("note.bin", options());
        QVERIFY2(!o.thrown && o.errors.empty(),
                 o.thrown ? o.thrown->c_str() : o.errors.empty() ? "" : o.errors[0].c_str());
        QCOMPARE(o.finished, 1);
        QCOMPARE(QString::fromStdString(o.saved_path), QDir(received()).filePath("note.bin"));
        QCOMPARE(read_all(QString::fromStdString(o.saved_path)), bytes);
        QCOMPARE(stub_->last_request().header("X-File-Token"), std::string("tok-2"));
        // An announced length of 0 gives no share to compute, so it is treated like an unknown
        // length. The loop also accepts that there was no call at all.
        if (chunked || size == 0) {
            for (const auto& p : o.progress)
                QVERIFY(!p.has_value());
        } else {
            QVERIFY(!o.progress.empty());
            // Starts below 0 so that a first report of 0 percent is accepted. Equal neighbours are
            // allowed, a drop is not.
            int last = -1;
            for (const auto& p : o.progress) {
                QVERIFY(p.has_value());
                QVERIFY(*p >= last);
                last = *p;
            }
            QCOMPARE(last, 100);
        }
        // Pieces of at most 128 KiB: at least one call per started 128 KiB.
        QVERIFY(o.progress.size() >= std::size_t((size + 131071) / 131072));
    }

    // A refusal writes nothing: not even the received folder appears.
    void refused_download_creates_nothing() {
        // The 403 carries a JSON body, and that must not be taken for the content of the file.
        stub_->reply("GET", "/download/f1", 403, R"({"detail": "wrong token"})");
        const Outcome o = download("note.bin", options());
        // Refused downloads throw, whereas refused uploads report through the error callback. The
        // two directions differ here, and callers have to handle both ways.
        QVERIFY(o.thrown);
        QVERIFY2(QString::fromStdString(*o.thrown).contains("HTTP 403"), o.thrown->c_str());
        QVERIFY(QString::fromStdString(*o.thrown).contains("wrong token"));
        QCOMPARE(o.finished, 0);
        QVERIFY(!QFileInfo::exists(received()));
    }

    // A body cut after 5 of 10 announced bytes never finishes; the 5 bytes stay.
    void cut_body_is_a_failure() {
        stub_->on("GET", "/download/f1", [](const httplib::Request&, httplib::Response& res) {
            // Ten bytes are announced, five are written, and returning false makes the server drop
            // the connection. This differs from the short body below, which ends in an orderly
            // way.
            res.set_content_provider(10, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write("abcde", 5);
                                         return false;
                                     });
        });
        const Outcome o = download("cut.bin", options());
        QCOMPARE(o.finished, 0);
        // Either way of reporting is accepted here; what counts is that the failure is told and
        // that the file is not reported as finished.
        QVERIFY(o.thrown || !o.errors.empty());
        QCOMPARE(read_all(QDir(received()).filePath("cut.bin")), QByteArray("abcde"));
    }

    // The client took the body as complete, yet it is shorter than the announced length.
    void short_body_reports_incomplete() {
        five_bytes_announced_as("10");
        const Outcome o = download("short.bin", options());
        QVERIFY2(!o.thrown, o.thrown ? o.thrown->c_str() : "");
        QCOMPARE(o.finished, 0);
        // The text gives the received and the announced number of bytes. The check has to come
        // from the transfer code, as the HTTP layer saw nothing wrong with the body.
        QCOMPARE(o.errors, std::vector<std::string>{"Incomplete: 5/10"});
        QCOMPARE(read_all(QDir(received()).filePath("short.bin")), QByteArray("abcde"));
    }

    // A length header that is no number is thrown as a failure, not taken as an unknown length,
    // even though the five bytes themselves arrive whole.
    void malformed_length_is_a_failure() {
        five_bytes_announced_as("ten");
        const Outcome o = download("bad.bin", options());
        QCOMPARE(o.finished, 0);
        QVERIFY(o.thrown);
    }

    // Only the last component counts; a name that is no file name is refused before any request.
    void names_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("saved"); // empty: refused
        QTest::newRow("plain") << QByteArray("a.txt") << "a.txt";
        QTest::newRow("slash path") << QByteArray("../../etc/passwd") << "passwd";
        // Backslashes separate folders on every platform here, not just on Windows. A sender on
        // Windows may give such a name to a receiver elsewhere.
        QTest::newRow("backslash path") << QByteArray("C:\\Users\\x\\doc.pdf") << "doc.pdf";
        QTest::newRow("mixed, backslash last") << QByteArray("a/b\\c") << "c";
        // A leading dot is no reason for refusal; only the names that are exactly one or two dots
        // are.
        QTest::newRow("dot-first") << QByteArray(".bashrc") << ".bashrc";
        QTest::newRow("empty") << QByteArray("") << "";
        QTest::newRow("dot") << QByteArray(".") << "";
        QTest::newRow("dot-dot") << QByteArray("..") << "";
        // Nothing follows the last slash, so the last component is empty. It is refused rather
        // than replaced by "dir".
        QTest::newRow("ends in a slash") << QByteArray("dir/") << "";
        QTest::newRow("ends in dot-dot") << QByteArray("x\\..") << "";
        // The explicit length takes the array past the NUL. Without it the constructor would stop
        // there, and the row would test the acceptable name "ev".
        QTest::newRow("NUL inside") << QByteArray("dir/ev\0il.txt", 11) << "";
    }
    void names() {
        QFETCH(QByteArray, name);
        QFETCH(QString, saved);
        // The route would serve the file for the refused names as well, so a refusal can only come
        // from the client.
        stub_->reply("GET", "/download/f1", 200, "data", "application/octet-stream");
        const Outcome o = download(name.toStdString(), options());
        if (saved.isEmpty()) {
            QVERIFY(o.thrown);
            QVERIFY2(QString::fromStdString(*o.thrown).startsWith("Refused file name"),
                     o.thrown->c_str());
            QCOMPARE(stub_->request_count(), std::size_t(0));
            QVERIFY(!QFileInfo::exists(received()));
        } else {
            QCOMPARE(o.finished, 1);
            QCOMPARE(QString::fromStdString(o.saved_path), QDir(received()).filePath(saved));
            // Hidden files are listed too: ".bashrc" would not appear otherwise, and neither would
            // a working file left beside the saved one.
            QCOMPARE(QDir(received()).entryList(QDir::Files | QDir::Hidden), QStringList{saved});
        }
    }

    void name_too_long_fails_clearly() {
        stub_->reply("GET", "/download/f1", 200, "data", "application/octet-stream");
        // 304 bytes, above the 255 that common file systems allow for one component. The name
        // passes the check for refused names, so the error comes from creating the file and must
        // carry the system's reason.
        const Outcome o = download(std::string(300, 'n') + ".txt", options());
        QVERIFY(o.thrown);
        QVERIFY2(QString::fromStdString(*o.thrown).contains("File name too long"), o.thrown->c_str());
        QCOMPARE(o.finished, 0);
    }

    // A file of the name that is still waiting to be moved on is never overwritten by the next
    // download of that name; once it has been moved, the name is free again.
    void same_name_gets_a_place_of_its_own() {
        stub_->reply("GET", "/download/f1", 200, "first", "application/octet-stream");
        const Outcome a = download("same.txt", options());
        QCOMPARE(a.finished, 1);
        stub_->reply("GET", "/download/f1", 200, "second", "application/octet-stream");
        // Both names come down to "same.txt", so the clash has to be found after the folders are
        // stripped, not by comparing the names as given.
        const Outcome b = download("dir/same.txt", options());
        QCOMPARE(b.finished, 1);
        QVERIFY(a.saved_path != b.saved_path);
        // The file keeps its name and the path differs, so the second one must lie in a folder of
        // its own below the received folder. Adding a number to the name would fail here.
        QVERIFY(QString::fromStdString(b.saved_path).endsWith("/same.txt"));
        QVERIFY(QString::fromStdString(b.saved_path).startsWith(received() + "/"));
        // Read after both downloads are over, to show that the second one did not touch the first
        // file.
        QCOMPARE(read_all(QString::fromStdString(a.saved_path)), QByteArray("first"));
        QCOMPARE(read_all(QString::fromStdString(b.saved_path)), QByteArray("second"));

        QVERIFY(QFile::rename(QString::fromStdString(a.saved_path), QDir(home_->path()).filePath("moved")));
        stub_->reply("GET", "/download/f1", 200, "third", "application/octet-stream");
        const Outcome c = download("same.txt", options());
        // With the first file gone, the third download gets exactly the path the first one had,
        // although the second file still exists.
        QCOMPARE(c.saved_path, a.saved_path);
        QCOMPARE(read_all(QString::fromStdString(c.saved_path)), QByteArray("third"));
    }

    // A leftover of an earlier failed download is simply replaced.
    void leftover_is_replaced() {
        QVERIFY(QDir().mkpath(received()));
        QFile old(QDir(received()).filePath("left.txt"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        // This file is written by hand and not by a finished download, so its mere presence does
        // not reserve the name, unlike in the case above. Being longer than "new", it would leave
        // a tail behind if it were overwritten without being truncated.
        old.write("old, and longer than the new content");
        old.close();
        stub_->reply("GET", "/download/f1", 200, "new", "application/octet-stream");
        const Outcome o = download("left.txt", options());
        QCOMPARE(QString::fromStdString(o.saved_path), old.fileName());
        QCOMPARE(read_all(old.fileName()), QByteArray("new"));
    }

    // The stall watch: no byte for the limit ends the download, without waiting for the relay.
    void stalled_download_times_out() {
        StubHttpsServer* stub = stub_.get();
        stub_->on("GET", "/download/f1", [stub](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(10, "application/octet-stream",
                                     [stub](size_t offset, size_t, httplib::DataSink& sink) {
                                         // Five bytes go out at once, so the limit is tested on a
                                         // gap in the middle of a body, not on a relay that never
                                         // answers.
                                         if (offset == 0) {
                                             sink.write("abcde", 5);
                                             return true;
                                         }
                                         stub->pause(std::chrono::seconds(30));
                                         return false;
                                     });
        });
        const Outcome o = download("slow.bin", options(std::chrono::milliseconds(500)));
        QVERIFY(o.thrown);
        // The text shows that the watch ended the transfer. If the client waited out the pause, it
        // would meet a dropped connection and fail with another message.
        QVERIFY2(QString::fromStdString(*o.thrown).contains("no data for 500 ms"), o.thrown->c_str());
    }

    // A download cut short goes on with a range from what it holds; the relay's answer to the
    // range may be a 206 of the rest or a 200 of the whole file. The relay's digest of the file
    // is checked against the whole: a mismatch keeps nothing.
    void resumed_download_data() {
        QTest::addColumn<QString>("answer");  // to the range: "206" or "200"
        QTest::addColumn<QString>("digest");  // "right", "wrong", "none"
        QTest::addColumn<bool>("lands");
        // The digest rows send the same header on both answers, so the client sees no change
        // between the first answer and the second.
        QTest::newRow("range answered") << "206" << "right" << true;
        QTest::newRow("range ignored") << "200" << "right" << true;
        QTest::newRow("no digest") << "206" << "none" << true;
        QTest::newRow("wrong digest") << "206" << "wrong" << false;
    }
    void resumed_download() {
        QFETCH(QString, answer);
        QFETCH(QString, digest);
        QFETCH(bool, lands);
        const QByteArray bytes = pattern(600000);
        const qint64 cut_at = 250000;
        // The digest covers the complete 600000 bytes, also when the second answer carries just
        // the last 350000. The client thus has to include the part it already holds.
        QByteArray sum = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toBase64();
        if (digest == "wrong")
            sum = QCryptographicHash::hash("other bytes", QCryptographicHash::Sha256).toBase64();
        // Tells the first request from the resumed one. It is atomic because the handler runs on
        // the server's threads and not on the test's.
        std::atomic<int> calls{0};
        stub_->on("GET", "/download/f1", [&](const httplib::Request&, httplib::Response& res) {
            // The format of the Repr-Digest header: the name of the algorithm, then the base64
            // value between colons.
            if (digest != "none")
                res.set_header("Repr-Digest", "sha-256=:" + sum.toStdString() + ":");
            if (calls++ == 0) {
                // The connection ends after cut_at of the announced bytes.
                res.set_content_provider(bytes.size(), "application/octet-stream",
                                         [&](size_t offset, size_t, httplib::DataSink& sink) {
                                             // The first call starts at offset 0 and writes 250000
                                             // bytes; the second starts at 250000 and returns
                                             // false, which ends the connection short of the
                                             // announced 600000.
                                             if (offset >= size_t(cut_at))
                                                 return false;
                                             sink.write(bytes.constData(), size_t(cut_at));
                                             return true;
                                         });
                return;
            }
            if (answer == "206") {
                // The stub's server answers the range itself: 206 with its Content-Range.
                res.set_content(bytes.toStdString(), "application/octet-stream");
                return;
            }
            // The whole file again. (The stub's server turns a 200 to a range request into a
            // 206 of its own; any other 2xx than 206 is the whole file as well, for the client.)
            res.status = 203;
            res.set_chunked_content_provider("application/octet-stream",
                                             [&](size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0)
                                                     sink.write(bytes.constData(), size_t(bytes.size()));
                                                 else
                                                     sink.done();
                                                 return true;
                                             });
        });
        RelayOptions opts = options();
        // Each entry permits one more attempt after that wait. Three are allowed and one is
        // needed, so exactly two requests also show that a digest mismatch is not tried again.
        opts.resume_waits = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                             std::chrono::milliseconds(10)};
        const Outcome o = download("resumed.bin", opts);
        const auto reqs = stub_->requests();
        QCOMPARE(reqs.size(), std::size_t(2));
        QVERIFY(!reqs[0].has_header("Range"));
        // Byte positions count from 0, so holding 250000 bytes means that byte 250000 is the first
        // one missing.
        QCOMPARE(reqs[1].header("Range"), "bytes=" + std::to_string(cut_at) + "-");
        QCOMPARE(reqs[1].header("X-File-Token"), std::string("tok-2"));
        int last = -1;
        for (const auto& p : o.progress) {
            if (!p)
                continue; // the whole file again, without a length
            QVERIFY(*p >= last); // the share never goes back
            last = *p;
        }
        if (!lands) {
            QVERIFY(o.thrown);
            QVERIFY2(QString::fromStdString(*o.thrown).contains("digest"), o.thrown->c_str());
            QCOMPARE(o.finished, 0);
            // Neither the file nor a hidden working file may remain after a mismatch, unlike after
            // a plain cut, where the bytes received are kept.
            QCOMPARE(QDir(received()).entryList(QDir::Files | QDir::Hidden), QStringList{});
            return;
        }
        QVERIFY2(!o.thrown && o.errors.empty(), o.thrown ? o.thrown->c_str() : o.errors.empty() ? "" : o.errors[0].c_str());
        QCOMPARE(o.finished, 1);
        QVERIFY(read_all(QString::fromStdString(o.saved_path)) == bytes);
        // With a 206 the total stays known and the share climbs to 100. The restarted answer has
        // no length, so its reports have no value and the last number stays at 41, which is 250000
        // * 100 / 600000 rounded down.
        QCOMPARE(last, answer == "206" ? 100 : 41); // 250000 of 600000 before the restart
    }

    // A sealed download cut inside a piece asks for the stream from the start of that piece,
    // with the file cut back to the pieces before it; a relay that answers with the whole
    // stream again starts the opening again. Either way the file is the plain bytes, in a
    // folder of its own.
    void resumed_sealed_download_data() {
        QTest::addColumn<QString>("answer"); // to the range: "206" or "200"
        QTest::newRow("range answered") << "206";
        QTest::newRow("range ignored") << "200";
    }
    void resumed_sealed_download() {
        QFETCH(QString, answer);
        const SecretKey key = *SecretKey::from_stored_form(std::string(64, '9'));
        const QByteArray plain = pattern(600000);
        StreamSealer sealer(key);
        // The sealed stream is longer than the plain bytes: a header at the front and an overhead
        // on each piece. Offsets in the stream are therefore not offsets in the file.
        std::string stream = sealer.push(plain.toStdString());
        stream += sealer.finish();
        // The cut position and the factor 3 in the expected range belong together. If the piece
        // size changes, both must be adjusted so that three whole pieces lie before the cut.
        const std::size_t cut_at = 250000; // inside the fourth piece
        std::atomic<int> calls{0};
        stub_->on("GET", "/download/f1", [&](const httplib::Request&, httplib::Response& res) {
            if (calls++ == 0) {
                res.set_content_provider(stream.size(), "application/octet-stream",
                                         [&](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset >= cut_at)
                                                 return false;
                                             sink.write(stream.data(), cut_at);
                                             return true;
                                         });
                return;
            }
            if (answer == "206") {
                // The whole stream is set here, and the server cuts out the part that the range
                // asks for.
                res.set_content(stream, "application/octet-stream");
                return;
            }
            res.status = 203; // the whole stream (see resumed_download)
            res.set_chunked_content_provider("application/octet-stream",
                                             [&](size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0)
                                                     sink.write(stream.data(), stream.size());
                                                 else
                                                     sink.done();
                                                 return true;
                                             });
        });
        RelayOptions opts = options();
        // A single wait allows two attempts, just enough for the cut and the resumed request.
        opts.resume_waits = {std::chrono::milliseconds(10)};
        // The caller names the folder for a sealed download, while http_download picks the place
        // itself. The name is encoded as the file system expects it, since the function takes a
        // byte string.
        const std::string folder = QFile::encodeName(received() + "/.opened-f1").toStdString();
        Outcome o;
        sealed_download(
            url("/download/f1"), "plain.bin", "tok-2", folder,
            [&](std::optional<int> p) { o.progress.push_back(p); },
            [&](const std::string& saved) {
                ++o.finished;
                o.saved_path = saved;
            },
            [&](const std::string& e) { o.errors.push_back(e); }, opts, key);
        const auto reqs = stub_->requests();
        QCOMPARE(reqs.size(), std::size_t(2));
        // The size of one piece as it travels. A piece can be opened only when it is complete, so
        // resuming at the cut itself would be of no use, and the received part of the fourth piece
        // is fetched again.
        const std::size_t piece = STREAM_PIECE_SIZE + STREAM_PIECE_OVERHEAD;
        QCOMPARE(reqs[1].header("Range"),
                 "bytes=" + std::to_string(STREAM_HEADER_SIZE + 3 * piece) + "-");
        QVERIFY2(o.errors.empty(), o.errors.empty() ? "" : o.errors[0].c_str());
        QCOMPARE(o.finished, 1);
        QCOMPARE(QString::fromStdString(o.saved_path), received() + "/.opened-f1/plain.bin");
        // Comparing with the plain bytes covers both rows: pieces kept from before a full restart
        // would appear twice, and a wrong start of the range would leave a gap.
        QVERIFY(read_all(QString::fromStdString(o.saved_path)) == plain);
    }

    // An upload cut short, to a relay that cannot tell what it kept (no HEAD, or none with
    // "Upload-Offset"): it fails with the cut, as it did before there was resumption.
    void cut_upload_to_a_relay_without_resumption_fails() {
        const QString path = QDir(home_->path()).filePath("send.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 4 MiB against a cut after 1 MiB, so the connection breaks well inside the body and not
        // near its end.
        f.write(pattern(4 << 20));
        f.close();
        // Only POST gets a route, so the question about the kept bytes finds no useful answer.
        stub_->reply("POST", "/upload/f1", 200, "{}");
        test::CuttingProxy proxy(stub_->port());
        QVERIFY(proxy.ok());
        proxy.cut(test::CuttingProxy::Direction::Upload, 1 << 20, 1);
        RelayOptions opts = options();
        opts.resume_waits = {std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
        Outcome o;
        // Goes to the proxy's port, which passes the connection on to the stub. The helper
        // upload() cannot be used, as it has the stub's own address built in.
        http_upload("https://127.0.0.1:" + std::to_string(proxy.port()) + "/upload/f1",
                    QFile::encodeName(path).toStdString(), "tok-1",
                    [&](int p) { o.progress.push_back(p); }, [&] { ++o.finished; },
                    [&](const std::string& e) { o.errors.push_back(e); }, opts);
        QCOMPARE(o.finished, 0);
        QCOMPARE(o.errors.size(), std::size_t(1));
        QCOMPARE(proxy.cuts(), 1);
        // It asked once what the relay kept, and sent nothing more.
        const auto reqs = stub_->requests();
        // Two waits are allowed, yet a single HEAD is sent: an answer without an offset settles
        // the matter. The requests are counted by method, so the case does not depend on whether
        // the cut POST was recorded.
        QCOMPARE(std::count_if(reqs.begin(), reqs.end(),
                               [](const test::RecordedRequest& r) { return r.method == "HEAD"; }),
                 1);
        QVERIFY(std::none_of(reqs.begin(), reqs.end(),
                             [](const test::RecordedRequest& r) { return r.method == "PATCH"; }));
    }

    // A relay without a digest and without ranges is served as before; a failure that is no
    // cut (an error status) is not tried again.
    void refusal_is_not_tried_again() {
        stub_->reply("GET", "/download/f1", 403, R"({"error": "wrong token"})");
        RelayOptions opts = options();
        // A wait is provided, so a second attempt would be possible. The single request therefore
        // shows that the client chose not to make one.
        opts.resume_waits = {std::chrono::milliseconds(10)};
        const Outcome o = download("refused.bin", opts);
        QVERIFY(o.thrown);
        QCOMPARE(stub_->request_count(), std::size_t(1));
    }

    // Redirects: followed from https to https at most MAX_REDIRECTS times; the token and the
    // login go only to the relay's own origin. Anything else, and a final answer that is not
    // 2xx, fails with nothing saved.
    void download_redirects_data() {
        QTest::addColumn<QString>("chain"); // each hop: "same", "other", "http", "none" (no Location), "304"
        QTest::addColumn<bool>("lands");
        QTest::newRow("one hop") << "same" << true;
        // Together with the next row this fixes the limit: five redirects are followed, the sixth
        // is an error. Both rows must change if MAX_REDIRECTS does.
        QTest::newRow("five hops") << "same same same same same" << true;
        QTest::newRow("six hops") << "same same same same same same" << false;
        QTest::newRow("to another host") << "other" << true;
        QTest::newRow("back from another host") << "other same" << true;
        QTest::newRow("to plain http") << "http" << false;
        QTest::newRow("without a Location") << "none" << false;
        QTest::newRow("not modified") << "304" << false;
    }
    void download_redirects() {
        QFETCH(QString, chain);
        QFETCH(bool, lands);
        // A second server built from the same pki_. It keeps its own list of requests, which shows
        // what was sent to a foreign origin.
        StubHttpsServer other(pki_);
        QVERIFY(other.ok());
        const QStringList hops = chain.split(' ');
        // Hop i answers at /hop<i> of the server the previous hop named; the last one serves the file.
        auto server_of = [&](int i) -> StubHttpsServer* {
            return i > 0 && hops[i - 1] == "other" ? &other : stub_.get();
        };
        // Runs one step past the last hop, because n hops need n redirecting routes and one that
        // serves the file.
        for (int i = 0; i <= hops.size(); ++i) {
            const std::string path = i == 0 ? "/download/f1" : "/hop" + std::to_string(i);
            if (i == hops.size()) {
                // The file is registered for the failing chains too, so these fail because the
                // client stops and not because the end is missing.
                server_of(i)->reply("GET", path, 200, "moved body", "application/octet-stream");
                break;
            }
            const QString kind = hops[i];
            const std::string next_path = "/hop" + std::to_string(i + 1);
            std::string location;
            if (kind == "same")
                location = stub_->base_url() + next_path;
            else if (kind == "other")
                location = other.base_url() + next_path;
            else if (kind == "http")
                location = "http://127.0.0.1:" + std::to_string(stub_->port()) + next_path;
            const int status = kind == "304" ? 304 : 302;
            httplib::Headers headers;
            // For "none" and "304" the address stays empty and the header is left out altogether,
            // which is not the same as sending an empty one.
            if (!location.empty())
                headers.emplace("Location", location);
            server_of(i)->reply("GET", path, status, "<html>moved</html>", "text/html", headers);
        }
        RelayOptions opts = options();
        // A login is set so that the requests carry an Authorization header; without it the checks
        // on the other server would prove nothing about the login.
        opts.login = RelayLogin{"user-1", "secret-1"};
        const Outcome o = download("moved.bin", opts);
        if (!lands) {
            QCOMPARE(o.finished, 0);
            QVERIFY(o.thrown || !o.errors.empty());
            // The redirect answers have an HTML body, and this must not be saved under the name of
            // the file.
            QVERIFY(!QFileInfo::exists(QDir(received()).filePath("moved.bin")));
            return;
        }
        QVERIFY2(!o.thrown && o.errors.empty(), o.thrown ? o.thrown->c_str() : o.errors.empty() ? "" : o.errors[0].c_str());
        QCOMPARE(o.finished, 1);
        QCOMPARE(read_all(QString::fromStdString(o.saved_path)), QByteArray("moved body"));
        const auto at_relay = stub_->requests();
        // Holds for each chain: the first request goes to the relay itself and carries the token,
        // wherever the redirects lead afterwards.
        QCOMPARE(at_relay.front().header("X-File-Token"), std::string("tok-2"));
        for (const auto& r : at_relay) {
            // Chains through the other server are left out here because later requests to the
            // relay no longer have to carry the token. They are covered by the checks below.
            if (!chain.contains("other")) {
                QCOMPARE(r.header("X-File-Token"), std::string("tok-2"));
                QVERIFY(r.has_header("Authorization"));
            }
        }
        for (const auto& r : other.requests()) {
            QVERIFY(!r.has_header("X-File-Token"));
            QVERIFY(!r.has_header("Authorization"));
        }
        // Once the chain has left the relay, the token is not sent again even back there.
        if (chain == "other same")
            QCOMPARE(stub_->requests().back().header("X-File-Token"), std::string());
    }

    // An upload cannot resend its streamed body: a redirect fails with its status.
    void upload_meeting_a_redirect_fails() {
        const QString path = QDir(home_->path()).filePath("send.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pattern(1000));
        f.close();
        // A 307 asks for the same method and body at the new address, which makes it the strictest
        // test of not following. The single recorded request shows that /upload/f2 was not tried.
        stub_->reply("POST", "/upload/f1", 307, "elsewhere", "text/plain",
                     {{"Location", stub_->base_url() + "/upload/f2"}});
        const Outcome o = upload(path, options());
        QCOMPARE(o.finished, 0);
        QCOMPARE(o.errors.size(), std::size_t(1));
        QVERIFY2(QString::fromStdString(o.errors[0]).contains("HTTP 307"), o.errors[0].c_str());
        QCOMPARE(stub_->request_count(), std::size_t(1));
    }

    // A token that is no header text never reaches the relay, in either direction.
    void unsendable_token_is_refused_data() {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<bool>("sendable");
        QTest::newRow("hex") << QByteArray("0123abcdef") << true;
        QTest::newRow("printable") << QByteArray("A-z_0.9~!") << true;
        // A line break would end the header, and the rest of the token would be read as a header
        // of its own.
        QTest::newRow("CRLF header") << QByteArray("abc\r\nX-Injected: yes") << false;
        QTest::newRow("LF") << QByteArray("abc\nx") << false;
        // Spaces, control characters and bytes above 0x7e are refused, while the sendable rows
        // consist of visible ASCII characters.
        QTest::newRow("space") << QByteArray("a b") << false;
        QTest::newRow("tab") << QByteArray("a\tb") << false;
        QTest::newRow("DEL") << QByteArray("a\x7f") << false;
        QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9") << false;
    }
    void unsendable_token_is_refused() {
        QFETCH(QByteArray, token);
        QFETCH(bool, sendable);
        QCOMPARE(token_is_sendable(token.toStdString()), sendable);
        // The sendable rows end with the check of the predicate; the transfers below are only for
        // tokens that must be refused.
        if (sendable)
            return;
        const QString path = QDir(home_->path()).filePath("send.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file exists and can be read, so the exception from the upload cannot be the one for
        // a missing file.
        f.write("x");
        f.close();
        bool up_thrown = false, down_thrown = false;
        try {
            http_upload(url("/upload/f1"), QFile::encodeName(path).toStdString(), token.toStdString(),
                        [](int) {}, [] {}, [](const std::string&) {}, options());
        } catch (const TransferError&) {
            up_thrown = true;
        }
        try {
            http_download(url("/download/f1"), "x", token.toStdString(), [](std::optional<int>) {},
                          [](const std::string&) {}, [](const std::string&) {}, options());
        } catch (const TransferError&) {
            down_thrown = true;
        }
        QVERIFY(up_thrown);
        QVERIFY(down_thrown);
        // Checked after both calls: the refusal has to happen before anything is sent, not by the
        // server's answer.
        QCOMPARE(stub_->request_count(), std::size_t(0));
    }

    void unreachable_relay_fails() {
        // The address uses a free port, so the connection attempt meets no server.
        const std::string dead = "https://127.0.0.1:" + std::to_string(test::free_port());
        Outcome o;
        try {
            // The error callback is left empty, as the failure is expected as an exception: only a
            // thrown error satisfies the check below.
            http_download(dead + "/download/f1", "x", "t", [](std::optional<int>) {},
                          [&](const std::string&) { ++o.finished; }, [](const std::string&) {},
                          options());
        } catch (const std::exception& e) {
            o.thrown = e.what();
        }
        QVERIFY(o.thrown);
        QCOMPARE(o.finished, 0);
        // The received folder is not created before there is an answer worth saving, the same rule
        // as for a refused download.
        QVERIFY(!QFileInfo::exists(received()));
    }
};

// Provides main() with an event loop application but no GUI, so the tests run without a display.
// The .moc file has to be included after the class because a class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestHttpTransfer)
#include "test_http_transfer.moc"
