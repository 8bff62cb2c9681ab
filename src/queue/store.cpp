// store.cpp -- the queue's calls and the SQL that answers each, on the store thread
#include "queue/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "queue/sqlite_file.hpp"
#include "queue/store_schema.hpp"
#include "queue/store_thread.hpp"

namespace queue {
namespace {

// One scratch row, rewritten each time, so probing never grows the file.
constexpr const char* kProbeWrite =
    "INSERT OR REPLACE INTO write_probe (id, room) VALUES (1, zeroblob(?1))";
// A summary is a few KiB. After one failed to fit, the probe writes well more
// than it did, up to a limit: a write that failed half way leaves log space
// behind that a write of the same size could take without the disk having room.
constexpr std::int64_t kProbeRoomLimit = 64 * 1024;
constexpr std::int64_t kProbeMargin = 16 * 1024;

// Twice the failed size plus the margin, capped: 4096 failed bytes give 24576, and from 24576
// failed bytes upwards the result stays at 65536. When nothing failed it is 0, not the bare
// margin.
std::int64_t probeRoom(std::int64_t failedBytes) {
  if (failedBytes == 0) return 0;
  return std::min(2 * failedBytes + kProbeMargin, kProbeRoomLimit);
}

// No flood limit looks further back than this.
constexpr std::int64_t kSendsKeptMs = 61000;

}  // namespace

// The moves live both in chat_moves and in a map, and SQLite can undo only the table. So Begin and
// Savepoint copy the map, and Rollback and UndoSavepoint put the matching copy back.
struct Store::Impl final : StoreTransactions {
  explicit Impl(sqlite3* db) : file(db) {}
  // The thread writes what still waits while the file and the moves are there.
  ~Impl() { thread.Stop(); }

  MaybeError Begin() override {
    movesAtBegin = moves;
    // IMMEDIATE takes the write lock at once, so a file locked by another connection shows up here
    // and not halfway through the work.
    return file.Exec("BEGIN IMMEDIATE", "begin");
  }
  MaybeError Savepoint() override {
    movesAtSavepoint = moves;
    return file.Exec("SAVEPOINT job", "savepoint");
  }
  // True only when the transaction lives on and the job's work is undone. SQLite ends a whole
  // transaction by itself on some errors, a full disk among them; then there is no savepoint to go
  // back to and the answer is false. The map is restored in either case.
  bool UndoSavepoint() override {
    moves = movesAtSavepoint;
    return file.InTransaction() && !file.Exec("ROLLBACK TO job", "rollback");
  }
  MaybeError ReleaseSavepoint() override { return file.Exec("RELEASE job", "release"); }
  MaybeError Commit() override { return file.Exec("COMMIT", "commit"); }
  void Rollback() override {
    // The transaction may already have ended, as in UndoSavepoint. An error from ROLLBACK is
    // dropped, and the map goes back regardless.
    if (file.InTransaction()) file.Exec("ROLLBACK", "rollback");
    moves = movesAtBegin;
  }

  // With A -> B and B -> C, chat A reaches C in two hops, and the third lookup finds nothing and
  // stops. A chat that has not moved comes back unchanged.
  std::string followMoves(std::string chat) const {
    // A chain of moves ends; a cycle cannot form, but the bound keeps that a fact.
    for (int hops = 0; hops < 16; ++hops) {
      auto it = moves.find(chat);
      if (it == moves.end()) break;
      chat = it->second;
    }
    return chat;
  }

  // Shared by Add and AddAll, inside their jobs. If the target fails, the item's row is already
  // written, so the caller has to pass the error on for the job to be undone.
  AddResult insert(const NewItem& item) {
    AddResult r;
    r.chatId = followMoves(item.chatId);
    r.error =
        file.Change("INSERT INTO items (chat_id, trigger, text, queued_at) VALUES (?1, ?2, ?3, ?4)",
                    std::string_view(r.chatId), std::string_view(item.trigger),
                    std::string_view(item.text), item.queuedAt);
    if (r.error) return r;
    // Read before the insert into item_targets, which would change the connection's last row id.
    r.id = file.LastRowId();
    if (item.target) {
      const ItemTarget& t = *item.target;
      r.error = file.Change(
          "INSERT INTO item_targets (item_id, thread_id, silent, route) VALUES (?1, ?2, ?3, ?4)",
          r.id, t.threadId, static_cast<std::int64_t>(t.silent), std::string_view(t.route));
    }
    return r;
  }

  SqliteFile file;
  std::unordered_map<std::string, std::string> moves;  // from chat -> to chat
  std::unordered_map<std::string, std::string> movesAtBegin, movesAtSavepoint;
  // Declared last, so the file and the maps exist before it is built and are still there when it
  // is destroyed.
  StoreThread thread{*this};
};

namespace {

// The way from a caller's coroutine to the connection: `work` moves into a job and gets the Impl
// when it runs. The job holds the Impl by reference, which is why ~Impl stops the thread before
// any member goes.
template <typename Result, typename Work>
boost::asio::awaitable<Result> submit(Store::Impl& store, StoreJob::Kind kind, Work work,
                                      std::int64_t bytes = 0) {
  return store.thread.Call<Result>(
      kind, bytes, [&store, work = std::move(work)]() mutable { return work(store); });
}

}  // namespace

std::variant<std::unique_ptr<Store>, Error> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  // Made before the result is checked, since SQLite usually gives a handle even when opening
  // fails, and the error text is obtained through it.
  auto impl = std::make_unique<Impl>(db);
  if (opened != SQLITE_OK) return Error{impl->file.Describe("open " + path)};
  if (MaybeError e = PrepareFile(impl->file, path)) return *e;
  if (MaybeError e = impl->file.Query(
          "SELECT from_chat, to_chat FROM chat_moves",
          [&](sqlite3_stmt* st) { impl->moves[ColumnText(st, 0)] = ColumnText(st, 1); })) {
    return Error{path + ": " + e->message};
  }
  // Until here this thread alone used the connection, which SQLITE_OPEN_NOMUTEX leaves without a
  // lock of its own; from now on the jobs do.
  impl->thread.Start();
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

int Store::SchemaVersion() { return StoreSchemaVersion(); }

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

boost::asio::awaitable<AddResult> Store::Add(NewItem item) {
  // Taken in a statement of its own because the lambda moves `item`, and the order in which a
  // call's arguments are evaluated is not fixed.
  const auto bytes = static_cast<std::int64_t>(item.text.size());
  return submit<AddResult>(
      *impl_, StoreJob::Kind::Write, [item = std::move(item)](Impl& s) { return s.insert(item); },
      bytes);
}

boost::asio::awaitable<AddAllResult> Store::AddAll(std::vector<NewItem> items) {
  std::int64_t bytes = 0;
  for (const NewItem& item : items) bytes += static_cast<std::int64_t>(item.text.size());
  return submit<AddAllResult>(
      *impl_, StoreJob::Kind::Write,
      [items = std::move(items)](Impl& s) {
        // Items are inserted in order, so `added` lines up with `items`; an empty list succeeds
        // with nothing added.
        AddAllResult r;
        for (const NewItem& item : items) {
          AddResult one = s.insert(item);
          // The job's error undoes the items already written with it.
          if (one.error) return AddAllResult{{}, std::move(one.error)};
          r.added.push_back(std::move(one));
        }
        return r;
      },
      bytes);
}

boost::asio::awaitable<ChatsResult> Store::WaitingChats() {
  return submit<ChatsResult>(*impl_, StoreJob::Kind::Read, [](Impl& s) {
    ChatsResult r;
    r.error = s.file.Query("SELECT DISTINCT chat_id FROM items WHERE state = 'pending'",
                           [&](sqlite3_stmt* st) { r.chatIds.push_back(ColumnText(st, 0)); });
    return r;
  });
}

boost::asio::awaitable<ItemsResult> Store::Waiting(std::string chatId, std::int64_t afterId,
                                                   std::size_t limit, std::size_t maxBytes) {
  return submit<ItemsResult>(
      *impl_, StoreJob::Kind::Read,
      [chatId = std::move(chatId), afterId, limit, maxBytes](Impl& s) {
        ItemsResult r;
        std::size_t bytes = 0;
        r.error = s.file.Query(
            "SELECT id, trigger, text, queued_at, attempts, next_attempt_at, last_error, "
            "t.thread_id, t.silent, t.route FROM items LEFT JOIN item_targets t ON t.item_id = id "
            "WHERE state = 'pending' AND chat_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3",
            [&](sqlite3_stmt* st) {
              // Rows after a refused one are skipped, even small ones: a caller going on from the
              // last id it got would otherwise never see the refused item.
              if (r.more) return;
              const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 2));
              // `size > maxBytes` comes first so that the subtraction cannot wrap, and subtracting
              // instead of adding avoids an overflow when maxBytes is very large. With maxBytes
              // 100 and 70 bytes taken, a text of 40 is refused (70 > 60) and one of 30 still fits
              // (70 > 70 is false).
              if (!r.items.empty() && (size > maxBytes || bytes > maxBytes - size)) {
                r.more = true;
                return;
              }
              bytes += size;
              StoredItem& item = r.items.emplace_back(
                  StoredItem{sqlite3_column_int64(st, 0), ColumnText(st, 1), ColumnText(st, 2),
                             sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4),
                             sqlite3_column_int64(st, 5), ColumnText(st, 6), std::nullopt});
              // NULL means the LEFT JOIN found no item_targets row, which is how an item without a
              // target is stored.
              if (sqlite3_column_type(st, 7) != SQLITE_NULL) {
                item.target = ItemTarget{sqlite3_column_int64(st, 7),
                                         sqlite3_column_int64(st, 8) != 0, ColumnText(st, 9)};
              }
            },
            std::string_view(chatId), afterId, static_cast<std::int64_t>(limit));
        return r;
      });
}

boost::asio::awaitable<WriteResult> Store::Delivered(std::vector<std::int64_t> ids) {
  return submit<WriteResult>(*impl_, StoreJob::Kind::Write, [ids = std::move(ids)](Impl& s) {
    return WriteResult{s.file.ForEach(ids, "DELETE FROM items WHERE id = ?1")};
  });
}

boost::asio::awaitable<WriteResult> Store::Deferred(std::vector<std::int64_t> ids,
                                                    std::int64_t nextAttemptAt, std::string error) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write,
      [ids = std::move(ids), nextAttemptAt, error = std::move(error)](Impl& s) {
        // The count goes up from the stored value, so the caller need not know it. The items stay
        // pending, and Waiting returns them whatever their next_attempt_at.
        return WriteResult{s.file.ForEach(ids,
                                          "UPDATE items SET attempts = attempts + 1, "
                                          "next_attempt_at = ?2, last_error = ?3 WHERE id = ?1",
                                          nextAttemptAt, std::string_view(error))};
      });
}

boost::asio::awaitable<WriteResult> Store::GivenUp(std::vector<std::int64_t> ids,
                                                   std::string error) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write, [ids = std::move(ids), error = std::move(error)](Impl& s) {
        return WriteResult{s.file.ForEach(
            ids, "UPDATE items SET state = 'given_up', last_error = ?2 WHERE id = ?1",
            std::string_view(error))};
      });
}

boost::asio::awaitable<WriteResult> Store::ChatMoved(std::string from, std::string to) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write, [from = std::move(from), to = std::move(to)](Impl& s) {
        if (from == to) return WriteResult{};
        WriteResult r{
            s.file.Change("INSERT OR REPLACE INTO chat_moves (from_chat, to_chat) VALUES (?1, ?2)",
                          std::string_view(from), std::string_view(to))};
        if (!r.error) {
          r.error = s.file.Change(
              "UPDATE items SET chat_id = ?2 WHERE state = 'pending' AND chat_id = ?1",
              std::string_view(from), std::string_view(to));
        }
        if (!r.error) {
          // The map changes before the last DELETE; should that fail, the map is ahead of the
          // table until UndoSavepoint or Rollback restores it. After A -> B, a move from B to A
          // leaves only B -> A, so followMoves ends at A for both.
          s.moves[from] = to;
          // A move back would otherwise make a cycle.
          s.moves.erase(to);
          r.error =
              s.file.Change("DELETE FROM chat_moves WHERE from_chat = ?1", std::string_view(to));
        }
        return r;
      });
}

boost::asio::awaitable<WriteResult> Store::Sent(std::string chatId, std::int64_t sentAt) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write, [chatId = std::move(chatId), sentAt](Impl& s) {
        WriteResult r{s.file.Change("INSERT INTO sends (chat_id, sent_at) VALUES (?1, ?2)",
                                    std::string_view(chatId), sentAt)};
        // A request at 1000000 deletes the rows before 939000 and keeps one at exactly 939000.
        if (!r.error)
          r.error = s.file.Change("DELETE FROM sends WHERE sent_at < ?1", sentAt - kSendsKeptMs);
        return r;
      });
}

boost::asio::awaitable<SendsResult> Store::SentSince(std::int64_t since) {
  return submit<SendsResult>(*impl_, StoreJob::Kind::Read, [since](Impl& s) {
    SendsResult r;
    r.error = s.file.Query(
        "SELECT chat_id, sent_at FROM sends WHERE sent_at >= ?1 ORDER BY sent_at, rowid",
        [&](sqlite3_stmt* st) {
          r.sends.push_back({ColumnText(st, 0), sqlite3_column_int64(st, 1)});
        },
        since);
    return r;
  });
}

boost::asio::awaitable<CountsResult> Store::Counts() {
  return submit<CountsResult>(*impl_, StoreJob::Kind::Read, [](Impl& s) {
    CountsResult r;
    // Grouping gives at most one row for each state, so plain assignment is enough. A state
    // without items has no row, and its fields keep their defaults.
    r.error = s.file.Query("SELECT state, count(*), min(queued_at) FROM items GROUP BY state",
                           [&](sqlite3_stmt* st) {
                             const std::string state = ColumnText(st, 0);
                             if (state == "pending") {
                               r.pending = sqlite3_column_int64(st, 1);
                               r.oldestQueuedAt = sqlite3_column_int64(st, 2);
                             } else if (state == "given_up") {
                               r.givenUp = sqlite3_column_int64(st, 1);
                             }
                           });
    r.writeFailing = s.thread.WriteFailing();
    return r;
  });
}

boost::asio::awaitable<WriteResult> Store::ProbeWrite() {
  return submit<WriteResult>(*impl_, StoreJob::Kind::Probe, [](Impl& s) {
    // Writes on each call, with an empty blob when nothing has failed. The failed size is read
    // inside the job, so it is the one that holds when the probe runs.
    return WriteResult{s.file.Change(kProbeWrite, probeRoom(s.thread.FailedBytes()))};
  });
}

// Asks the thread object directly instead of queuing a job, and returns a plain bool, so the
// caller waits here and not in a coroutine.
bool Store::WaitUntilWritten(std::chrono::milliseconds limit) {
  return impl_->thread.WaitUntilWritten(limit);
}

std::uint64_t Store::Commits() const { return impl_->thread.Commits(); }

}  // namespace queue
