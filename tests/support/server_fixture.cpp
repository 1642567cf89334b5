/*
 * Runs a server process for a test, talks to it over HTTPS with libcurl and reads the codes it
 * mails from files in its outbox. launch() settles ports, database and secrets folder once and
 * keeps them, so a restart meets the same state; wait_ready() then polls the log file for the
 * readiness line. Requests pass through request(), which records the secrets of both directions in
 * the ledger. The destructor stops the server, adds mailed codes and private keys to the ledger,
 * and searches the logs last.
 */
#include "support/server_fixture.h"

#include "support/postgres_database.h"
#include "support/test_env.h"

#include <curl/curl.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

namespace tandrel::test {

namespace {

// An absent or unreadable file reads as empty text, which callers take as no output yet, no
// matching mail or, through toLongLong(), a PID of 0.
QString read_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Write callback for libcurl, which may deliver a body in several pieces, hence the append.
// Returning anything but the full byte count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<QByteArray*>(user)->append(data, qsizetype(size * count));
    return size * count;
}

// The body of a mail file (after the blank line that ends the headers), when it is to `email`.
QString mail_body_to(const QString& text, const QString& email) {
    const qsizetype end = text.indexOf(QStringLiteral("\r\n\r\n"));
    if (end < 0)
        return {};
    const QString to = QStringLiteral("\r\nTo: <%1>\r\n").arg(email);
    // The cut at end + 2 keeps the line break of the last header, so a "To:" line that comes last
    // still matches the pattern with its closing CRLF.
    if (!text.left(end + 2).contains(to, Qt::CaseInsensitive))
        return {};
    return text.mid(end + 4);
}

} // namespace

QJsonObject HttpReply::json() const { return QJsonDocument::fromJson(body).object(); }

ServerFixture::ServerFixture() = default;

ServerFixture::~ServerFixture() {
    // The server must have exited before the scan, or lines it writes while shutting down would be
    // missed.
    stop();
    static const QRegularExpression mailed(QStringLiteral("code is (\\d{6})"));
    // Reads the codes from the mails themselves, so a code that no request ever sent back is
    // searched for too.
    for (const QFileInfo& mail :
         QDir(outbox_dir()).entryInfoList({QStringLiteral("*.eml")}, QDir::Files)) {
        auto codes = mailed.globalMatch(read_text(mail.filePath()));
        while (codes.hasNext())
            secrets_.add(QStringLiteral("mailed code"), codes.next().captured(1));
    }
    secrets_.add_private_keys_under(data_dir());
    fail_on_leaks(secrets_.scan_logs_under(dir_.path()));
}

QString ServerFixture::binary() { return QStringLiteral(TANDREL_SERVER_BINARY); }

QString ServerFixture::data_dir() const { return dir_.filePath(QStringLiteral("data")); }
QString ServerFixture::ca_file() const {
    return QDir(secrets_dir_.isEmpty() ? data_dir() : secrets_dir_).filePath(QStringLiteral("ca.pem"));
}
QString ServerFixture::outbox_dir() const {
    return QDir(data_dir()).filePath(QStringLiteral("outbox"));
}
QString ServerFixture::base_url() const {
    return QStringLiteral("https://localhost:%1").arg(https_port_);
}
QString ServerFixture::output() const { return read_text(dir_.filePath(QStringLiteral("server.log"))); }

bool ServerFixture::running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 ServerFixture::pid() const { return running() ? process_->processId() : 0; }

qint64 ServerFixture::broker_pid() const {
    return read_text(QDir(data_dir()).filePath(QStringLiteral("broker/mosquitto.pid")))
        .trimmed()
        .toLongLong();
}

bool ServerFixture::start(const QStringList& extra_args) {
    return launch(extra_args) && wait_ready();
}

// Call this from a thread that outlives the server: the death signal set below fires when the
// thread that started the child ends, not only when the whole test process does.
bool ServerFixture::launch(const QStringList& extra_args) {
    error_.clear();
    if (running()) {
        error_ = QStringLiteral("already running");
        return false;
    }
    if (!dir_.isValid() || !QFile::exists(binary())) {
        error_ = QStringLiteral("no temporary folder or no server binary at ") + binary();
        return false;
    }
    if (https_port_ == 0)
        https_port_ = free_port();
    // Nothing listens on https_port_ yet, so the same number could be handed out again; the two
    // must differ.
    if (broker_port_ == 0) {
        do
            broker_port_ = free_port();
        while (broker_port_ == https_port_);
    }
    // A test that names the database or the secrets folder itself keeps its own.
    const bool own_database = extra_args.contains(QStringLiteral("--database"));
    // Both options are looked for as separate arguments; a joined "--database=URL" would not be
    // noticed here.
    const bool own_secrets = extra_args.contains(QStringLiteral("--secrets-dir"));
    // Runs at most once with success: later launches find database_ set and reuse the database
    // with its contents.
    if (database_.isEmpty() && postgres_available() && !own_database) {
        database_ = new_postgres_database(&error_);
        if (database_.isEmpty())
            return false;
    }
    QStringList database_args;
    if (!database_.isEmpty()) {
        database_args = QStringList{QStringLiteral("--database"), database_};
        // A server on a database that replicas may share reads its keys from a secrets folder.
        if (secrets_dir_.isEmpty() && !own_secrets) {
            const QString dir = dir_.filePath(QStringLiteral("secrets"));
            QProcess make;
            make.setProcessChannelMode(QProcess::MergedChannels);
            make.start(QStringLiteral(TANDREL_MAKE_SECRETS), {dir});
            if (!make.waitForFinished(60000) || make.exitStatus() != QProcess::NormalExit ||
                make.exitCode() != 0) {
                error_ = QStringLiteral("make-server-secrets failed: ") +
                         QString::fromUtf8(make.readAll());
                return false;
            }
            // Set only after the tool succeeded, so a launch after a failure tries again, and one
            // after a success keeps the same CA and keys.
            secrets_dir_ = dir;
        }
        if (!own_secrets)
            database_args += {QStringLiteral("--secrets-dir"), secrets_dir_};
    }
    const QString log = dir_.filePath(QStringLiteral("server.log"));
    // The log is appended to across launches. Without this mark, wait_ready() would find the
    // readiness line of the previous run, which names the same port. It counts QString characters,
    // not bytes, to fit the mid() on output().
    output_seen_ = output().size();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // A file, not a pipe: nobody reads a pipe once the test runs, and a full pipe would stall
    // the server.
    process_->setStandardOutputFile(log, QIODevice::Append);
    // Should the test die without stopping it, the server gets SIGTERM and stops its broker.
    process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Every device of a test connects from 127.0.0.1, many in a second: the broker's front gets
    // limits no client address would need. A test of the front sets its own (later ones win).
    const QStringList loopback_front{QStringLiteral("--broker-connection-rate"),
                                     QStringLiteral("10000"),
                                     QStringLiteral("--broker-pending-per-address"),
                                     QStringLiteral("10000")};
    process_->start(binary(), QStringList{QStringLiteral("--data"), data_dir(),
                                          QStringLiteral("--listen"),
                                          QStringLiteral("127.0.0.1:%1").arg(https_port_),
                                          QStringLiteral("--broker-port"),
                                          QString::number(broker_port_)} +
                                  database_args + loopback_front + extra_args);
    // Success here means only that the program was executed; whether it serves requests is for
    // wait_ready() to find out.
    if (!process_->waitForStarted(10000)) {
        error_ = QStringLiteral("cannot start ") + binary() + QStringLiteral(": ") +
                 process_->errorString();
        return false;
    }
    return true;
}

bool ServerFixture::wait_ready() {
    if (!process_) {
        error_ = QStringLiteral("not launched");
        return false;
    }
    const QString ready = QStringLiteral("listening on https://127.0.0.1:%1").arg(https_port_);
    QDeadlineTimer deadline(60000);
    while (!output().mid(output_seen_).contains(ready)) {
        // Doubles as the pause between polls: it gives false after 100 ms while the server lives
        // and returns early when it exits, so a failed start need not use up the 60 s.
        if (process_->waitForFinished(100) || deadline.hasExpired()) {
            error_ = QStringLiteral("tandrel-server did not get ready:\n") + output().mid(output_seen_);
            // Leaves no half-started process behind; process_ is empty afterwards and launch() can
            // be called again.
            stop();
            return false;
        }
    }
    return true;
}

// False also when there was nothing to stop or the server had already exited, whatever its exit
// status was.
bool ServerFixture::stop() {
    if (!process_)
        return false;
    bool clean = false;
    if (process_->state() != QProcess::NotRunning) {
        ::kill(pid_t(process_->processId()), SIGTERM);
        if (!process_->waitForFinished(30000)) {
            process_->kill();
            process_->waitForFinished(5000);
        } else {
            // A server that SIGTERM kills outright, without handling it, ends as a CrashExit and
            // so does not count as clean.
            clean = process_->exitStatus() == QProcess::NormalExit && process_->exitCode() == 0;
        }
    }
    process_.reset();
    return clean;
}

int ServerFixture::mail_count() const {
    return int(QDir(outbox_dir()).entryList({QStringLiteral("*.eml")}, QDir::Files).size());
}

QString ServerFixture::latest_code(const QString& email) const {
    static const QRegularExpression code(QStringLiteral("code is (\\d{6})"));
    QString found;
    QDateTime newest;
    const QFileInfoList mails =
        QDir(outbox_dir()).entryInfoList({QStringLiteral("*.eml")}, QDir::Files);
    for (const QFileInfo& mail : mails) {
        // Mails to other addresses give an empty body here and cannot match.
        const auto match = code.match(mail_body_to(read_text(mail.filePath()), email));
        // The first match is taken because found is empty, as newest holds no valid time yet. With
        // equal file times, the mail later in the listing wins.
        if (match.hasMatch() && (found.isEmpty() || mail.lastModified() >= newest)) {
            found = match.captured(1);
            newest = mail.lastModified();
        }
    }
    return found;
}

// A null body makes a GET; any other, even an empty one, makes a POST.
HttpReply ServerFixture::request(const QString& path, const QByteArray* body) const {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) {
        reply.error = QStringLiteral("libcurl cannot start");
        return reply;
    }
    const QByteArray url = (base_url() + path).toUtf8();
    const QByteArray ca = (https_ca_.isEmpty() ? ca_file() : https_ca_).toLocal8Bit();
    curl_slist* headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());
    // Keeps libcurl from using signals for its timeouts, which would not go with requests from
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps the pointer and does not copy, so the caller's bytes must stay alive until
        // curl_easy_perform() returns. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
    }
    // Recorded before sending, so the secrets count even when the transfer fails. A body that is
    // not a JSON object records nothing.
    if (body)
        secrets_.add_json(QJsonDocument::fromJson(*body).object());
    const CURLcode rc = curl_easy_perform(curl);
    secrets_.add_json(QJsonDocument::fromJson(reply.body).object());
    // An HTTP error is still CURLE_OK: a 404 gives status 404 and an empty error. Only a failed
    // transfer leaves status at 0.
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        reply.status = int(status);
    } else {
        reply.error = QString::fromUtf8(curl_easy_strerror(rc));
    }
    // The handle uses the header list during the transfer, so it is freed only now; for a GET it
    // is null, which is allowed.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

HttpReply ServerFixture::post(const QString& path, const QByteArray& body) const {
    return request(path, &body);
}

HttpReply ServerFixture::get(const QString& path) const { return request(path, nullptr); }

QJsonObject ServerFixture::sign_up(const QString& email, const QString& password, QString* why) {
    const auto fail = [&](const QString& text) {
        if (why)
            *why = text;
        return QJsonObject();
    };
    const QJsonObject request{{QStringLiteral("first_name"), QStringLiteral("Test")},
                              {QStringLiteral("last_name"), QStringLiteral("User")},
                              {QStringLiteral("email"), email},
                              {QStringLiteral("password"), password}};
    const HttpReply asked = post(QStringLiteral("/sign_up_request"),
                                 QJsonDocument(request).toJson(QJsonDocument::Compact));
    if (asked.status != 200)
        return fail(QStringLiteral("sign_up_request: %1 %2 %3")
                        .arg(asked.status)
                        .arg(asked.error, QString::fromUtf8(asked.body)));
    const QString code = latest_code(email.trimmed().toLower());
    if (code.isEmpty())
        return fail(QStringLiteral("no code mailed to ") + email);
    // The mailed code travels as "token", one of the member names by which the ledger recognises
    // secrets.
    const QJsonObject verify{{QStringLiteral("email"), email}, {QStringLiteral("token"), code}};
    const HttpReply verified = post(QStringLiteral("/sign_up_verify"),
                                    QJsonDocument(verify).toJson(QJsonDocument::Compact));
    if (verified.status != 200)
        return fail(QStringLiteral("sign_up_verify: %1 %2 %3")
                        .arg(verified.status)
                        .arg(verified.error, QString::fromUtf8(verified.body)));
    // post() has already recorded the secrets of this answer; *why stays untouched on success.
    return verified.json();
}

} // namespace tandrel::test
