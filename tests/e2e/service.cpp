#include "e2e/service.h"

#include <csignal>

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include "e2e/desktop.h"

namespace tandrel::e2e {

namespace {

QUrl client_url() { return QUrl(QStringLiteral(E2E_API_BASE_URL)); }

QString read_text(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

quint16 free_port() {
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0))
        return 0;
    return s.serverPort();
}

bool port_free(quint16 port) {
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, port);
}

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

QString Service::base_url() const { return client_url().toString(QUrl::StripTrailingSlash); }

QString Service::ca_file() const { return QDir(data_dir_).filePath(QStringLiteral("ca.pem")); }

QString Service::log() const { return read_text(log_path_); }

QString Service::broker_log() const {
    return read_text(QDir(data_dir_).filePath(QStringLiteral("broker/mosquitto.log")));
}

QString Service::start(const QString& dir) {
    if (const QString why = client_build_unsuitable(); !why.isEmpty())
        return why;
    if (!QDir().mkpath(dir))
        return QStringLiteral("cannot create %1").arg(dir);
    data_dir_ = QDir(dir).filePath(QStringLiteral("data"));
    log_path_ = QDir(dir).filePath(QStringLiteral("server.log"));
    const int port = client_url().port();
    if (!port_free(quint16(port)))
        return QStringLiteral("port %1 of the client's base URL is taken (a service running "
                              "already?)")
            .arg(port);
    broker_port_ = free_port();
    QString error;
    server_ = processes_.start(QStringLiteral(E2E_SERVER_BIN),
                               {QStringLiteral("--data"), data_dir_, QStringLiteral("--listen"),
                                QStringLiteral("127.0.0.1:%1").arg(port),
                                QStringLiteral("--broker-port"), QString::number(broker_port_)},
                               QProcessEnvironment::systemEnvironment(), log_path_, &error);
    if (!server_)
        return error;
    const bool up = wait_until(
        [&] {
            return server_->state() != QProcess::Running ||
                   log().contains(QStringLiteral("listening on https://"));
        },
        60000);
    if (!up || server_->state() != QProcess::Running)
        return QStringLiteral("tandrel-server did not come up:\n") + log();

    // The client trusts the service's own CA, as a local installation does.
    const QString bundle = QStringLiteral(E2E_CA_BUNDLE);
    QDir().mkpath(QFileInfo(bundle).absolutePath());
    QFile ca(ca_file());
    QSaveFile out(bundle);
    if (!ca.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly) ||
        out.write(ca.readAll()) < 0 || !out.commit())
        return QStringLiteral("cannot write the service's CA to %1").arg(bundle);
    return {};
}

QString Service::wait_sign_up_code(const QString& email, int timeout_ms) {
    const QString outbox = QDir(data_dir_).filePath(QStringLiteral("outbox"));
    const QRegularExpression to_line(QStringLiteral("^To:.*") + QRegularExpression::escape(email),
                                     QRegularExpression::CaseInsensitiveOption |
                                         QRegularExpression::MultilineOption);
    const QRegularExpression code(QStringLiteral("\\b(\\d{6})\\b"));
    QString found;
    wait_until(
        [&] {
            const QFileInfoList mails =
                QDir(outbox).entryInfoList({QStringLiteral("*.eml")}, QDir::Files, QDir::Time);
            for (const QFileInfo& mail : mails) {
                const QString text = read_text(mail.filePath());
                const qsizetype body_at = text.indexOf(QStringLiteral("\r\n\r\n"));
                if (body_at < 0 || !to_line.match(text.left(body_at)).hasMatch())
                    continue;
                const auto m = code.match(text.mid(body_at));
                if (m.hasMatch()) {
                    found = m.captured(1);
                    return true;
                }
            }
            return false;
        },
        timeout_ms, 200);
    return found;
}

qint64 Service::broker_pid() const {
    return read_text(QDir(data_dir_).filePath(QStringLiteral("broker/mosquitto.pid")))
        .trimmed()
        .toLongLong();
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
                   broker_pid() != pid && port_answers(broker_port_);
        },
        60000, 100);
    if (!back)
        return QStringLiteral("the service did not start its broker again:\n") + log();
    return {};
}

std::optional<QByteArray> Service::request(const QString& path, const QByteArray* body,
                                           const QByteArray& authorization, QString* error) {
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(base_url() + path));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(QSslCertificate::fromPath(QStringLiteral(E2E_CA_BUNDLE)));
    req.setSslConfiguration(tls);
    req.setTransferTimeout(15000);
    if (!authorization.isEmpty())
        req.setRawHeader("Authorization", authorization);
    QNetworkReply* reply = nullptr;
    if (body) {
        req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = nam.post(req, *body);
    } else {
        reply = nam.get(req);
    }
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray data = reply->isFinished() ? reply->readAll() : QByteArray();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool failed = !reply->isFinished() || reply->error() != QNetworkReply::NoError;
    const QString why = reply->isFinished() ? reply->errorString() : QStringLiteral("timeout");
    reply->abort();
    delete reply;
    if (failed) {
        if (error)
            *error = QStringLiteral("%1: HTTP %2 %3 %4")
                         .arg(path)
                         .arg(status)
                         .arg(why, QString::fromUtf8(data));
        return std::nullopt;
    }
    return data;
}

std::optional<QJsonObject> Service::remote_config(const QString& username,
                                                  const QString& password, QString* error) {
    const QByteArray auth = "Basic " + (username + QLatin1Char(':') + password).toUtf8().toBase64();
    const auto data = request(QStringLiteral("/get_config"), nullptr, auth, error);
    if (!data)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    if (!doc.isObject()) {
        if (error)
            *error = QStringLiteral("/get_config: not a JSON object: ") + QString::fromUtf8(*data);
        return std::nullopt;
    }
    return doc.object();
}

std::optional<QJsonArray> Service::devices(const QString& email, const QString& username,
                                           const QString& password, QString* error) {
    const QByteArray body =
        QJsonDocument(QJsonObject{{QStringLiteral("email"), email},
                                  {QStringLiteral("username"), username},
                                  {QStringLiteral("password"), password}})
            .toJson(QJsonDocument::Compact);
    const auto data = request(QStringLiteral("/get_devices"), &body, {}, error);
    if (!data)
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(*data);
    if (!doc.isObject()) {
        if (error)
            *error = QStringLiteral("/get_devices: not a JSON object: ") + QString::fromUtf8(*data);
        return std::nullopt;
    }
    return doc.object().value(QStringLiteral("devices")).toArray();
}

} // namespace tandrel::e2e
