/*
 * Gives tests a loopback port picked by the system, a temporary HOME and a keyring check based on
 * two environment variables.
 */
#include "support/test_env.h"

#include <QProcess>
#include <QTcpServer>

namespace tandrel::test {

quint16 free_port() {
    QTcpServer s;
    // 0 asks for any unused port.
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

TempHome::TempHome() : old_home_(qgetenv("HOME")) { qputenv("HOME", dir_.path().toUtf8()); }

TempHome::~TempHome() { qputenv("HOME", old_home_); }

bool secret_service_available() {
    return !qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty() &&
           qgetenv("TANDREL_TEST_KEYRING") == "1";
}

} // namespace tandrel::test
