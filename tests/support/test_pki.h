#pragma once

#include <QString>
#include <QTemporaryDir>

// A throw-away certificate authority made with the openssl command at test time, with a
// server certificate for localhost / 127.0.0.1 and client certificates on demand.
namespace tandrel::test {

class TestPki {
public:
    TestPki();
    bool ok() const { return ok_; }
    QString dir() const { return dir_.path(); }
    QString ca_cert() const { return dir_.filePath("ca.crt"); }
    QString ca_key() const { return dir_.filePath("ca.key"); }
    QString server_cert() const { return dir_.filePath("server.crt"); }
    QString server_key() const { return dir_.filePath("server.key"); }

    struct Client {
        QString cert;
        QString key;
    };
    // A client certificate (CN = common_name) signed by this CA.
    Client make_client(const QString& common_name);

private:
    bool run_openssl(const QStringList& args);
    QTemporaryDir dir_;
    bool ok_ = false;
    int serial_ = 0;
};

} // namespace tandrel::test
