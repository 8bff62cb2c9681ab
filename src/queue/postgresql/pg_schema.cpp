// pg_schema.cpp -- the queue's tables in PostgreSQL, their versions and migrations
#include "queue/postgresql/pg_schema.hpp"

#include <chrono>
#include <string>

#include "queue/schema_steps.hpp"

namespace queue {
namespace {

// As in the SQLite file: step k brings version k-1 to version k, a new
// database takes every step, and a released step never changes. Each entry is
// one statement, since PQexecParams takes no more.
struct PgMigration {
  int version;
  const char* const* statements;  // ends with nullptr
};

constexpr const char* kVersion1[] = {
    R"sql(CREATE TABLE notify_relay.items (
  id                  bigint  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  chat_id             text    NOT NULL,
  trigger             text    NOT NULL,
  text                text    NOT NULL,
  queued_at           bigint  NOT NULL,                    -- Unix seconds
  state               text    NOT NULL DEFAULT 'pending',  -- pending or given_up
  attempts            bigint  NOT NULL DEFAULT 0,
  next_attempt_at     bigint  NOT NULL DEFAULT 0,          -- Unix milliseconds
  last_error          text,
  target_thread_id    bigint,  -- NULL: the "telegram" settings decide
  target_silent       boolean,
  route               text,
  execution_id        bigint,  -- NULL: it edits nothing and is never edited
  execution_thread_id bigint,
  reply               text,
  reply_to            bigint  NOT NULL DEFAULT 0
))sql",
    "CREATE INDEX items_waiting ON notify_relay.items (state, chat_id, id)",
    // What was taken in, kept apart from the items so that a copy arriving
    // after its original was delivered (and deleted) is still known.
    R"sql(CREATE TABLE notify_relay.intake_keys (
  execution_key text   NOT NULL,
  trigger       text   NOT NULL,
  chat_id       text   NOT NULL,  -- as addressed, before any move
  thread_id     bigint NOT NULL,
  queued_at     bigint NOT NULL,  -- Unix seconds
  PRIMARY KEY (execution_key, trigger, chat_id, thread_id)
))sql",
    "CREATE INDEX intake_keys_by_age ON notify_relay.intake_keys (queued_at)",
    R"sql(CREATE TABLE notify_relay.chat_moves (
  from_chat text PRIMARY KEY,
  to_chat   text NOT NULL
))sql",
    R"sql(CREATE TABLE notify_relay.sends (
  id      bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  chat_id text   NOT NULL,
  sent_at bigint NOT NULL  -- Unix milliseconds
))sql",
    "CREATE INDEX sends_by_time ON notify_relay.sends (sent_at)",
    R"sql(CREATE TABLE notify_relay.execution_messages (
  execution_id bigint NOT NULL,
  chat_id      text   NOT NULL,
  thread_id    bigint NOT NULL,
  message_id   bigint NOT NULL,
  sent_at      bigint NOT NULL,  -- Unix seconds
  PRIMARY KEY (execution_id, chat_id, thread_id)
))sql",
    R"sql(CREATE TABLE notify_relay.job_outcomes (
  job_id     text   PRIMARY KEY,
  failures   bigint NOT NULL,  -- in a row, up to the last outcome
  updated_at bigint NOT NULL   -- Unix seconds
))sql",
    "CREATE TABLE notify_relay.write_probe (id integer PRIMARY KEY, room text NOT NULL)",
    nullptr,
};

// Relays that share the database take turns per chat.
constexpr const char* kVersion2[] = {
    "CREATE SEQUENCE notify_relay.turns",
    R"sql(CREATE TABLE notify_relay.chat_leases (
  chat_id     text        PRIMARY KEY,
  holder      text        NOT NULL,  -- host/pid/random of the relay delivering it
  turn        bigint      NOT NULL,  -- new each time the chat is taken afresh
  lease_until timestamptz NOT NULL   -- the server's clock, which every relay shares
))sql",
    nullptr,
};

constexpr PgMigration kMigrations[] = {
    {1, kVersion1},
    {2, kVersion2},
};

static_assert(NumberedInOrder(kMigrations), "step k must be the k-th entry");
constexpr int kSchemaVersion = LastVersion(kMigrations);

// Columns of the items added beside the versions, each where it is missing:
// a relay that knows none of them still takes and sends every item, so
// relays of both kinds share the database while they are upgraded one by one.
struct PgAddedColumn {
  const char* name;
  const char* declaration;
};
constexpr PgAddedColumn kAddedColumns[] = {
    {"reply_markup", "text"},  // the buttons under an item's summary; NULL: none
    {"tail_text", "text"},     // its text with its log's last lines, once asked for; NULL: not yet
};

// Relays that start together take turns at the schema: CREATE ... IF NOT
// EXISTS alone can still collide. The key is this relay's own ("NRLQ").
constexpr std::int64_t kMigrationLock = 0x4E524C51;

MaybeError step(PgConnection& db, const char* sql, const std::string& doing) {
  PgRows r = db.Exec(sql);
  if (r.error) return Error{doing + ": " + r.error->message};
  return std::nullopt;
}

MaybeError migrate(PgConnection& db) {
  const std::string preparing = "preparing the schema notify_relay";
  if (MaybeError e = step(db, "BEGIN", preparing)) return e;
  if (MaybeError e = step(db, "SET LOCAL lock_timeout = '50s'", preparing)) return e;
  PgRows locked = db.Exec("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
  if (locked.error) return Error{preparing + ": " + locked.error->message};
  if (MaybeError e = step(db, "CREATE SCHEMA IF NOT EXISTS notify_relay", preparing)) return e;
  if (MaybeError e = step(db,
                          "CREATE TABLE IF NOT EXISTS notify_relay.schema_version "
                          "(version integer NOT NULL)",
                          preparing)) {
    return e;
  }
  PgRows held = db.Exec("SELECT version FROM notify_relay.schema_version");
  if (held.error) return Error{preparing + ": " + held.error->message};
  int version = 0;
  if (!held.rows.empty() && held.rows[0][0]) version = std::stoi(*held.rows[0][0]);
  if (version > kSchemaVersion) {
    return Error{"the schema notify_relay is of a newer version (" + std::to_string(version) +
                 ") than this relay knows (" + std::to_string(kSchemaVersion) + ")"};
  }
  for (const PgMigration& m : kMigrations) {
    if (m.version <= version) continue;
    const std::string doing =
        "bringing the schema notify_relay to version " + std::to_string(m.version);
    for (const char* const* sql = m.statements; *sql != nullptr; ++sql) {
      if (MaybeError e = step(db, *sql, doing)) return e;
    }
  }
  for (const PgAddedColumn& c : kAddedColumns) {
    PgRows exists = db.Exec(
        "SELECT count(*) FROM information_schema.columns WHERE table_schema = 'notify_relay' AND "
        "table_name = 'items' AND column_name = $1",
        std::string(c.name));
    if (exists.error) return Error{preparing + ": " + exists.error->message};
    if (exists.rows.at(0).at(0) != "0") continue;
    // Names from the list above alone, never from outside.
    const std::string add =
        std::string("ALTER TABLE notify_relay.items ADD COLUMN ") + c.name + " " + c.declaration;
    if (MaybeError e = step(db, add.c_str(), preparing + ": adding the column " + c.name)) return e;
  }
  PgRows stamped = held.rows.empty()
                       ? db.Exec("INSERT INTO notify_relay.schema_version (version) VALUES ($1)",
                                 std::int64_t{kSchemaVersion})
                       : db.Exec("UPDATE notify_relay.schema_version SET version = $1",
                                 std::int64_t{kSchemaVersion});
  if (stamped.error) return Error{preparing + ": " + stamped.error->message};
  return step(db, "COMMIT", preparing);
}

}  // namespace

int PgSchemaVersion() { return kSchemaVersion; }

// A migration may take a while on a long queue, and relays that start
// together wait for each other's: the start has a minute, where a call of
// the running relay has seconds.
MaybeError PreparePgSchema(PgConnection& db) {
  db.ShareDeadline(PgConnection::Clock::now() + std::chrono::minutes(1));
  MaybeError failure = migrate(db);
  db.ShareDeadline(std::nullopt);
  if (failure && db.InTransaction()) db.Exec("ROLLBACK");
  return failure;
}

}  // namespace queue
