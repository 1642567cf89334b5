#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// A database of its own for one test, in the PostgreSQL cluster that the tests of the
// "postgres" label share (tests/server/postgres_cluster). The cluster's state file is named by
// TANDREL_TEST_POSTGRES; without it a test runs on SQLite only.
namespace tandrel::test {

// Whether this run has the cluster (TANDREL_TEST_POSTGRES is set).
bool postgres_available();

// Creates an empty database with a name no other test uses and returns its postgresql:// URL;
// empty with *why set when the cluster cannot be reached.
QString new_postgres_database(QString* why = nullptr);

// One statement with text parameters ($1, $2, ...) on the database at `url`, as a test reaches
// behind a server: the first column of the first row (empty when no row came), or nothing when
// it failed.
std::optional<QString> postgres_query(const QString& url, const QString& sql,
                                      const QStringList& params = {});

} // namespace tandrel::test
