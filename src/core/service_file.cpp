/*
 * Turns the text of a service address and CA path into a checked endpoint, and keeps that endpoint
 * in a small key = value file. At a start, configured_service picks a file and hands its text to
 * parse_service_file, which collects the values and passes them to checked_service, so addresses
 * from files and from other callers meet the same rules. Failures travel as Error;
 * configured_service turns them into a problem text, while the other functions let them reach the
 * caller. No state is kept between calls.
 */
#include "core/service_file.h"

#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QUrl>

#include "core/errors.h"

namespace tandrel {

QString user_service_file() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rule: a relative value is ignored like a missing one.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::home().filePath(QStringLiteral(".config"));
    return QDir(base).filePath(QStringLiteral("tandrel/service.conf"));
}

QString system_service_file() {
    return QStringLiteral("/etc/tandrel/service.conf");
}

std::string checked_service_url(const QString& text) {
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty())
        throw Error(QStringLiteral("No service address is given."));
    if (!url.isValid())
        throw Error(QStringLiteral("\"%1\" is not an address.").arg(trimmed));
    if (url.scheme() != QLatin1String("https"))
        throw Error(QStringLiteral("\"%1\" is not an https:// address; the service is reached "
                                   "only over HTTPS.")
                        .arg(trimmed));
    if (url.host().isEmpty())
        throw Error(QStringLiteral("\"%1\" names no host.").arg(trimmed));
    if (!url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
        url.hasQuery() || url.hasFragment())
        throw Error(QStringLiteral("\"%1\" must be https://HOST or https://HOST:PORT, with "
                                   "nothing after the host and port.")
                        .arg(trimmed));
    QString base = QStringLiteral("https://") + url.host(QUrl::FullyEncoded);
    // QUrl::host() returns an IPv6 address without its brackets. They must go back on, or the
    // address's own colons would run into the port's.
    if (url.host().contains(QLatin1Char(':')))
        base = QStringLiteral("https://[") + url.host(QUrl::FullyEncoded) + QLatin1Char(']');
    // QUrl reports -1 when the text gives no port; one written out is kept, even 443.
    if (url.port() != -1)
        base += QLatin1Char(':') + QString::number(url.port());
    return base.toStdString();
}

namespace {

std::string checked_ca_file(const QString& path) {
    if (!QDir::isAbsolutePath(path))
        throw Error(QStringLiteral("The CA file \"%1\" is not an absolute path.").arg(path));
    QFile file(path);
    // isFile() goes first, so a directory or a pipe is refused before anything tries to open it.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("The CA file \"%1\" cannot be read.").arg(path));
    return QDir::cleanPath(path).toStdString();
}

} // namespace

ServiceEndpoint checked_service(const QString& url, const QString& ca_file) {
    // The build's CA bundle belongs to the build's address: another service named without a
    // CA is verified by the system's CAs.
    ServiceEndpoint endpoint;
    endpoint.base_url = checked_service_url(url);
    const QString ca = ca_file.trimmed();
    // Assigned even when empty, to replace whatever CA bundle the default-made endpoint starts
    // with.
    endpoint.ca_bundle = ca.isEmpty() ? std::string() : checked_ca_file(ca);
    return endpoint;
}

ServiceEndpoint parse_service_file(const QString& text) {
    // Stays unset until a url line is seen, so a missing line and an empty "url =" get different
    // messages.
    std::optional<QString> url;
    QString ca;
    int number = 0;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        // Counted before blank and comment lines are skipped, so messages give the line an editor
        // shows.
        ++number;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Refuses -1 (no equals sign) and 0 (nothing before it). Only the first sign splits: "ca =
        // /a=b.pem" yields "/a=b.pem". A repeated key overwrites the earlier value.
        if (equals <= 0)
            throw Error(QStringLiteral("Line %1 is not \"key = value\".").arg(number));
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("url"))
            url = value;
        else if (key == QLatin1String("ca"))
            ca = value;
        else
            throw Error(QStringLiteral("Line %1: unknown key \"%2\" (known: url, ca).")
                            .arg(number)
                            .arg(key));
    }
    if (!url)
        throw Error(QStringLiteral("The file gives no \"url = https://HOST\" line."));
    return checked_service(*url, ca);
}

ConfiguredService configured_service(const QString& user_file, const QString& system_file) {
    ConfiguredService chosen;
    for (const QString& path : {user_file, system_file}) {
        if (!QFileInfo::exists(path))
            continue;
        try {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                throw Error(QStringLiteral("It cannot be read: %1.").arg(file.errorString()));
            // The endpoint changes only once parsing has returned; a throw leaves the defaults in
            // place and `file` empty.
            chosen.endpoint = parse_service_file(QString::fromUtf8(file.readAll()));
            chosen.file = path;
        } catch (const Error& e) {
            chosen.problem =
                QStringLiteral("The service file %1 is not used: %2").arg(path, e.message());
        }
        // Reached after a refusal too: a broken user file does not fall through to the machine's
        // file.
        break;
    }
    return chosen;
}

void write_service_file(const QString& path, const ServiceEndpoint& service) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw Error(QStringLiteral("Could not create the folder of %1.").arg(path));
    QByteArray text = "# The Tandrel service this user's client talks to.\nurl = " +
                      QByteArray::fromStdString(service.base_url) + '\n';
    if (!service.ca_bundle.empty())
        text += "ca = " + QByteArray::fromStdString(service.ca_bundle) + '\n';
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and commit() renames it over the target; if an earlier
    // step fails, commit() is not reached and the old file stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        throw Error(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
}

QString service_host(const std::string& base_url) {
    const QUrl url(QString::fromStdString(base_url));
    // Text in which QUrl finds no host is returned whole, so the user still sees something.
    if (url.host().isEmpty())
        return QString::fromStdString(base_url);
    QString host = url.host();
    if (url.port() != -1)
        host += QLatin1Char(':') + QString::number(url.port());
    return host;
}

} // namespace tandrel
