#pragma once

#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "support/server_fixture.h"

// The service of an end-to-end scenario: a real tandrel-server in local mode (its own CA, its
// mosquitto broker, mails written to <data>/outbox) in a fresh data folder (the shared server
// fixture), on the HTTPS port that the client under test was built for; the client's CA file
// is made the service's CA, as on a local installation.
namespace tandrel::e2e {

class Service {
public:
    Service() = default;
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Empty when the client was built to reach a service that a test can run here (an HTTPS
    // base URL on localhost or 127.0.0.1 with a port, and a CA file of its own); otherwise
    // why not, for a skip.
    static QString client_build_unsuitable();

    // Starts the server and waits until it serves. Empty, or what went wrong.
    QString start();
    // Stops the server and its broker, and lets the next scenario have the port.
    void stop();

    QString base_url() const { return server_.base_url(); }
    QString data_dir() const { return server_.data_dir(); }
    quint16 broker_port() const { return server_.broker_port(); }
    QString log() const { return server_.output(); }
    QString broker_log() const;

    // The sign-up code in the newest mail to the address; waits for the mail. Empty when none
    // came.
    QString wait_sign_up_code(const QString& email, int timeout_ms = 20000);

    qint64 broker_pid() const { return server_.broker_pid(); }
    // Kills the broker as a crash would (SIGKILL) and waits until the service has started it
    // again and it serves. Empty, or what went wrong.
    QString crash_broker();

    // The service's answers, asked over HTTPS with the service's CA.
    std::optional<QJsonObject> remote_config(QString* error);
    std::optional<QJsonArray> devices(const QString& email, const QString& username,
                                      const QString& password, QString* error);
    // The device IDs of a wormhole's members as the service lists them to this account's
    // login, in the order they joined.
    std::optional<QStringList> wormhole_members(const QString& username, const QString& password,
                                                const QString& wormhole_id, QString* error);
    // Registers a device as a client does; its ID.
    std::optional<QString> register_device(const QString& email, const QString& username,
                                           const QString& password, QString* error);

private:
    test::ServerFixture server_;
    // An flock on a file named after the port, held while this service may run: scenarios of
    // other test runs on the machine wait for it instead of starting a second server on the
    // port (the server binds with SO_REUSEPORT, so a second one would start and silently take
    // a share of the connections).
    int port_lock_ = -1;
};

} // namespace tandrel::e2e
