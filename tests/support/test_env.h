#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace tandrel::test {

// A free TCP port on 127.0.0.1 (bound, read and released; good enough on a quiet loopback).
quint16 free_port();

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
