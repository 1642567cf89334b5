#pragma once

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "mqtt_probe.h"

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

inline QByteArray json_body(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace tandrel::test
