#pragma once

#include <QString>

// A database of its own for one test, in the PostgreSQL cluster that the tests of the
// "postgres" label share (tests/server/postgres_cluster). The cluster's state file is named by
// TANDREL_TEST_POSTGRES; without it a test runs on SQLite only.
namespace tandrel::test {

// Whether this run has the cluster (TANDREL_TEST_POSTGRES is set).
bool postgres_available();

// Creates an empty database with a name no other test uses and returns its postgresql:// URL;
// empty with *why set when the cluster cannot be reached.
QString new_postgres_database(QString* why = nullptr);

} // namespace tandrel::test
