#pragma once

#include <span>

// The tables of both engines, side by side in schema.cpp: a table or column is added there, to
// both lists, and nowhere else.
namespace tandrel::server {

struct Schema {
    // What a new database starts from (null: nothing before the first migration).
    const char* initial = nullptr;
    // migrations[i] takes a database from schema version i to i + 1, inside one transaction.
    std::span<const char* const> migrations;
    int latest() const { return static_cast<int>(migrations.size()); }
};

const Schema& sqlite_schema();
const Schema& postgres_schema();

} // namespace tandrel::server
