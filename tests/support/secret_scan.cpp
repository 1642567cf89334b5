/*
 * Collects secret byte strings and searches text for them. The JSON, PEM and folder readers all
 * feed add(), which filters and stores; scan() searches one text with a copy of that list, and
 * scan_logs_under() hands it the log files one by one. A finding gives the kind, size and place of
 * a secret but not its value, so fail_on_leaks() can print it. A scan knows only what was added
 * before it, so recording has to come first.
 */
#include "support/secret_scan.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <cctype>

namespace tandrel::test {

namespace {

// In bytes, and inclusive: a six-digit code is just long enough to be recorded.
constexpr qsizetype SHORTEST_SECRET = 6;

// Members of the service's requests and answers whose values are secrets.
const char* const SECRET_MEMBERS[] = {"password", "new_password", "mqtt_password", "token", "code"};

} // namespace

void SecretLedger::add(const QString& kind, const QByteArray& value) {
    if (value.size() < SHORTEST_SECRET)
        return;
    std::lock_guard lock(mutex_);
    // Compared by value alone: a secret seen again keeps the kind it was first recorded under.
    for (const Secret& s : secrets_)
        if (s.value == value)
            return;
    secrets_.append({kind, value});
}

void SecretLedger::add_json(const QJsonValue& value) {
    if (value.isArray()) {
        for (const QJsonValue& v : value.toArray())
            add_json(v);
        return;
    }
    if (!value.isObject())
        return;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it->isString()) {
            for (const char* member : SECRET_MEMBERS)
                if (it.key() == QLatin1String(member))
                    add(it.key(), it->toString());
            // Other members named "key" do no harm: add_pem() drops decoded bytes without "PRIVATE
            // KEY" in them.
            if (it.key() == QLatin1String("key"))
                add_pem(QStringLiteral("private key"),
                        QByteArray::fromBase64(it->toString().toLatin1()));
        } else {
            add_json(*it);
        }
    }
}

void SecretLedger::add_pem(const QString& kind, const QByteArray& pem) {
    if (!pem.contains("PRIVATE KEY"))
        return;
    for (const QByteArray& line : pem.split('\n')) {
        const QByteArray body = line.trimmed();
        // BEGIN and END lines are the same in every key of a type, and a short last line could
        // match by chance.
        if (!body.startsWith("-----") && body.size() >= 16)
            add(kind, body);
    }
}

void SecretLedger::add_private_keys_under(const QString& dir) {
    QDirIterator it(dir, {QStringLiteral("*.pem"), QStringLiteral("*.key")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.size() < 64 * 1024 && f.open(QIODevice::ReadOnly))
            add_pem(QStringLiteral("private key in %1").arg(it.fileName()), f.readAll());
    }
}

QStringList SecretLedger::scan(const QString& where, const QByteArray& text) const {
    const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    QList<Secret> secrets;
    {
        // Searching a copy keeps the lock short, so other threads can go on adding meanwhile.
        std::lock_guard lock(mutex_);
        secrets = secrets_;
    }
    QStringList found;
    for (const Secret& s : secrets) {
        // A short code must stand alone to count: the same digits inside a longer number (a
        // time, a port) are chance.
        qsizetype at = -1;
        // With the secret 123456, the text "port 9123456 code 123456" first hits at 6, joined to
        // the 9; the search resumes at 7 and stops at 18, which stands alone.
        for (qsizetype from = 0; (at = text.indexOf(s.value, from)) >= 0; from = at + 1) {
            const qsizetype end = at + s.value.size();
            // An edge is joined only when the characters on both sides of it are alphanumeric, so
            // a secret that ends in "=" may be followed by a letter and still count.
            const bool joined = (at > 0 && word(text[at - 1]) && word(s.value.front())) ||
                                (end < text.size() && word(text[end]) && word(s.value.back()));
            if (!joined)
                break;
        }
        if (at < 0)
            continue;
        const qsizetype line = text.left(at).count('\n') + 1;
        found << QStringLiteral("%1 (%2 bytes) in %3, line %4")
                     .arg(s.kind)
                     .arg(s.value.size())
                     .arg(where)
                     .arg(line);
    }
    return found;
}

QStringList SecretLedger::scan_logs_under(const QString& dir) const {
    QStringList found;
    QDirIterator it(dir, {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            found << scan(f.fileName(), f.readAll());
    }
    return found;
}

} // namespace tandrel::test

namespace tandrel::test {

void fail_on_leaks(const QStringList& leaks) {
    if (leaks.isEmpty())
        return;
    const QString text = QStringLiteral("secrets written to logs: ") + leaks.join(QStringLiteral("; "));
    // qFail() records the failure and returns to the caller; with no test function current there
    // is nothing to mark as failed, so the program aborts.
    if (QTest::currentTestFunction())
        QTest::qFail(qPrintable(text), __FILE__, __LINE__);
    else
        qFatal("%s", qPrintable(text));
}

} // namespace tandrel::test
