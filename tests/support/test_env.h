#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace tandrel::test {

// A free TCP port on 127.0.0.1 (bound, read and released; good enough on a quiet loopback).
quint16 free_port();

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made. Reads and writes give up after
// `wait_s` seconds, so a server that never answers cannot hang the test.
int connect_loopback(quint16 port, int wait_s);

// Points HOME at a fresh temporary folder for the life of the object, so nothing a test
// writes lands in the real home. The previous HOME comes back on destruction.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    QByteArray old_home_;
};

// True when the test session provides a Secret Service (scripts/test starts one).
bool secret_service_available();

} // namespace tandrel::test
