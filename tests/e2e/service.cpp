#include "e2e/service.h"

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTcpSocket>
#include <QUrl>

#include "e2e/desktop.h"

namespace tandrel::e2e {

namespace {

QUrl client_url() { return QUrl(QStringLiteral(E2E_API_BASE_URL)); }

bool port_answers(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(1000);
}

} // namespace

QString Service::client_build_unsuitable() {
    const QUrl url = client_url();
    if (url.scheme() != QLatin1String("https") || url.port() <= 0 ||
        (url.host() != QLatin1String("localhost") && url.host() != QLatin1String("127.0.0.1")))
        return QStringLiteral("the client was built for the service at %1; the scenarios need "
                              "https://localhost:PORT (configure with -DTANDREL_API_BASE_URL)")
            .arg(url.toString());
    if (QStringLiteral(E2E_CA_BUNDLE).isEmpty())
        return QStringLiteral("the client was built to trust only the system's CAs; the "
                              "scenarios need a CA file of their own (configure with "
                              "-DTANDREL_CA_BUNDLE=FILE)");
    return {};
}

Service::~Service() { stop(); }

void Service::stop() {
    server_.stop();
    if (port_lock_ >= 0) {
        ::close(port_lock_); // releases the flock
        port_lock_ = -1;
    }
}

QString Service::broker_log() const {
    QFile f(QDir(data_dir()).filePath(QStringLiteral("broker/mosquitto.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString Service::start() {
    if (const QString why = client_build_unsuitable(); !why.isEmpty())
        return why;
    const quint16 port = quint16(client_url().port());
    const QByteArray lock_path =
        QStringLiteral("/tmp/tandrel-e2e-port-%1.lock").arg(port).toLocal8Bit();
    port_lock_ = ::open(lock_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (port_lock_ < 0)
        return QStringLiteral("cannot open %1").arg(QString::fromLocal8Bit(lock_path));
    // Another test run's scenario has the port: wait for it (a scenario takes a few minutes at
    // most).
    if (!wait_until([&] { return ::flock(port_lock_, LOCK_EX | LOCK_NB) == 0; }, 400000, 500))
        return QStringLiteral("another test run kept port %1 for too long").arg(port);
    // Another service on the port would answer the clients in place of this one. (A port that
    // a stopped server left in TIME_WAIT is fine: the server binds with SO_REUSEADDR.)
    if (!wait_until([&] { return !port_answers(port); }, 30000, 500))
        return QStringLiteral("port %1 of the client's base URL stays taken (another service?)")
            .arg(port);
    server_.set_https_port(port);
    if (!server_.start())
        return server_.error();

    // The client trusts the service's own CA, as a local installation does.
    const QString bundle = QStringLiteral(E2E_CA_BUNDLE);
    QDir().mkpath(QFileInfo(bundle).absolutePath());
    QFile ca(server_.ca_file());
    QSaveFile out(bundle);
    if (!ca.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly) ||
        out.write(ca.readAll()) < 0 || !out.commit())
        return QStringLiteral("cannot write the service's CA to %1").arg(bundle);
    return {};
}

QString Service::wait_sign_up_code(const QString& email, int timeout_ms) {
    QString code;
    wait_until(
        [&] {
            code = server_.latest_code(email.trimmed().toLower());
            return !code.isEmpty();
        },
        timeout_ms, 200);
    return code;
}

QString Service::crash_broker() {
    const qint64 pid = broker_pid();
    if (pid <= 0)
        return QStringLiteral("the broker does not run");
    const qsizetype restarts = log().count(QStringLiteral("broker started again"));
    ::kill(pid_t(pid), SIGKILL);
    const bool back = wait_until(
        [&] {
            return log().count(QStringLiteral("broker started again")) > restarts &&
                   broker_pid() != pid && port_answers(broker_port());
        },
        60000, 100);
    if (!back)
        return QStringLiteral("the service did not start its broker again:\n") + log();
    return {};
}

std::optional<QJsonObject> Service::remote_config(QString* error) {
    const test::HttpReply reply = server_.get(QStringLiteral("/get_config"));
    if (reply.status != 200) {
        *error = QStringLiteral("/get_config: %1 %2").arg(reply.status).arg(reply.error);
        return std::nullopt;
    }
    return reply.json();
}

std::optional<QJsonArray> Service::devices(const QString& email, const QString& username,
                                           const QString& password, QString* error) {
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                  {QStringLiteral("username"), username},
                                  {QStringLiteral("password"), password}})
            .toJson(QJsonDocument::Compact);
    const test::HttpReply reply = server_.post(QStringLiteral("/get_devices"), body);
    if (reply.status != 200) {
        *error = QStringLiteral("/get_devices: %1 %2 %3")
                     .arg(reply.status)
                     .arg(reply.error, QString::fromUtf8(reply.body));
        return std::nullopt;
    }
    return reply.json().value(QStringLiteral("devices")).toArray();
}

std::optional<QStringList> Service::wormhole_members(const QString& username,
                                                     const QString& password,
                                                     const QString& wormhole_id, QString* error) {
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("username"), username},
                                  {QStringLiteral("password"), password},
                                  {QStringLiteral("wormhole_id"), wormhole_id}})
            .toJson(QJsonDocument::Compact);
    const test::HttpReply reply = server_.post(QStringLiteral("/wormhole/members"), body);
    if (reply.status != 200) {
        *error = QStringLiteral("/wormhole/members: %1 %2 %3")
                     .arg(reply.status)
                     .arg(reply.error, QString::fromUtf8(reply.body));
        return std::nullopt;
    }
    QStringList ids;
    for (const QJsonValue& member : reply.json().value(QStringLiteral("members")).toArray())
        ids << member.toObject().value(QStringLiteral("device_id")).toString();
    return ids;
}

std::optional<QString> Service::register_device(const QString& email, const QString& username,
                                                const QString& password, QString* error) {
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                  {QStringLiteral("username"), username},
                                  {QStringLiteral("password"), password},
                                  {QStringLiteral("operating_system"), QStringLiteral("linux")}})
            .toJson(QJsonDocument::Compact);
    const test::HttpReply reply = server_.post(QStringLiteral("/register_device"), body);
    const QString id = reply.json().value(QStringLiteral("device_id")).toString();
    if (reply.status != 200 || id.isEmpty()) {
        *error = QStringLiteral("/register_device: %1 %2 %3")
                     .arg(reply.status)
                     .arg(reply.error, QString::fromUtf8(reply.body));
        return std::nullopt;
    }
    return id;
}

} // namespace tandrel::e2e
