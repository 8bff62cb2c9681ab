// queue_sqlite_database.cpp -- the queue file of a relay, opened beside it for a command
#include <sqlite3.h>

#include "ctl/queue_database.hpp"

namespace ctl {
namespace {

// Longer than any write of a relay's, which the command waits behind.
constexpr int kBusyMs = 10000;

// Owns the handle it is given and closes it at the end. Run finalizes its statement before it
// returns, since sqlite3_close refuses a connection that still has one.
class SqliteQueue final : public QueueDatabase {
 public:
  SqliteQueue(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteQueue() override { sqlite3_close(db_); }

  std::variant<Rows, Error> Run(const std::string& sql, const Values& values) override {
    sqlite3_stmt* st = nullptr;
    // A failed prepare leaves `st` null, so there is nothing to finalize on this path.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return failure();
    // SQLite numbers "$2" by where it first stands, so each value is bound by its name.
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::string name = "$";  // appended, since GCC 12 warns falsely on "$" + std::string
      name += std::to_string(i + 1);
      const int at = sqlite3_bind_parameter_index(st, name.c_str());
      // The statement does not use this value; the others still bind under their own numbers.
      if (at == 0) continue;
      sqlite3_bind_text(st, at, values[i].data(), static_cast<int>(values[i].size()),
                        SQLITE_TRANSIENT);
    }
    Rows rows;
    int step;
    while ((step = sqlite3_step(st)) == SQLITE_ROW) {
      Row& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // The text is asked for before its size: this call may convert the value, and
        // sqlite3_column_bytes then counts the converted form.
        const unsigned char* text = sqlite3_column_text(st, c);
        if (text == nullptr) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
        }
      }
    }
    // Finalizing after a failed step reports that same error again, so failure() can still read
    // its message.
    sqlite3_finalize(st);
    if (step != SQLITE_DONE) return failure();
    return rows;
  }

  // Takes the write lock now, so a wait for a relay, up to kBusyMs, happens here and not at the
  // first write.
  MaybeError Begin() override { return exec("BEGIN IMMEDIATE"); }
  MaybeError Commit() override { return exec("COMMIT"); }
  void Rollback() override {
    // Autocommit is off only inside a transaction. SQLite ends one by itself after some errors,
    // and a ROLLBACK would then fail.
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  }
  std::string Called() const override { return path_; }
  std::string ItemsTable() const override { return "items"; }

 private:
  Error failure() const { return Error{path_ + ": " + AsClause(sqlite3_errmsg(db_))}; }

  MaybeError exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failure();
    return std::nullopt;
  }

  sqlite3* db_;
  std::string path_;
};

}  // namespace

std::unique_ptr<QueueDatabase> OpenSqliteQueue(const std::string& path, std::string& error) {
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (opened != SQLITE_OK) {
    error = path + ": " + AsClause(db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)) +
            " (the relay makes the file at its first start in queue mode)";
    // A failed open usually still hands back a handle that must be closed; closing null does
    // nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyMs);
  auto queue = std::make_unique<SqliteQueue>(db, path);
  // Opening reads little of the file, so one that is no database at all tends to fail here first.
  // The count gives one row, "0" or "1".
  auto tables = queue->Run("SELECT count(*) FROM sqlite_schema WHERE name = 'items'", {});
  if (auto* e = std::get_if<Error>(&tables)) {
    error = e->message;
    return nullptr;
  }
  if (std::get<Rows>(tables).at(0).at(0) != "1") {
    error = path + ": the file holds no notification queue";
    return nullptr;
  }
  return queue;
}

}  // namespace ctl
