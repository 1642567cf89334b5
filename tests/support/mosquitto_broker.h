#pragma once

#include <QString>
#include <QTemporaryDir>

#include "support/test_pki.h"

class QProcess;

// A real mosquitto broker for a test: listens on a free port of 127.0.0.1 with TLS, the
// server certificate of a TestPki, a required client certificate signed by its CA, and one user
// from a password file (anonymous clients are refused). Retained messages live only as long as
// the broker process (persistence off). The destructor stops the broker by its own PID.
//
//   TestPki pki;
//   MosquittoBroker broker(pki);
//   if (!broker.ok()) QFAIL(qPrintable(broker.error()));   // or QSKIP when !available()
//   ... broker.host(), broker.port(), broker.username(), broker.password() ...
namespace tandrel::test {

class MosquittoBroker {
public:
    struct Config {
        QString username = QStringLiteral("alice");
        QString password = QStringLiteral("s3cret");
        // Server certificate and key; empty means the TestPki's (localhost, 127.0.0.1, ::1).
        QString server_cert;
        QString server_key;
    };

    // Starts the broker and waits (up to 15 s) until it accepts connections.
    explicit MosquittoBroker(const TestPki& pki);
    MosquittoBroker(const TestPki& pki, Config config);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // True when mosquitto and mosquitto_passwd are installed.
    static bool available();

    // True when the broker started and accepted a connection; otherwise error() says why.
    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return port_; }
    QString username() const { return config_.username; }
    QString password() const { return config_.password; }

    // Kills the broker with SIGKILL, as a crash would (clients see their connection drop),
    // and waits until it has exited.
    void kill();
    // Starts it again on the same port and waits until it accepts connections. False (with
    // error() set) when that fails.
    bool restart();
    bool running() const;

    // Everything the broker logged so far (all log types), for diagnostics and for waiting on
    // a server-side event.
    QString log() const;

private:
    bool start();
    bool write_password_file();

    Config config_;
    QTemporaryDir dir_;
    quint16 port_ = 0;
    QProcess* process_ = nullptr;
    QString error_;
};

} // namespace tandrel::test
