// sqlite_connection.cpp -- the queue file's SQLite handle: statements prepared once, failures told
#include "queue/sqlite/sqlite_connection.hpp"

namespace queue {

// Closes the handle and turns its failures into text. Cached statements are finalized first, since
// sqlite3_close refuses a handle that still has any.
SqliteConnection::~SqliteConnection() {
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

std::string SqliteConnection::Describe(std::string_view doing) const {
  return std::string(doing) + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

MaybeError SqliteConnection::Exec(const char* sql, std::string_view doing) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  Error e{std::string(doing) + ": " + (message ? message : sqlite3_errmsg(db_))};
  sqlite3_free(message);
  return e;
}

std::string ColumnText(sqlite3_stmt* st, int at) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, at));
  // The length comes from SQLite, so text with a zero byte inside stays whole; NULL reads as an
  // empty string.
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, at))) : "";
}

}  // namespace queue
