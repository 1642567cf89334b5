/*
 * Passes loopback TCP connections through to service replicas, choosing the replica by the HOME of
 * the program that connected. One thread accepts, traces the client port through /proc to a socket
 * inode, a process and its HOME, looks up the route and hands the connection to a Link, whose two
 * threads copy one direction each. Routes, counts, refusals and links are shared with the callers'
 * thread under mutex_. A route must be set before its program connects, or the connection is
 * closed and noted as refused.
 */
#include "e2e/load_balancer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>

namespace tandrel::e2e {

namespace {

// A file that cannot be opened reads as empty, so a process that ended between two lookups looks
// like one with nothing to report.
QByteArray read_proc(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// "0100007F:7285" -> 0x7285
int port_of(const QByteArray& address) {
    // The part after the colon is hexadecimal: "7285" gives 29317. Without a colon, or with a port
    // that does not parse, the result is -1, which equals no quint16 port.
    const qsizetype colon = address.indexOf(':');
    bool ok = false;
    const int port = address.mid(colon + 1).toInt(&ok, 16);
    return colon > 0 && ok ? port : -1;
}

// The inode of the client's end of a loopback connection to `server_port`: the socket whose
// local port is the client's and whose remote port is ours. 0 when there is none (any more).
quint64 client_socket_inode(quint16 client_port, quint16 server_port) {
    const QList<QByteArray> lines = read_proc(QStringLiteral("/proc/net/tcp")).split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        // Both ends of a loopback connection are in this table with their ports mirrored. Asking
        // for the client's port as the local one picks the client's socket and not the accepted
        // one.
        if (f.size() > 9 && port_of(f[1]) == client_port && port_of(f[2]) == server_port)
            return f[9].toULongLong();
    }
    return 0;
}

// This process's descendants, from /proc/PID/task/TID/children. The computers' programs are all
// among them; looking only there, not through every process of a busy machine, keeps the
// lookup well inside the client's few seconds for a TLS handshake.
QList<qint64> descendants() {
    QList<qint64> found;
    // Breadth first, starting from this process, which is itself not put into the result.
    QList<qint64> parents{qint64(::getpid())};
    while (!parents.isEmpty()) {
        const QByteArray task_dir = "/proc/" + QByteArray::number(parents.takeFirst()) + "/task";
        DIR* tasks = ::opendir(task_dir.constData());
        if (!tasks)
            continue; // it ended meanwhile
        while (const dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.')
                continue;
            // Children are listed under the thread that forked them, so every thread's file is
            // read. An empty file splits into one empty string, which fails the number conversion
            // below and is skipped.
            const QList<QByteArray> children =
                read_proc(QString::fromLatin1(task_dir + '/' + task->d_name + "/children"))
                    .simplified()
                    .split(' ');
            for (const QByteArray& child : children) {
                bool ok = false;
                const qint64 pid = child.toLongLong(&ok);
                // The duplicate check also bounds the walk, as each PID is queued at most once.
                if (ok && !found.contains(pid)) {
                    found << pid;
                    parents << pid;
                }
            }
        }
        ::closedir(tasks);
    }
    return found;
}

// The process among these that holds the socket with this inode; 0 when none does.
qint64 socket_owner(quint64 inode, const QList<qint64>& candidates) {
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + "]";
    for (const qint64 pid : candidates) {
        const QByteArray fd_dir = "/proc/" + QByteArray::number(pid) + "/fd";
        DIR* fds = ::opendir(fd_dir.constData());
        if (!fds)
            continue; // it ended meanwhile
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            char target[64];
            const QByteArray link = fd_dir + '/' + fd->d_name;
            // readlink does not end the target with a null byte, so only its n bytes are compared.
            // The "." and ".." entries are not links; the call fails for them and they drop out
            // here.
            const ssize_t n = ::readlink(link.constData(), target, sizeof target);
            if (n > 0 && QByteArray(target, n) == wanted) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        // A socket inherited over a fork can have several holders. Candidates come parents first,
        // so the earliest ancestor that still holds it is returned.
        if (holds)
            return pid;
    }
    return 0;
}

// Reads the environment the process was started with. The path is cleaned in the same way as in
// route(), so that a trailing slash on either side does not spoil the lookup.
QString home_of(qint64 pid) {
    for (const QByteArray& entry :
         read_proc(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0'))
        if (entry.startsWith("HOME="))
            return QDir::cleanPath(QString::fromLocal8Bit(entry.mid(5)));
    return {};
}

// send may take only part of the data, so the rest is offered again until all has gone.
// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the test
// process.
bool send_all(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// One direction of a connection, until either end closes; then the end is passed on, so that
// the other direction ends too once its peer answers it.
void copy(int from, int to, std::atomic<int>* done) {
    static constexpr size_t CHUNK = 64 * 1024;
    std::unique_ptr<char[]> buffer(new char[CHUNK]);
    for (;;) {
        const ssize_t n = ::recv(from, buffer.get(), CHUNK, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes received means the sender finished, a negative count an error; both end this
        // direction, as does a receiver that takes no more.
        if (n <= 0 || !send_all(to, buffer.get(), n))
            break;
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
    // Counted last, after the final use of the sockets: pass_on() destroys a link once both
    // directions have counted themselves.
    ++*done;
}

// Opens a listening or a connected socket on 127.0.0.1. Returns the descriptor, which the caller
// must close, or -1 with *error set. The message is built before close(), which could overwrite
// errno.
int loopback_socket(quint16 port, bool listen, QString* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    if (listen)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int rc = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)
                          : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (rc != 0 || (listen && ::listen(fd, 64) != 0)) {
        *error = QStringLiteral("%1 127.0.0.1:%2: %3")
                     .arg(listen ? QStringLiteral("listen on") : QStringLiteral("connect to"))
                     .arg(port)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// One client connection and its backend connection. It owns both descriptors and both threads, and
// the threads hold a pointer to `done`, so a Link must stay at one address while they run.
struct LoadBalancer::Link {
    int client = -1;
    int backend = -1;
    std::atomic<int> done{0}; // directions that ended
    std::thread up;
    std::thread down;

    // The shutdowns wake threads blocked in recv or send, so the joins can return. The descriptors
    // are closed only after the joins; otherwise their numbers could be reused while a thread
    // still reads from them.
    ~Link() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(backend, SHUT_RDWR);
        if (up.joinable())
            up.join();
        if (down.joinable())
            down.join();
        ::close(client);
        ::close(backend);
    }
};

LoadBalancer::LoadBalancer() = default;
LoadBalancer::~LoadBalancer() {
    stop();
}

// The port is already listening when the thread starts, so clients may connect as soon as this
// returns. port_ and replicas_ are read by that thread without the lock and must not change while
// it runs.
QString LoadBalancer::start(quint16 port, const std::vector<quint16>& replicas) {
    QString error;
    port_ = port;
    replicas_ = replicas;
    listener_ = loopback_socket(port, true, &error);
    if (listener_ < 0)
        return error;
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0)
        return QStringLiteral("eventfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    acceptor_ = std::thread([this] { accept_loop(); });
    return {};
}

void LoadBalancer::stop() {
    // The acceptor ends first, so no new link can appear while the existing ones are taken down. A
    // second call finds no thread, no links and descriptors of -1, and does nothing.
    if (acceptor_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        acceptor_.join();
    }
    std::vector<std::unique_ptr<Link>> links;
    {
        // The links are moved out under the lock and destroyed outside it, so joining their
        // threads does not hold up other users of the mutex.
        std::lock_guard lock(mutex_);
        links.swap(links_);
    }
    links.clear(); // closes both ends of each connection and waits for its threads
    for (int* fd : {&listener_, &wake_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void LoadBalancer::route(const QString& home, int index) {
    std::lock_guard lock(mutex_);
    // Setting a HOME again replaces its replica for later connections; open ones stay where they
    // are.
    routes_[QDir::cleanPath(home)] = index;
}

int LoadBalancer::connections(const QString& home, int index) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find({QDir::cleanPath(home), index});
    return it == counts_.end() ? 0 : it->second;
}

QStringList LoadBalancer::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

// Goes from port to inode to PID to HOME to route, and names the step that failed in *why. The
// /proc search runs before the lock is taken, so it does not block the other callers.
int LoadBalancer::replica_for(quint16 client_port, QString* home, QString* why) const {
    const quint64 inode = client_socket_inode(client_port, port_);
    const qint64 pid = inode ? socket_owner(inode, descendants()) : 0;
    if (!pid) {
        *why = QStringLiteral("no program of the test holds the client end (port %1)")
                   .arg(client_port);
        return -1;
    }
    *home = home_of(pid);
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(*home);
    if (it == routes_.end()) {
        *why = QStringLiteral("process %1 (HOME %2) has no replica").arg(pid).arg(*home);
        return -1;
    }
    return it->second;
}

void LoadBalancer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
        // An interrupted poll leaves both revents at the zero set above, so the round ends at the
        // `continue` below and polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // Looked at before the listener, so that a stop wins over clients still waiting to be
        // accepted.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int client =
            ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        QString home;
        QString why;
        const int replica = replica_for(ntohs(peer.sin_port), &home, &why);
        if (replica < 0) {
            ::close(client);
            std::lock_guard lock(mutex_);
            refused_.append(why);
            continue;
        }
        pass_on(client, replica, home);
    }
}

// Takes over the client descriptor: it is either closed here or owned by the new link. Only
// connections whose replica was reached are counted.
void LoadBalancer::pass_on(int client, int replica, const QString& home) {
    QString error;
    const int backend = replica < int(replicas_.size())
                            ? loopback_socket(replicas_[size_t(replica)], false, &error)
                            : -1;
    std::lock_guard lock(mutex_);
    if (backend < 0) {
        ::close(client);
        // Indices count from 0 but messages from 1, so index 0 is reported as "replica 1".
        refused_.append(QStringLiteral("replica %1: %2").arg(replica + 1).arg(error));
        return;
    }
    // Links whose both directions ended are let go here, so that a long scenario does not
    // gather open descriptors.
    std::erase_if(links_, [](const std::unique_ptr<Link>& l) { return l->done == 2; });
    // Held on the heap, so the address of `done` given to the threads stays valid when the pointer
    // moves into links_.
    auto link = std::make_unique<Link>();
    link->client = client;
    link->backend = backend;
    link->up = std::thread(copy, client, backend, &link->done);
    link->down = std::thread(copy, backend, client, &link->done);
    links_.push_back(std::move(link));
    ++counts_[{home, replica}];
}

} // namespace tandrel::e2e
