// sqlite_kept.cpp -- the local file of kept notifications: its tables beside the items, and its SQL
#include <sqlite3.h>

#include <map>

#include "queue/kept_file.hpp"
#include "queue/sqlite/sqlite_backend.hpp"
#include "queue/store_on.hpp"
#include "queue/store_thread.hpp"

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace queue {
namespace {

// Outside the versions, like the tables of earlier notifications: only a
// file that keeps notifications for the database has them. The items
// themselves are the queue file's own rows.
constexpr const char* kKeptTables = R"sql(
CREATE TABLE IF NOT EXISTS kept_notifications (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  execution_key TEXT    NOT NULL,  -- the copy key of each of its items and of its outcome
  job_id        TEXT,              -- the outcome its job's streak counts; NULL: none
  trigger       TEXT    NOT NULL,
  at            INTEGER NOT NULL   -- Unix seconds
);
CREATE TABLE IF NOT EXISTS kept_items (
  item_id INTEGER PRIMARY KEY,
  kept_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS kept_items_by_notification ON kept_items (kept_id, item_id);
)sql";

// The columns are read by position: 0 in Oldest, 1 to 11 in itemAt, so a change of order here must
// be made there too. Ordering by item_id gives a notification's items back in the order their rows
// were added.
constexpr const char* kKeptItems =
    "SELECT k.kept_id, i.chat_id, i.trigger, i.text, i.queued_at, i.target_thread_id, "
    "i.target_silent, i.route, i.execution_id, i.execution_thread_id, i.reply, i.reply_markup FROM "
    "kept_items k "
    "JOIN items i ON i.id = k.item_id WHERE k.kept_id BETWEEN ?1 AND ?2 ORDER BY k.item_id";

// Leaves executionKey unset, since the key stands in the notification's row and not in the item's;
// Oldest fills it in.
NewItem itemAt(sqlite3_stmt* st) {
  NewItem item{ColumnText(st, 1), ColumnText(st, 2), ColumnText(st, 3),
               sqlite3_column_int64(st, 4)};
  // InsertItem writes the three target columns together, so the first one being NULL means that
  // the item had no target at all. A thread id of 0 still counts as a target.
  if (sqlite3_column_type(st, 5) != SQLITE_NULL) {
    item.target = ItemTarget{sqlite3_column_int64(st, 5), sqlite3_column_int64(st, 6) != 0,
                             ColumnText(st, 7)};
  }
  if (sqlite3_column_type(st, 8) != SQLITE_NULL) {
    ItemRun& run = item.run.emplace();
    run.executionId = sqlite3_column_int64(st, 8);
    run.threadId = sqlite3_column_int64(st, 9);
    // NULL means no reply, while an empty text comes back as a reply that is empty.
    if (sqlite3_column_type(st, 10) != SQLITE_NULL) run.reply = ColumnText(st, 10);
  }
  item.replyMarkup = ColumnText(st, 11);  // NULL reads as empty
  return item;
}

// Writes one notification: its own row, its items as queue rows, then a link for each item. It
// must run inside a job of the store's thread, so that an error part way undoes the rows before
// it. With no items there must be a streak that has an execution key, because both are
// dereferenced unchecked.
MaybeError keepNotification(SqliteBackend& s, std::vector<NewItem>& items,
                            const std::optional<StreakUpdate>& streak, AddAllResult& r) {
  const std::string& key = items.empty() ? *streak->executionKey : *items.front().executionKey;
  const std::string& trigger = items.empty() ? streak->trigger : items.front().trigger;
  // Oldest rebuilds the streak from this row, so when there are items it comes back with the first
  // item's trigger and time.
  const std::int64_t at = items.empty() ? streak->at : items.front().queuedAt;
  if (MaybeError e =
          s.file.Change("INSERT INTO kept_notifications (execution_key, job_id, trigger, at) "
                        "VALUES (?1, ?2, ?3, ?4)",
                        std::string_view(key),
                        streak ? std::optional<std::string_view>(streak->jobId) : std::nullopt,
                        std::string_view(trigger), at)) {
    return e;
  }
  // Read before the items go in, because each insert changes the connection's last row id.
  const std::int64_t kept = s.file.LastRowId();
  r = TakeInRows(s, items, std::nullopt, {});
  if (r.error) return r.error;
  for (const AddResult& one : r.added) {
    if (MaybeError e = s.file.Change("INSERT INTO kept_items (item_id, kept_id) VALUES (?1, ?2)",
                                     one.id, kept)) {
      return e;
    }
  }
  return std::nullopt;
}

// Each read or write here is a job on the backend's thread. The jobs hold a bare pointer to the
// backend, which this object owns and whose destructor stops the thread before the file closes.
class SqliteKeptFile final : public KeptFile {
 public:
  SqliteKeptFile(std::unique_ptr<SqliteBackend> impl, std::int64_t kept)
      : impl_(std::move(impl)), keptAtOpen_(kept) {}

  boost::asio::awaitable<AddAllResult> Keep(std::vector<NewItem> items,
                                            std::optional<StreakUpdate> streak) override {
    // Measured before the call, since the lambda moves the items away and the order in which
    // arguments are evaluated is not fixed.
    const std::int64_t bytes = TextBytes(items);
    return impl_->thread.Call<AddAllResult>(
        StoreJob::Kind::Write, bytes,
        [s = impl_.get(), items = std::move(items), streak = std::move(streak)]() mutable {
          // A copy: a job that failed with its batch runs again alone.
          std::vector<NewItem> copy = items;
          AddAllResult r;
          // On failure the list of added items is returned empty, so no id of an undone row gets
          // out.
          if (MaybeError e = keepNotification(*s, copy, streak, r)) return AddAllResult{{}, e};
          return r;
        });
  }

  // Two queries in one job, so no write of this thread comes between them: first the oldest
  // notifications, then all their items at once. If ids 4, 5 and 9 are found, `at` maps them to
  // places 0, 1 and 2, the second query covers 4 to 9, and an item with kept id 9 goes to place 2.
  boost::asio::awaitable<KeptResult> Oldest(std::size_t limit) override {
    return impl_->thread.Call<KeptResult>(StoreJob::Kind::Read, 0, [s = impl_.get(), limit] {
      KeptResult r;
      std::map<std::int64_t, std::size_t> at;  // kept id -> its place in r.kept
      std::vector<std::string> keys;           // the copy key of each, in the same places
      r.error = s->file.Query(
          "SELECT id, execution_key, job_id, trigger, at FROM kept_notifications "
          "ORDER BY id LIMIT ?1",
          [&](sqlite3_stmt* st) {
            KeptNotification& n = r.kept.emplace_back();
            n.id = sqlite3_column_int64(st, 0);
            at[n.id] = r.kept.size() - 1;
            keys.push_back(ColumnText(st, 1));
            // A NULL job means the notification carries no outcome to count.
            if (sqlite3_column_type(st, 2) != SQLITE_NULL) {
              n.streak = StreakUpdate{ColumnText(st, 2), ColumnText(st, 3),
                                      sqlite3_column_int64(st, 4), ColumnText(st, 1)};
            }
          },
          static_cast<std::int64_t>(limit));
      // The range below needs a first and a last entry, so an empty result ends here.
      if (r.error || r.kept.empty()) return r;
      r.error = s->file.Query(
          kKeptItems,
          [&](sqlite3_stmt* st) {
            // The first query skips no id within its range and Forget removes links along with
            // their notification, so the id is found; at() would throw otherwise.
            const std::size_t place = at.at(sqlite3_column_int64(st, 0));
            NewItem& item = r.kept[place].items.emplace_back(itemAt(st));
            item.executionKey = keys.at(place);
          },
          r.kept.front().id, r.kept.back().id);
      return r;
    });
  }

  // The items go first, because finding them needs the links that the next statement deletes.
  // Forgetting an id twice succeeds and changes nothing, and AUTOINCREMENT never reuses an id, so
  // a late call cannot hit a newer notification.
  boost::asio::awaitable<WriteResult> Forget(std::int64_t id) override {
    return impl_->thread.Call<WriteResult>(StoreJob::Kind::Write, 0, [s = impl_.get(), id] {
      MaybeError e = s->file.Change(
          "DELETE FROM items WHERE id IN (SELECT item_id FROM kept_items WHERE kept_id = ?1)", id);
      if (!e) e = s->file.Change("DELETE FROM kept_items WHERE kept_id = ?1", id);
      if (!e) e = s->file.Change("DELETE FROM kept_notifications WHERE id = ?1", id);
      return WriteResult{e};
    });
  }

  boost::asio::awaitable<WriteResult> ProbeWrite() override {
    return impl_->thread.Call<WriteResult>(StoreJob::Kind::Probe, 0, [s = impl_.get()] {
      // While writes succeed, the probe answers without touching the file. Otherwise it writes a
      // blob sized from the bytes that failed, replacing row 1 so that the table stays at one row.
      if (!s->thread.WriteFailing()) return WriteResult{};
      return WriteResult{
          s->file.Change("INSERT OR REPLACE INTO write_probe (id, room) VALUES (1, zeroblob(?1))",
                         ProbeRoom(s->thread.FailedBytes()))};
    });
  }

  // The count taken at open; Keep and Forget do not change it.
  std::int64_t KeptAtOpen() const override { return keptAtOpen_; }
  StoreHealth Health() const override { return impl_->thread.Health(); }
  bool WaitUntilWritten(std::chrono::milliseconds limit) override {
    return impl_->thread.WaitUntilWritten(limit);
  }

 private:
  std::unique_ptr<SqliteBackend> impl_;
  std::int64_t keptAtOpen_;
};

}  // namespace

// Runs on the caller's thread up to Start, which must come last: until then nothing else uses the
// handle. An early return destroys the backend and so closes the file.
std::variant<std::unique_ptr<KeptFile>, Error> KeptFile::Open(const std::string& path) {
  auto opened = OpenSqliteBackend(path, false);
  if (auto* e = std::get_if<Error>(&opened)) return std::move(*e);
  auto impl = std::move(std::get<std::unique_ptr<SqliteBackend>>(opened));
  if (MaybeError e = impl->file.Exec(kKeptTables, path + ": making room for kept notifications")) {
    return *e;
  }
  const auto kept = impl->file.QueryOne<std::int64_t>("SELECT count(*) FROM kept_notifications");
  // No value means the query failed, which is told apart from a count of 0.
  if (!kept) return Error{impl->file.Describe(path)};
  impl->thread.Start();
  return std::unique_ptr<KeptFile>(std::make_unique<SqliteKeptFile>(std::move(impl), *kept));
}

}  // namespace queue
