// sqlite_schema.cpp -- the queue file's schema, its versions and migrations, and the checks at open
#include "queue/sqlite/sqlite_schema.hpp"

#include <algorithm>
#include <variant>

#include "queue/schema_steps.hpp"

namespace queue {
namespace {

// Marks the file as this relay's queue ("NRLQ"), so that another program's
// database is refused rather than written into.
constexpr int kApplicationId = 0x4E524C51;

// The file's schema as a list of steps: step k brings a file of version k-1 to
// version k, and a new file takes every step, so a change of schema is one new
// entry at the end. A released step never changes, since files made by it
// exist. All steps a file needs run in one transaction, so a file is never
// left half way between two versions.
struct Migration {
  int version;
  const char* sql;  // none: the step only adds the columns of kColumns with its version
};

// Columns added by a step, each only where it is missing: a relay that knows
// only version 1 resets the version when it probes, and its step runs again.
struct AddedColumn {
  int version;
  const char* name;
  const char* declaration;
};
constexpr AddedColumn kColumns[] = {
    {3, "target_thread_id", "INTEGER"},  // NULL: the "telegram" settings decide
    {3, "target_silent", "INTEGER"},
    {3, "route", "TEXT"},
    {3, "execution_id", "INTEGER"},  // NULL: it edits nothing and is never edited
    {3, "execution_thread_id", "INTEGER"},
    {3, "reply", "TEXT"},                           // the reply after its edit; NULL: none
    {3, "reply_to", "INTEGER NOT NULL DEFAULT 0"},  // edited: it goes next as a reply to this
    {4, "reply_markup", "TEXT"},                    // the buttons under it; NULL: none
    {5, "tail_text", "TEXT"},  // its text with its log's last lines, once asked for; NULL: not yet
};
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE items (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  chat_id         TEXT    NOT NULL,
  trigger         TEXT    NOT NULL,
  text            TEXT    NOT NULL,
  queued_at       INTEGER NOT NULL,                    -- Unix seconds
  state           TEXT    NOT NULL DEFAULT 'pending',  -- pending or given_up
  attempts        INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0,          -- Unix milliseconds
  last_error      TEXT
);
CREATE INDEX items_waiting ON items (state, chat_id, id);
CREATE TABLE chat_moves (
  from_chat TEXT PRIMARY KEY,
  to_chat   TEXT NOT NULL
);
)sql"},
    // The requests of the last minute, so that the flood limits hold across a
    // restart. IF NOT EXISTS: a relay that knows only version 1 resets the
    // version when it probes, and the step then runs again.
    {2, R"sql(
CREATE TABLE IF NOT EXISTS sends (
  chat_id TEXT    NOT NULL,
  sent_at INTEGER NOT NULL  -- Unix milliseconds
);
CREATE INDEX IF NOT EXISTS sends_by_time ON sends (sent_at);
)sql"},
    // Where a route sends an item within its chat, and which execution it
    // belongs to, for one message per execution. Columns rather than tables
    // of their own, which would cost a page each in every file, used or not.
    {3, nullptr},
    // The buttons under an item's summary, as they are sent.
    {4, nullptr},
    // An item's text with its log's last lines, asked for once before its first send.
    {5, nullptr},
};

static_assert(NumberedInOrder(kMigrations), "step k must be the k-th entry");
constexpr int kSchemaVersion = LastVersion(kMigrations);

// Scratch space for the write probe. It holds nothing of value, so it stands
// outside the versions: files written before it existed get it at their next
// open, whatever their version.
constexpr const char* kProbeTable =
    "CREATE TABLE IF NOT EXISTS write_probe (id INTEGER PRIMARY KEY, room BLOB NOT NULL)";
// Checks, before anything is written, that the file is a queue this relay can
// use. Returns the schema version it holds; 0 for a new file.
std::variant<int, Error> inspectFile(SqliteConnection& file, const std::string& path) {
  // SQLite falls back to reading a file it may not write, and says so only
  // here; every later write would fail, so the start must.
  if (sqlite3_db_readonly(file.Handle(), "main") == 1) {
    return Error{path + ": the file can be read but not written (check its owner and mode)"};
  }
  // Reading the schema first is what finds a file that is not a database.
  const auto tables = file.QueryOne<std::int64_t>("SELECT count(*) FROM sqlite_schema");
  if (!tables) return Error{file.Describe(path)};
  if (*tables == 0) return 0;
  const auto id = file.QueryOne<std::int64_t>("PRAGMA application_id");
  if (id != kApplicationId) {
    return Error{path + ": the file is a database, but not a notification queue"};
  }
  const auto version = file.QueryOne<std::int64_t>("PRAGMA user_version");
  if (!version) return Error{file.Describe(path)};
  if (*version > kSchemaVersion) {
    return Error{path + ": the queue file is of a newer version (" + std::to_string(*version) +
                 ") than this relay knows (" + std::to_string(kSchemaVersion) + ")"};
  }
  if (*version < 0) {
    return Error{path + ": the queue file is of an unknown version (" + std::to_string(*version) +
                 ")"};
  }
  // Before versions were kept, the field was the probe's scratch space, so 0
  // (and 1) both mean the first schema.
  return std::max<int>(1, static_cast<int>(*version));
}

MaybeError setJournal(SqliteConnection& file, const std::string& path) {
  if (file.QueryOne<std::string>("PRAGMA journal_mode=WAL") != "wal") {
    return Error{file.Describe(path + ": write-ahead log")};
  }
  return file.Exec("PRAGMA synchronous=FULL", path);
}

// Takes the file from `version` to the current schema, and writes it even
// when it is current, since a file that takes no write must not be served.
MaybeError migrate(SqliteConnection& file, const std::string& path, int version) {
  if (MaybeError e = file.Exec("BEGIN IMMEDIATE", path + ": the file cannot be written")) return e;
  MaybeError failure;
  for (const Migration& step : kMigrations) {
    if (step.version <= version) continue;
    const std::string doing =
        path + ": bringing the file to version " + std::to_string(step.version);
    if (step.sql != nullptr) failure = file.Exec(step.sql, doing);
    for (const AddedColumn& c : kColumns) {
      if (failure || c.version != step.version) continue;
      const std::string exists =
          std::string("SELECT count(*) FROM pragma_table_info('items') WHERE name = '") + c.name +
          "'";
      if (file.QueryOne<std::int64_t>(exists.c_str()) == 1) continue;
      const std::string add =
          std::string("ALTER TABLE items ADD COLUMN ") + c.name + " " + c.declaration;
      failure = file.Exec(add.c_str(), doing);
    }
    if (failure) break;
  }
  if (!failure) {
    const std::string stamp = std::string(kProbeTable) +
                              ";INSERT OR REPLACE INTO write_probe (id, room) VALUES (1, x'');"
                              "PRAGMA application_id=" +
                              std::to_string(kApplicationId) +
                              ";PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";COMMIT";
    failure = file.Exec(stamp.c_str(), path + ": the file cannot be written");
  }
  if (failure && file.InTransaction()) file.Exec("ROLLBACK", "rollback");
  return failure;
}

}  // namespace

int StoreSchemaVersion() { return kSchemaVersion; }

MaybeError PrepareMemory(SqliteConnection& file, const std::string& path) {
  // Outside the versions, like the probe's table: only the files of relays
  // that edit messages or count streaks pay for them. Both stay small, since
  // they are pruned by age; without rowid, each is a single tree.
  return file.Exec(R"sql(
CREATE TABLE IF NOT EXISTS execution_messages (
  execution_id INTEGER NOT NULL,
  chat_id      TEXT    NOT NULL,
  thread_id    INTEGER NOT NULL,
  message_id   INTEGER NOT NULL,
  sent_at      INTEGER NOT NULL,  -- Unix seconds
  PRIMARY KEY (execution_id, chat_id, thread_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS job_outcomes (
  job_id     TEXT    PRIMARY KEY,
  failures   INTEGER NOT NULL,  -- in a row, up to the last outcome
  updated_at INTEGER NOT NULL   -- Unix seconds
) WITHOUT ROWID;
)sql",
                   path + ": making room for the messages of executions");
}

MaybeError PrepareFile(SqliteConnection& file, const std::string& path) {
  auto version = inspectFile(file, path);
  if (auto* e = std::get_if<Error>(&version)) return *e;
  if (MaybeError e = setJournal(file, path)) return e;
  if (MaybeError e = migrate(file, path, std::get<int>(version))) return e;
  // A file that opens may still be damaged further in; better to find out now.
  const auto check = file.QueryOne<std::string>("PRAGMA quick_check");
  if (check != "ok") return Error{path + ": the file is damaged (" + check.value_or("") + ")"};
  return std::nullopt;
}

}  // namespace queue
