/*
 * Creates databases and runs single statements through libpq, opening and closing a connection of
 * its own in each call. The URL returned by new_postgres_database() is what postgres_query()
 * expects. Nothing here drops a database again, so they last as long as the cluster keeps them.
 */
#include "support/postgres_database.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <libpq-fe.h>

#include <vector>

namespace tandrel::test {

namespace {

// Only the first line counts, without its line end. An unset variable gives an empty file name,
// open() fails and the result is empty.
QString admin_url() {
    QFile state(qEnvironmentVariable("TANDREL_TEST_POSTGRES"));
    if (!state.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(state.readLine()).trimmed();
}

} // namespace

bool postgres_available() {
    return !qEnvironmentVariableIsEmpty("TANDREL_TEST_POSTGRES");
}

QString new_postgres_database(QString* why) {
    const auto fail = [&](const QString& text) {
        if (why)
            *why = text;
        return QString();
    };
    const QString admin = admin_url();
    if (admin.isEmpty())
        return fail(QStringLiteral("no cluster URL in the file named by TANDREL_TEST_POSTGRES"));
    // The process ID separates test programs running at once, the counter separates calls within
    // one, and the random part covers a reused process ID. Process 4711, first call, random value
    // 255 gives t_4711_0_000000ff.
    static QAtomicInt counter;
    // Letters, digits and '_' only, so the name needs no quoting beyond the double quotes.
    const QString name = QStringLiteral("t_%1_%2_%3")
                             .arg(QCoreApplication::applicationPid())
                             .arg(counter.fetchAndAddRelaxed(1))
                             .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    PGconn* conn = PQconnectdb(admin.toUtf8().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        // libpq owns this text and PQfinish() frees it, so it is copied first. PQfinish() is
        // needed even after a failed connection.
        const QString message = QString::fromUtf8(PQerrorMessage(conn));
        PQfinish(conn);
        return fail(QStringLiteral("cannot reach the test cluster: ") + message);
    }
    // A database name cannot be passed as a parameter, so it is built into the statement.
    PGresult* r = PQexec(conn, ("CREATE DATABASE \"" + name + "\"").toUtf8().constData());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const QString message = QString::fromUtf8(PQresultErrorMessage(r));
    PQclear(r);
    PQfinish(conn);
    if (!ok)
        return fail(QStringLiteral("CREATE DATABASE failed: ") + message);
    // Swaps the database name and keeps the rest: ".../postgres" becomes ".../t_4711_0_000000ff".
    // This needs the last '/' of the URL to be the one before the name.
    return admin.left(admin.lastIndexOf(QLatin1Char('/')) + 1) + name;
}

std::optional<QString> postgres_query(const QString& url, const QString& sql,
                                      const QStringList& params) {
    PGconn* conn = PQconnectdb(url.toUtf8().constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        PQfinish(conn);
        return std::nullopt;
    }
    // Owns the bytes that values points into, so it must stay alive and unchanged until
    // PQexecParams() returns.
    std::vector<QByteArray> texts;
    for (const QString& p : params)
        texts.push_back(p.toUtf8());
    std::vector<const char*> values;
    for (const QByteArray& t : texts)
        values.push_back(t.constData());
    // With no types given the server infers them; the final 0 asks for results as text.
    PGresult* r = PQexecParams(conn, sql.toUtf8().constData(), int(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0);
    std::optional<QString> out;
    const auto status = PQresultStatus(r);
    // A statement that worked but gave no row yields an empty string, and so does an SQL NULL;
    // only a failure leaves out without a value.
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        out = PQntuples(r) > 0 && PQnfields(r) > 0 ? QString::fromUtf8(PQgetvalue(r, 0, 0))
                                                   : QString();
    PQclear(r);
    PQfinish(conn);
    return out;
}

} // namespace tandrel::test
