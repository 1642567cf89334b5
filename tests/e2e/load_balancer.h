#pragma once

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The load balancer in front of a service's replicas: it passes TCP through to them untouched
// (TLS ends at the replica), as the HAProxy front of a multi-replica deployment does. Unlike a
// real one it keeps each computer of a scenario on the replica the scenario gave it, so that a
// scenario knows which replica served whom: for every connection it finds the program at the
// other end among the test's own descendants (by the connection's socket in /proc) and routes
// by that program's HOME. A connection it cannot place is refused, never sent somewhere by
// default.
// It runs on threads of its own, so it passes traffic on while the test thread waits in a
// blocking call.
namespace tandrel::e2e {

class LoadBalancer {
public:
    LoadBalancer();
    ~LoadBalancer();
    LoadBalancer(const LoadBalancer&) = delete;
    LoadBalancer& operator=(const LoadBalancer&) = delete;

    // Listens on 127.0.0.1:port and passes connections on to the replicas on these loopback
    // ports. Empty, or what went wrong.
    QString start(quint16 port, const std::vector<quint16>& replicas);
    // Closes the port and every connection, and waits for its threads.
    void stop();

    // Connections of programs whose HOME is `home` go to replica `index` from now on.
    void route(const QString& home, int index);
    // How many connections of programs with this HOME went to replica `index`.
    int connections(const QString& home, int index) const;
    // What was refused, one line each (no process found, or one without a route).
    QStringList refused() const;

private:
    struct Link;

    void accept_loop();
    // The replica for a new connection from this client port and the HOME of the process
    // that made it, or -1 with *why set.
    int replica_for(quint16 client_port, QString* home, QString* why) const;
    void pass_on(int client, int replica, const QString& home);

    quint16 port_ = 0;
    std::vector<quint16> replicas_;
    int listener_ = -1;
    int wake_ = -1; // an eventfd that ends the accept loop
    std::thread acceptor_;

    mutable std::mutex mutex_;
    std::map<QString, int> routes_;                 // HOME -> replica
    std::map<std::pair<QString, int>, int> counts_; // (HOME, replica) -> connections
    QStringList refused_;
    std::vector<std::unique_ptr<Link>> links_;
};

} // namespace tandrel::e2e
