/*
 * Gives tests a loopback port, a raw socket with bounded waits, a temporary HOME and a check for a
 * keyring session.
 */
#include "support/test_env.h"

#include <QProcess>
#include <QTcpServer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tandrel::test {

// Port 0 lets the system choose; a result of 0 means that listening failed.
quint16 free_port() {
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

int connect_loopback(quint16 port, int wait_s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Set before connect(), because on Linux the send timeout bounds connecting too.
    timeval wait{wait_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Members are built before the body runs, so the old HOME is saved first.
TempHome::TempHome() : old_home_(qgetenv("HOME")) { qputenv("HOME", dir_.path().toUtf8()); }

TempHome::~TempHome() { qputenv("HOME", old_home_); }

bool secret_service_available() {
    return !qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty() &&
           qgetenv("TANDREL_TEST_KEYRING") == "1";
}

} // namespace tandrel::test
