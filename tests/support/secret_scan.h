#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

// The secrets a test has handled (typed passwords, mailed codes, MQTT passwords, tokens, private
// keys) and a search for them in what the programs wrote: logs, stdout, stderr. A secret found
// there is a leak, whichever program wrote it. Tests record from threads of their own (a burst of
// requests at once), so every call may come from any thread.
namespace tandrel::test {

class SecretLedger {
public:
    // Values shorter than a few characters are ignored: they would match by chance.
    void add(const QString& kind, const QByteArray& value);
    void add(const QString& kind, const QString& value) { add(kind, value.toUtf8()); }
    // The secrets in a request or answer of the service, by member name, at any depth: passwords,
    // codes, tokens, and private keys (Base64 of a PEM text, as the credential bundle holds them).
    void add_json(const QJsonValue& value);
    // The body of a PEM private key, line by line (a log may show a piece of it).
    void add_pem(const QString& kind, const QByteArray& pem);
    // Each private key PEM file under `dir`.
    void add_private_keys_under(const QString& dir);

    // Where a recorded secret occurs in the text, described without showing the secret.
    QStringList scan(const QString& where, const QByteArray& text) const;
    // The same for every *.log file under `dir`.
    QStringList scan_logs_under(const QString& dir) const;

private:
    struct Secret {
        QString kind;
        QByteArray value;
    };
    mutable std::mutex mutex_;
    QList<Secret> secrets_;
};

// Fails the running test (or, between tests, ends the program) when `leaks` is not empty.
void fail_on_leaks(const QStringList& leaks);

} // namespace tandrel::test
