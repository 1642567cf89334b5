#pragma once

#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "e2e/processes.h"

// The service of an end-to-end scenario: a real tandrel-server in local mode (its own CA, its
// mosquitto broker, mails written to <data>/outbox) in a fresh data folder, on the HTTPS port
// that the client under test was built for. The client's CA file is the service's CA.
namespace tandrel::e2e {

class Service {
public:
    explicit Service(ProcessGroup& processes) : processes_(processes) {}

    // Empty when the client was built to reach a service that a test can run here (an HTTPS
    // base URL on localhost or 127.0.0.1 with a port, and a CA file of its own); otherwise
    // why not, for a skip.
    static QString client_build_unsuitable();

    // Starts the server with its data folder in dir and waits until it serves. Empty, or what
    // went wrong.
    QString start(const QString& dir);

    QString base_url() const;
    QString data_dir() const { return data_dir_; }
    quint16 broker_port() const { return broker_port_; }
    // The broker's CA (what the clients verify the broker with).
    QString ca_file() const;
    QString log() const;
    QString broker_log() const;

    // The sign-up code in the newest mail to the address; waits for the mail. Empty when none
    // came.
    QString wait_sign_up_code(const QString& email, int timeout_ms = 20000);

    // The broker's PID (0 when it does not run).
    qint64 broker_pid() const;
    // Kills the broker as a crash would (SIGKILL) and waits until the service has started it
    // again and it serves. Empty, or what went wrong.
    QString crash_broker();

    // The service's answers, asked over HTTPS with the service's CA.
    std::optional<QJsonObject> remote_config(const QString& username, const QString& password,
                                             QString* error);
    std::optional<QJsonArray> devices(const QString& email, const QString& username,
                                      const QString& password, QString* error);

private:
    std::optional<QByteArray> request(const QString& path, const QByteArray* body,
                                      const QByteArray& authorization, QString* error);

    ProcessGroup& processes_;
    QString data_dir_;
    QString log_path_;
    quint16 broker_port_ = 0;
    QProcess* server_ = nullptr;
};

} // namespace tandrel::e2e
