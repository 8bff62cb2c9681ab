// sqlite_schema.hpp -- the queue file's schema, its versions and migrations, and the checks at open
#pragma once

#include <string>

#include "base/error.hpp"
#include "queue/sqlite/sqlite_connection.hpp"

namespace queue {

// The schema version that PrepareFile leaves a file at.
int StoreSchemaVersion();

// Makes a freshly opened file ready to serve as the queue, or says why it
// cannot: one that cannot be written, is not a database, is a database of
// something else, of a newer schema, or damaged. An older file is brought up
// to date.
MaybeError PrepareFile(SqliteConnection& file, const std::string& path);

// The tables that remember earlier notifications (the message of each
// execution, each job's run of failures), made when missing.
MaybeError PrepareMemory(SqliteConnection& file, const std::string& path);

}  // namespace queue
