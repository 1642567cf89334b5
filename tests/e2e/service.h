#pragma once

#include <memory>
#include <optional>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "support/server_fixture.h"

// The service of an end-to-end scenario: a real tandrel-server in local mode (its own CA, its
// mosquitto broker, mails written to <data>/outbox) in a fresh data folder (the shared server
// fixture), on the HTTPS port that the client under test was built for; the client's CA file
// is made the service's CA, as on a local installation.
//
// Or, when the test's environment has TANDREL_E2E_REPLICAS=1, the service as it runs on several
// machines: two tandrel-server replicas on one PostgreSQL database (in the cluster of the
// "postgres" label), with one secrets folder, one relay folder and one mosquitto that runs on
// its own, behind a load balancer on the client's port that keeps each computer on the replica
// it was given (assign_replica()). The test's own calls below go to the first replica.
namespace tandrel::e2e {

class LoadBalancer;
class ExternalBroker;

class Service {
public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Empty when the client was built to reach a service that a test can run here (an HTTPS
    // base URL on localhost or 127.0.0.1 with a port, and a CA file of its own); otherwise
    // why not, for a skip.
    static QString client_build_unsuitable();

    // Whether this test run asks for the replicas.
    static bool replicated();

    // Starts the server (or the replicas, their broker and the load balancer) and waits until
    // it serves. Empty, or what went wrong.
    QString start();
    // Stops the servers and the broker, and lets the next scenario have the port.
    void stop();

    int replicas() const { return replicated() ? 2 : 1; }
    // Gives the computer whose programs run with this HOME the next replica in turn (the first
    // computer the first replica, the second the second, ...); its index.
    int assign_replica(const QString& home);
    // How many connections the programs with this HOME made to replica `index`, and the
    // connections that the load balancer could not place. (Nothing without replicas.)
    int connections(const QString& home, int index) const;
    QStringList refused_connections() const;

    QString base_url() const { return server_.base_url(); }
    QString data_dir() const { return server_.data_dir(); }
    // The folders that hold the service's private keys, which no log may show.
    QStringList key_dirs() const;
    quint16 broker_port() const;
    // Everything the servers printed, and one replica's output.
    QString log() const;
    QString replica_log(int index) const;
    QString broker_log() const;

    // The sign-up code in the newest mail to the address, in the outbox of the replica that
    // mailed it; waits for the mail. Empty when none came.
    QString wait_sign_up_code(const QString& email, int timeout_ms = 20000);

    qint64 broker_pid() const;
    // Kills the broker as a crash would (SIGKILL) and waits until the service has started it
    // again and it serves (only the supervised broker). Empty, or what went wrong.
    QString crash_broker();
    // Makes the supervised broker write its persistence file (<data>/broker/mosquitto.db) now,
    // as an operator would with SIGUSR1, instead of at its next autosave, and waits until its
    // log says it did. Empty, or what went wrong.
    QString save_broker_store();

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
    QString start_replicas(quint16 port);

    test::ServerFixture server_; // the only server, or the first replica
    test::ServerFixture second_;
    std::unique_ptr<QTemporaryDir> shared_; // the replicas' secrets, relay and broker folders
    std::unique_ptr<ExternalBroker> broker_;
    std::unique_ptr<LoadBalancer> front_;
    int assigned_ = 0;
    // An flock on a file named after the port, held while this service may run: scenarios of
    // other test runs on the machine wait for it instead of starting a second server on the
    // port (the server binds with SO_REUSEPORT, so a second one would start and silently take
    // a share of the connections).
    int port_lock_ = -1;
};

} // namespace tandrel::e2e
