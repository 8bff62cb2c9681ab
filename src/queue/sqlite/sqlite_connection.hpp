// sqlite_connection.hpp -- the queue file's SQLite handle: statements prepared once, failures told
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace queue {

// Takes the handle as sqlite3_open_v2 leaves it, even after a failed open,
// since SQLite wants that one closed too.
class SqliteConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* Handle() const { return db_; }
  // "doing: " and SQLite's words for the last failure.
  std::string Describe(std::string_view doing) const;
  MaybeError Exec(const char* sql, std::string_view doing);
  // SQLite may end a transaction itself, after an I/O error.
  bool InTransaction() const { return !sqlite3_get_autocommit(db_); }
  std::int64_t LastRowId() const { return sqlite3_last_insert_rowid(db_); }

  // The single value a PRAGMA or count query answers.
  template <typename T>
  std::optional<T> QueryOne(const char* sql);

  // Runs `sql` with `args` bound in order, calling `row` for each row it yields.
  template <typename Row, typename... Args>
  MaybeError Query(const char* sql, Row&& row, const Args&... args);
  template <typename... Args>
  MaybeError Change(const char* sql, const Args&... args) {
    return Query(
        sql, [](sqlite3_stmt*) {}, args...);
  }
  // Each id goes through the same statement; batches are a few dozen at most.
  template <typename... Args>
  MaybeError ForEach(const std::vector<std::int64_t>& ids, const char* sql, const Args&... args) {
    for (std::int64_t id : ids) {
      if (MaybeError e = Change(sql, id, args...)) return e;
    }
    return std::nullopt;
  }

 private:
  static void bindOne(sqlite3_stmt* st, int at, std::int64_t v) { sqlite3_bind_int64(st, at, v); }
  static void bindOne(sqlite3_stmt* st, int at, std::string_view v) {
    sqlite3_bind_text(st, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  static void bindOne(sqlite3_stmt* st, int at, std::optional<std::string_view> v) {
    if (v) {
      bindOne(st, at, *v);
    } else {
      sqlite3_bind_null(st, at);
    }
  }

  sqlite3* db_;
  // Keyed by the text's address: every statement is a constant of the code.
  std::map<const char*, sqlite3_stmt*> statements_;
};

std::string ColumnText(sqlite3_stmt* st, int at);

template <typename T>
std::optional<T> SqliteConnection::QueryOne(const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::optional<T> v;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    if constexpr (std::is_integral_v<T>) {
      v = sqlite3_column_int64(st, 0);
    } else {
      v = T(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
  }
  sqlite3_finalize(st);
  return v;
}

template <typename Row, typename... Args>
MaybeError SqliteConnection::Query(const char* sql, Row&& row, const Args&... args) {
  sqlite3_stmt*& st = statements_[sql];
  if (st == nullptr &&
      sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    return Error{Describe("prepare")};
  }
  sqlite3_reset(st);
  int at = 0;
  (bindOne(st, ++at, args), ...);
  int step = 0;
  while ((step = sqlite3_step(st)) == SQLITE_ROW) row(st);
  if (step != SQLITE_DONE) return Error{Describe("write")};
  return std::nullopt;
}

}  // namespace queue
