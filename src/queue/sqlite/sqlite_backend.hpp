// sqlite_backend.hpp -- what the store's thread runs on the SQLite file: transactions and intake
// SQL
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "queue/intake.hpp"
#include "queue/sqlite/sqlite_connection.hpp"
#include "queue/store_thread.hpp"

namespace queue {

// What the store's thread runs on the SQLite file: the group commit's
// transactions, intake's own steps, and the chat moves kept in memory beside
// the file. The store's calls (SqliteStore) are made on it.
struct SqliteBackend final : StoreTransactions, IntakeRows {
  explicit SqliteBackend(sqlite3* db) : file(db) {}
  // The thread writes what still waits while the file and the moves are there.
  ~SqliteBackend() { thread.Stop(); }

  MaybeError Begin() override {
    movesAtBegin = moves;
    return file.Exec("BEGIN IMMEDIATE", "begin");
  }
  MaybeError Savepoint() override {
    movesAtSavepoint = moves;
    return file.Exec("SAVEPOINT job", "savepoint");
  }
  bool UndoSavepoint() override {
    moves = movesAtSavepoint;
    return file.InTransaction() && !file.Exec("ROLLBACK TO job", "rollback");
  }
  MaybeError ReleaseSavepoint() override { return file.Exec("RELEASE job", "release"); }
  MaybeError Commit() override {
    MaybeError e = file.Exec("COMMIT", "commit");
    // The first write that lands after a failed one empties the log: what a
    // write that failed half way left there is room that a nearly full disk
    // needs back, and the log would otherwise keep its size.
    if (!e && thread.WriteFailing()) file.Exec("PRAGMA wal_checkpoint(TRUNCATE)", "checkpoint");
    return e;
  }
  void Rollback() override {
    if (file.InTransaction()) file.Exec("ROLLBACK", "rollback");
    moves = movesAtBegin;
  }

  std::variant<std::optional<std::string>, Error> MovedTo(const std::string& chatId) override {
    auto it = moves.find(chatId);
    if (it == moves.end()) return std::nullopt;
    return std::optional<std::string>(it->second);
  }

  std::variant<std::int64_t, Error> InsertItem(const NewItem& item,
                                               const std::string& chatId) override {
    if (MaybeError e = file.Change(
            "INSERT INTO items (chat_id, trigger, text, queued_at) VALUES (?1, ?2, ?3, ?4)",
            std::string_view(chatId), std::string_view(item.trigger), std::string_view(item.text),
            item.queuedAt)) {
      return *e;
    }
    const std::int64_t id = file.LastRowId();
    // Written apart, so that a relay without routes or edits writes what it always did.
    if (item.target) {
      const ItemTarget& t = *item.target;
      if (MaybeError e = file.Change("UPDATE items SET target_thread_id = ?2, target_silent = ?3, "
                                     "route = ?4 WHERE id = ?1",
                                     id, t.threadId, static_cast<std::int64_t>(t.silent),
                                     std::string_view(t.route))) {
        return *e;
      }
    }
    if (item.run) {
      const ItemRun& run = *item.run;
      if (MaybeError e =
              file.Change("UPDATE items SET execution_id = ?2, execution_thread_id = "
                          "?3, reply = ?4 WHERE id = ?1",
                          id, run.executionId, run.threadId,
                          run.reply ? std::optional<std::string_view>(*run.reply) : std::nullopt)) {
        return *e;
      }
    }
    if (!item.replyMarkup.empty()) {
      if (MaybeError e = file.Change("UPDATE items SET reply_markup = ?2 WHERE id = ?1", id,
                                     std::string_view(item.replyMarkup))) {
        return *e;
      }
    }
    return id;
  }

  std::variant<std::int64_t, Error> FailuresSoFar(const StreakUpdate& u) override {
    constexpr std::int64_t kKeepSeconds = 30LL * 86400;
    if (MaybeError e =
            file.Change("DELETE FROM job_outcomes WHERE updated_at < ?1", u.at - kKeepSeconds)) {
      return *e;
    }
    std::int64_t before = 0;
    if (MaybeError e = file.Query(
            "SELECT failures FROM job_outcomes WHERE job_id = ?1",
            [&](sqlite3_stmt* st) { before = sqlite3_column_int64(st, 0); },
            std::string_view(u.jobId))) {
      return *e;
    }
    return before;
  }

  MaybeError KeepFailures(const StreakUpdate& u, std::int64_t failures) override {
    return file.Change(
        "INSERT OR REPLACE INTO job_outcomes (job_id, failures, updated_at) VALUES (?1, ?2, ?3)",
        std::string_view(u.jobId), failures, u.at);
  }

  SqliteConnection file;
  bool remembers = false;  // the file has the tables of earlier notifications
  std::unordered_map<std::string, std::string> moves;  // from chat -> to chat
  std::unordered_map<std::string, std::string> movesAtBegin, movesAtSavepoint;
  StoreThread thread{*this};
};

// The file at `path`, opened or created, checked and brought to the current
// schema, as Store::Open describes; its thread not yet started.
std::variant<std::unique_ptr<SqliteBackend>, Error> OpenSqliteBackend(const std::string& path,
                                                                      bool remember);

}  // namespace queue
