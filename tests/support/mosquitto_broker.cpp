/*
 * Runs a real broker as a child process whose configuration, password file and log live in a
 * temporary folder. The constructor writes the password file once, then picks a port, writes the
 * configuration and calls start(), up to three times. restart() goes through start() as well, with
 * the port and configuration left from construction. error_ carries the outcome throughout: ok()
 * only tests that it is empty, so each failure path has to set it and a successful start() clears
 * it.
 */
#include "support/mosquitto_broker.h"

#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include "support/test_env.h"

namespace tandrel::test {
namespace {

// Limits both the wait inside one start() and the retry loop in restart(). A try begun just before
// the loop's deadline still gets its own full wait, so restart() can take about twice this long.
constexpr int READY_TIMEOUT_MS = 15000;

// waitForConnected() works without a running event loop, so this can be called from a blocking
// wait. One probe takes at most about 200 ms.
bool accepts_connections(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    const bool up = probe.waitForConnected(200);
    probe.abort();
    return up;
}

} // namespace

bool MosquittoBroker::available() {
    return !QStandardPaths::findExecutable(QStringLiteral("mosquitto"), {"/usr/sbin", "/usr/bin"})
                .isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("mosquitto_passwd"),
                                           {"/usr/bin", "/usr/sbin"})
                .isEmpty();
}

MosquittoBroker::MosquittoBroker(const TestPki& pki) : MosquittoBroker(pki, Config()) {}

MosquittoBroker::MosquittoBroker(const TestPki& pki, Config config) : config_(std::move(config)) {
    if (!available()) {
        error_ = QStringLiteral("mosquitto or mosquitto_passwd is not installed");
        return;
    }
    if (!pki.ok() || !dir_.isValid()) {
        error_ = QStringLiteral("no test PKI or no temporary folder");
        return;
    }
    // Done once, before the loop, because the password file does not depend on the port and each
    // attempt's configuration names the same path.
    if (!write_password_file())
        return;
    // A free port can be taken by someone else before the broker binds it; try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        QFile conf(dir_.filePath("mosquitto.conf"));
        QByteArray text;
        // A client has to pass two checks: its certificate must verify against cafile, and its
        // name and password must be in the password file, since the certificate's identity is not
        // used as the username. Logging to stderr is what fills broker.log, through the
        // redirection in start().
        text += "per_listener_settings false\n"
                "allow_anonymous false\n"
                "password_file " + dir_.filePath("passwd").toUtf8() + "\n"
                "persistence false\n"
                "log_dest stderr\n"
                "log_type all\n"
                "listener " + QByteArray::number(port_) + " 127.0.0.1\n"
                "cafile " + pki.ca_cert().toUtf8() + "\n"
                "certfile " + (config_.server_cert.isEmpty() ? pki.server_cert() : config_.server_cert).toUtf8() + "\n"
                "keyfile " + (config_.server_key.isEmpty() ? pki.server_key() : config_.server_key).toUtf8() + "\n"
                "require_certificate true\n"
                "use_identity_as_username false\n";
        // Started as root, mosquitto drops to its own user and can then no longer read the
        // root-owned 0600 key files; staying root avoids that.
        if (::geteuid() == 0)
            text += "user root\n";
        if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate) || conf.write(text) != text.size()) {
            error_ = QStringLiteral("cannot write mosquitto.conf");
            return;
        }
        // QFile buffers its writes, so the file must be closed before the broker reads it.
        conf.close();
        if (start())
            return;
    }
}

// The broker gets 5 s to exit on its own before it is killed. This has to end before the members
// are destroyed, because dir_ then removes the folder with the broker's files.
MosquittoBroker::~MosquittoBroker() {
    if (!process_)
        return;
    if (process_->state() != QProcess::NotRunning) {
        process_->terminate(); // SIGTERM to the broker's own PID
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    delete process_;
}

bool MosquittoBroker::write_password_file() {
    QProcess passwd;
    passwd.start(QStringLiteral("mosquitto_passwd"),
                 {"-c", "-b", dir_.filePath("passwd"), config_.username, config_.password});
    // waitForFinished() also returns false when the program could not be started. The exit status
    // is tested apart from the exit code, which means nothing after a crash.
    if (!passwd.waitForFinished(30000) || passwd.exitStatus() != QProcess::NormalExit ||
        passwd.exitCode() != 0) {
        error_ = QStringLiteral("mosquitto_passwd failed: ") +
                 QString::fromLocal8Bit(passwd.readAllStandardError());
        return false;
    }
    return true;
}

// Uses port_ and mosquitto.conf as they stand, so both must be set first. Deleting the old
// QProcess also kills a broker that an earlier try left running without ever accepting
// connections.
bool MosquittoBroker::start() {
    delete process_;
    process_ = new QProcess;
    // One log for the broker's whole life, across restarts.
    process_->setStandardOutputFile(dir_.filePath("broker.log"), QIODevice::Append);
    process_->setStandardErrorFile(dir_.filePath("broker.log"), QIODevice::Append);
    process_->start(QStringLiteral("mosquitto"), {"-c", dir_.filePath("mosquitto.conf")});
    if (!process_->waitForStarted(10000)) {
        error_ = QStringLiteral("mosquitto did not start: ") + process_->errorString();
        return false;
    }
    // Ready when the listener accepts a TCP connection; the probe closes before any TLS.
    const QDeadlineTimer deadline(READY_TIMEOUT_MS);
    while (!deadline.hasExpired()) {
        // No event loop runs here, so state() alone would not notice an exit; waitForFinished(0)
        // makes QProcess look without blocking. This comes before the probe because a probe also
        // succeeds against another program that holds the port.
        if (process_->state() == QProcess::NotRunning || process_->waitForFinished(0)) {
            error_ = QStringLiteral("mosquitto exited: ") + log();
            return false;
        }
        if (accepts_connections(port_)) {
            // Drops the message of an earlier failed attempt, which would otherwise keep ok()
            // false.
            error_.clear();
            return true;
        }
        QThread::msleep(50);
    }
    // The process may still be running at this point; the next start() or the destructor ends it.
    error_ = QStringLiteral("mosquitto did not accept connections in time: ") + log();
    return false;
}

// error_ is left alone, so ok() stays true after a kill; running() tells whether the broker is up.
void MosquittoBroker::kill() {
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    process_->kill(); // SIGKILL to the broker's own PID
    process_->waitForFinished(10000);
}

bool MosquittoBroker::restart() {
    kill();
    // The port may stay busy for a moment after the kill; keep trying until the deadline.
    const QDeadlineTimer deadline(READY_TIMEOUT_MS);
    // The body runs before the deadline is tested, so there is at least one try, and error_ keeps
    // the message of the last one.
    do {
        if (start())
            return true;
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    return false;
}

bool MosquittoBroker::running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

// Reads the file from its beginning on each call, so after a restart the lines of the earlier run
// are still in the result. A test waiting for a new event must not match an old line. Empty when
// the file cannot be opened.
QString MosquittoBroker::log() const {
    QFile f(dir_.filePath("broker.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

} // namespace tandrel::test
