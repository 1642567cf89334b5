/*
 * Makes a loopback port on which connects hang, and can release them later. The constructor
 * listens with a backlog of 0 and fills the accept queue with a connection of its own.
 * pending_connects() then finds waiting clients in the kernel's socket tables, and
 * let_in_and_see_closed() empties the queue and watches the clients until they hang up.
 */
#include "support/silent_listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>

namespace tandrel::test {
namespace {

// Call it straight after the failing call, before anything else can change errno.
QString last_error(const char* what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

SilentListener::SilentListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error_ = last_error("socket");
        return;
    }
    // The port is left at 0, so the kernel picks a free one at bind(). getsockname() writes it
    // back into addr, which the filler's connect() then uses.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error_ = last_error("listen");
        return;
    }
    port_ = ntohs(addr.sin_port);
    // The one connection that fills the queue; the queue is empty, so it completes at once.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        error_ = last_error("connect");
}

SilentListener::~SilentListener() {
    if (filler_ >= 0)
        ::close(filler_);
    if (listener_ >= 0)
        ::close(listener_);
}

int SilentListener::pending_connects() const {
    // Lines of /proc/net/tcp{,6}: "sl local_address rem_address st ...", the remote address
    // as "<hex address>:<hex port>", the state in hex (02 = SYN_SENT).
    int count = 0;
    // An IPv6 socket connecting to a mapped IPv4 address is listed in the second table. A table
    // that cannot be opened counts as empty.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        f.readLine(); // the heading
        for (QByteArray line = f.readLine(); !line.isEmpty(); line = f.readLine()) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 4 || fields[3] != "02")
                continue;
            const QByteArray remote = fields[2];
            bool ok = false;
            // For example, "0100007F:1F90" yields hex 1F90, port 8080. The address is not
            // compared, just the port.
            const uint port = remote.mid(remote.lastIndexOf(':') + 1).toUInt(&ok, 16);
            if (ok && port == port_)
                ++count;
        }
    }
    return count;
}

bool SilentListener::let_in_and_see_closed(int count, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    // The filler's own port tells it apart from real clients once it is accepted.
    sockaddr_in filler_addr{};
    socklen_t len = sizeof filler_addr;
    ::getsockname(filler_, reinterpret_cast<sockaddr*>(&filler_addr), &len);
    std::vector<int> open;
    int closed = 0;
    while (closed < count && !deadline.hasExpired()) {
        // Rebuilt each round because open changes. Slot 0 is the listener, so clients start at
        // index 1; one accepted in this round is polled from the next.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (int fd : open)
            fds.push_back({fd, POLLIN, 0});
        const int rc = ::poll(fds.data(), fds.size(), static_cast<int>(deadline.remainingTime()));
        if (rc < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            const int fd =
                ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
            if (fd >= 0 && peer.sin_port == filler_addr.sin_port)
                ::close(fd); // the filler, not a client
            else if (fd >= 0)
                open.push_back(fd);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            // Data from a client, such as a TLS greeting, is read and thrown away. End of file or
            // a read error counts as closed.
            if (n > 0 || (n < 0 && errno == EINTR))
                continue;
            ::close(fds[i].fd);
            // The loop runs over fds, a separate list, so erasing from open does not disturb it.
            open.erase(std::find(open.begin(), open.end(), fds[i].fd));
            ++closed;
        }
    }
    // Clients still connected when the time ran out are closed from this side and do not count.
    for (int fd : open)
        ::close(fd);
    return closed >= count;
}

} // namespace tandrel::test
