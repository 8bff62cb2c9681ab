// pg_schema.hpp -- the queue's tables in PostgreSQL, their versions and migrations
#pragma once

#include "base/error.hpp"
#include "queue/postgresql/pg_connection.hpp"

namespace queue {

// The schema version that PreparePgSchema leaves the database at.
int PgSchemaVersion();

// Makes the schema "notify_relay" and its tables where they are missing and
// brings older ones up to date, in one transaction; refuses a database whose
// schema is newer than this relay knows.
MaybeError PreparePgSchema(PgConnection& db);

}  // namespace queue
