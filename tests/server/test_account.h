#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "mqtt_probe.h"
#include "support/server_fixture.h"

// An account of the service as the server tests hold it: its credential bundle, written out as
// files the way the client stores them, for logins at the broker.
namespace tandrel::test {

struct Account {
    QString email;
    QJsonObject bundle;
    QTemporaryDir dir;

    MqttLogin login() const {
        return {dir.filePath("ca.pem"), dir.filePath("cert.pem"), dir.filePath("key.pem"),
                bundle["username"].toString(), bundle["password"].toString()};
    }
    QString username() const { return bundle["username"].toString(); }
    // The login of the calls that take the broker's user name and password.
    QJsonObject auth() const { return {{"username", username()}, {"password", bundle["password"]}}; }
};

// The bundle's three PEM files into the account's folder.
inline bool write_pems(Account& a) {
    for (const char* part : {"ca", "cert", "key"}) {
        QFile f(a.dir.filePath(QLatin1String(part) + ".pem"));
        if (!f.open(QIODevice::WriteOnly) ||
            f.write(QByteArray::fromBase64(a.bundle[QLatin1String(part)].toString().toLatin1())) <= 0)
            return false;
    }
    return true;
}

// A new account signed up through the service, its bundle written out; false (and why, as a
// warning) when the service would not.
inline bool sign_up_account(ServerFixture& server, Account& a, const QString& email) {
    QString why;
    a.email = email;
    a.bundle = server.sign_up(email, "account password", &why);
    if (a.bundle.isEmpty()) {
        qWarning("%s", qPrintable(why));
        return false;
    }
    return write_pems(a);
}

// What the device calls send to prove the account's login.
inline QJsonObject device_login(const Account& a) {
    return {{"email", a.email}, {"username", a.username()}, {"password", a.bundle["password"]}};
}

inline QByteArray json_body(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace tandrel::test
