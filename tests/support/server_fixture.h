#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "support/secret_scan.h"

class QProcess;

// A real tandrel-server for a test: started from the build tree with a temporary data folder on
// free loopback ports (HTTPS and broker), waited for until it prints its readiness line, and
// stopped by its PID with SIGTERM. Its output goes to server.log beside the data folder. When
// it ends, the passwords, codes, tokens and keys that went through it must appear in no log.
namespace tandrel::test {

struct HttpReply {
    int status = 0;        // 0 when no answer came (then `error` says why)
    QByteArray body;
    QString error;
    QJsonObject json() const; // the body as a JSON object (empty when it is none)
};

class ServerFixture {
public:
    ServerFixture();
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    // The server binary of this build tree.
    static QString binary();

    // Serve HTTPS on this port instead of a free one: a tandrel client finds the service only at
    // the base URL it was built with. Call before the first start().
    void set_https_port(quint16 port) { https_port_ = port; }

    // The server's database: a postgresql:// URL, or empty for SQLite in the data folder. In a
    // run of the "postgres" label (TANDREL_TEST_POSTGRES) the first start makes a database of
    // its own unless one was set; two fixtures given one URL are two replicas of one service.
    // Call before the first start().
    void set_database(const QString& url) { database_ = url; }
    QString database() const { return database_; }
    // With a database the server takes its CA and keys from a secrets folder, which replicas
    // share: the first start makes one in the fixture's folder unless one was set (call before
    // the first start()). Empty while the server has its data folder alone.
    void set_secrets_dir(const QString& dir) { secrets_dir_ = dir; }
    QString secrets_dir() const { return secrets_dir_; }

    // Starts the server (again, with the same data folder and ports after a stop) and waits up
    // to 60 s for "listening on". False with error() set when it exits or never gets ready.
    bool start(const QStringList& extra_args = {});
    // start() in two steps, so that several servers can be started at once.
    bool launch(const QStringList& extra_args = {});
    bool wait_ready();
    // SIGTERM, then waits up to 30 s. True when the server exited by itself with status 0.
    bool stop();
    bool running() const;
    qint64 pid() const;

    QString error() const { return error_; }
    QString output() const;           // everything the server printed so far
    QString data_dir() const;         // <tmp>/data
    QString ca_file() const;          // the CA that signs every certificate: <data>/ca.pem,
                                      // or ca.pem of the secrets folder
    QString outbox_dir() const;       // <data>/outbox
    quint16 https_port() const { return https_port_; }
    quint16 broker_port() const { return broker_port_; }
    QString base_url() const;         // https://localhost:<port>
    qint64 broker_pid() const;        // from <data>/broker/mosquitto.pid; 0 when absent

    // The number of mails in the outbox, and the code in the newest mail to `email` (empty
    // when there is none).
    int mail_count() const;
    QString latest_code(const QString& email) const;

    // The CA that verifies the HTTPS answers, for a server started with --tls-cert (default:
    // ca_file()).
    void set_https_ca_file(const QString& path) { https_ca_ = path; }

    // One request over HTTPS, verified against ca_file() (or set_https_ca_file()). Safe to call
    // from several threads at once (a burst of requests): each call has its own libcurl handle
    // and the secret ledger takes its own lock.
    HttpReply post(const QString& path, const QByteArray& body) const;
    HttpReply get(const QString& path) const;

    // Sign-up request, the mailed code and verification: the credential bundle, or an empty
    // object with *why set.
    QJsonObject sign_up(const QString& email, const QString& password, QString* why = nullptr);

private:
    HttpReply request(const QString& path, const QByteArray* body) const;

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    quint16 https_port_ = 0;
    quint16 broker_port_ = 0;
    QString error_;
    QString https_ca_;
    QString database_;
    QString secrets_dir_;
    qsizetype output_seen_ = 0; // where the output of the latest launch begins
    // Every secret that went through post(), searched for in the logs when the fixture ends.
    mutable SecretLedger secrets_;
};

} // namespace tandrel::test
