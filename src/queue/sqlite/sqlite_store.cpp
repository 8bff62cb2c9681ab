// sqlite_store.cpp -- the queue's calls and the SQL that answers each in the SQLite file
#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "queue/sqlite/sqlite_backend.hpp"
#include "queue/sqlite/sqlite_connection.hpp"
#include "queue/sqlite/sqlite_schema.hpp"
#include "queue/store_on.hpp"
#include "queue/store_thread.hpp"

namespace queue {
namespace {

// One scratch row, rewritten each time, so probing never grows the file.
constexpr const char* kProbeWrite =
    "INSERT OR REPLACE INTO write_probe (id, room) VALUES (1, zeroblob(?1))";

}  // namespace

// The queue's calls on the SQLite file.
using SqliteStore = StoreOn<SqliteBackend>;

namespace {

// A chat's waiting items, with the message that an earlier notification of
// each item's execution became, where the file remembers such messages.
const char* waitingQuery(bool remembers) {
  // Waiting reads these columns by position: 0 to 14 come from this list, and 15 is the message id
  // that each variant appends. A change here has to go with one in the reader. The strings are
  // static, so the pointers returned from c_str stay valid.
  static const std::string columns =
      "SELECT items.id, trigger, coalesce(tail_text, text), queued_at, attempts, next_attempt_at, "
      "last_error, "
      "target_thread_id, target_silent, route, items.execution_id, execution_thread_id, reply, "
      "reply_to, reply_markup, ";
  static const std::string where =
      " WHERE state = 'pending' AND items.chat_id = ?1 AND items.id > ?2 ORDER BY items.id LIMIT "
      "?3";
  // Names no execution_messages, so it also works on a file without that table; the literal 0
  // reads as no earlier message.
  static const std::string plain = columns + "0 FROM items" + where;
  // The LEFT JOIN keeps items that have no message yet, with NULL in column 15. Chat and topic are
  // part of the match, so an execution's message in one chat is not taken for its message in
  // another.
  static const std::string withMessages =
      columns +
      "m.message_id FROM items LEFT JOIN execution_messages m ON m.execution_id = "
      "items.execution_id AND m.chat_id = items.chat_id AND m.thread_id = "
      "items.execution_thread_id" +
      where;
  return remembers ? withMessages.c_str() : plain.c_str();
}

// Wraps `work` as a job for the store thread and hands back an awaitable of its result. The job
// owns `work` but holds the store by reference, so the backend has to outlive it. SQL failures
// travel in the result's own `error` field.
template <typename Result, typename Work>
boost::asio::awaitable<Result> submit(SqliteBackend& store, StoreJob::Kind kind, Work work,
                                      std::int64_t bytes = 0) {
  return store.thread.Call<Result>(
      kind, bytes, [&store, work = std::move(work)]() mutable { return work(store); });
}

}  // namespace

// These members specialise StoreOn for this backend. The language wants each one declared before a
// use that would instantiate it, so they stand above Store::Open, which makes a SqliteStore.
template <>
boost::asio::awaitable<ChatsResult> SqliteStore::WaitingChats() {
  return submit<ChatsResult>(*impl_, StoreJob::Kind::Read, [](SqliteBackend& s) {
    ChatsResult r;
    r.error = s.file.Query("SELECT DISTINCT chat_id FROM items WHERE state = 'pending'",
                           [&](sqlite3_stmt* st) { r.chatIds.push_back(ColumnText(st, 0)); });
    return r;
  });
}

template <>
boost::asio::awaitable<ItemsResult> SqliteStore::Waiting(std::string chatId, std::int64_t afterId,
                                                         std::size_t limit, std::size_t maxBytes) {
  return submit<ItemsResult>(
      *impl_, StoreJob::Kind::Read,
      [chatId = std::move(chatId), afterId, limit, maxBytes](SqliteBackend& s) {
        // Running into `limit` simply ends the rows and leaves `more` false; only the byte bound
        // sets it.
        ItemsResult r;
        WindowBytes bound(maxBytes);
        r.error = s.file.Query(
            waitingQuery(s.remembers),
            [&](sqlite3_stmt* st) {
              // Once an item is refused, the rest are skipped even if they would fit, so the
              // window has no gap. With a bound of 100 and texts of 60, 50 and 10 bytes, only the
              // 60 is returned: the 50 is too much, and the 10 is not tried.
              if (r.more) return;
              if (!bound.Take(static_cast<std::size_t>(sqlite3_column_bytes(st, 2)))) {
                r.more = true;
                return;
              }
              StoredItem& item = r.items.emplace_back(
                  StoredItem{sqlite3_column_int64(st, 0), ColumnText(st, 1), ColumnText(st, 2),
                             sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4),
                             sqlite3_column_int64(st, 5), ColumnText(st, 6), std::nullopt});
              // The column's type decides, not its value: a stored thread id of 0 is still a
              // target, with its own silent flag and route.
              if (sqlite3_column_type(st, 7) != SQLITE_NULL) {
                item.target = ItemTarget{sqlite3_column_int64(st, 7),
                                         sqlite3_column_int64(st, 8) != 0, ColumnText(st, 9)};
              }
              if (sqlite3_column_type(st, 10) != SQLITE_NULL) {
                ItemRun& run = item.run.emplace();
                run.executionId = sqlite3_column_int64(st, 10);
                run.threadId = sqlite3_column_int64(st, 11);
                // Keeps a missing reply apart from an empty one, which ColumnText alone would not
                // do.
                if (sqlite3_column_type(st, 12) != SQLITE_NULL) run.reply = ColumnText(st, 12);
                run.replyTo = sqlite3_column_int64(st, 13);
                run.messageId = sqlite3_column_int64(st, 15);  // NULL reads as 0
              }
              item.replyMarkup = ColumnText(st, 14);  // NULL reads as empty
            },
            std::string_view(chatId), afterId, static_cast<std::int64_t>(limit));
        return r;
      });
}

template <>
boost::asio::awaitable<WriteResult> SqliteStore::Delivered(std::vector<std::int64_t> ids,
                                                           std::optional<SentMessageRecord> sent) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write,
      [ids = std::move(ids), sent = std::move(sent)](SqliteBackend& s) {
        // The deletion and the message record share one job, so that an item does not go while the
        // message it became stays unrecorded.
        if (MaybeError e = s.file.ForEach(ids, "DELETE FROM items WHERE id = ?1")) {
          return WriteResult{e};
        }
        if (!sent) return WriteResult{};
        if (MaybeError e = s.file.Change("INSERT OR REPLACE INTO execution_messages "
                                         "(execution_id, chat_id, thread_id, message_id, sent_at) "
                                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                                         sent->executionId, std::string_view(sent->chatId),
                                         sent->threadId, sent->messageId, sent->at)) {
          return WriteResult{e};
        }
        // Age is measured from this message's own time, not from a clock: with `at` 1000000 and
        // `keepSeconds` 86400, rows sent before 913600 go.
        return WriteResult{s.file.Change("DELETE FROM execution_messages WHERE sent_at < ?1",
                                         sent->at - sent->keepSeconds)};
      });
}

template <>
boost::asio::awaitable<WriteResult> SqliteStore::Edited(std::int64_t id, std::int64_t messageId) {
  return submit<WriteResult>(*impl_, StoreJob::Kind::Write, [id, messageId](SqliteBackend& s) {
    return WriteResult{
        s.file.Change("UPDATE items SET reply_to = ?2 WHERE id = ?1", id, messageId)};
  });
}

template <>
boost::asio::awaitable<WriteResult> SqliteStore::LogTailKept(std::int64_t id, std::string text,
                                                             std::optional<std::string> reply) {
  // Measured before the captures below move both strings away: a text of 3000 bytes with a reply
  // of 200 counts as 3200.
  const auto bytes = static_cast<std::int64_t>(text.size() + (reply ? reply->size() : 0));
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write,
      [id, text = std::move(text), reply = std::move(reply)](SqliteBackend& s) {
        const std::optional<std::string_view> replyText =
            reply ? std::optional<std::string_view>(*reply) : std::nullopt;
        // The queued `text` column stays as it was; Waiting prefers tail_text once it is set. When
        // ?3 is NULL, coalesce keeps the stored reply, while an empty reply is not NULL and
        // replaces it.
        return WriteResult{s.file.Change(
            "UPDATE items SET tail_text = ?2, reply = coalesce(?3, reply) WHERE id = ?1", id,
            std::string_view(text), replyText)};
      },
      bytes);
}

template <>
boost::asio::awaitable<WriteResult> SqliteStore::Deferred(std::vector<std::int64_t> ids,
                                                          std::int64_t nextAttemptAt,
                                                          std::string error) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write,
      [ids = std::move(ids), nextAttemptAt, error = std::move(error)](SqliteBackend& s) {
        // Each id is bound to ?1, while ?2 and ?3 are the same for the whole list. The items stay
        // pending, and Waiting does not filter on next_attempt_at, so its caller has to compare
        // the time itself.
        return WriteResult{s.file.ForEach(ids,
                                          "UPDATE items SET attempts = attempts + 1, "
                                          "next_attempt_at = ?2, last_error = ?3 WHERE id = ?1",
                                          nextAttemptAt, std::string_view(error))};
      });
}

template <>
boost::asio::awaitable<WriteResult> SqliteStore::GivenUp(std::vector<std::int64_t> ids,
                                                         std::string error) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write,
      [ids = std::move(ids), error = std::move(error)](SqliteBackend& s) {
        return WriteResult{s.file.ForEach(
            ids, "UPDATE items SET state = 'given_up', last_error = ?2 WHERE id = ?1",
            std::string_view(error))};
      });
}

template <>
boost::asio::awaitable<WriteResult> SqliteStore::ChatMoved(std::string from, std::string to) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write,
      [from = std::move(from), to = std::move(to)](SqliteBackend& s) {
        if (from == to) return WriteResult{};
        WriteResult r{
            s.file.Change("INSERT OR REPLACE INTO chat_moves (from_chat, to_chat) VALUES (?1, ?2)",
                          std::string_view(from), std::string_view(to))};
        // Only pending items follow the move; given-up ones keep the chat id they had.
        if (!r.error) {
          r.error = s.file.Change(
              "UPDATE items SET chat_id = ?2 WHERE state = 'pending' AND chat_id = ?1",
              std::string_view(from), std::string_view(to));
        }
        if (!r.error) {
          // The map changes only after both statements have succeeded. If A moved to B and B now
          // moves to A, B -> A is added and A -> B removed, which leaves A as the end. The DELETE
          // does the same in the table, from which the next open loads the map.
          s.moves[from] = to;
          // A move back would otherwise make a cycle.
          s.moves.erase(to);
          r.error =
              s.file.Change("DELETE FROM chat_moves WHERE from_chat = ?1", std::string_view(to));
        }
        return r;
      });
}

template <>
boost::asio::awaitable<WriteResult> SqliteStore::Sent(std::string chatId, std::int64_t sentAt) {
  return submit<WriteResult>(
      *impl_, StoreJob::Kind::Write, [chatId = std::move(chatId), sentAt](SqliteBackend& s) {
        WriteResult r{s.file.Change("INSERT INTO sends (chat_id, sent_at) VALUES (?1, ?2)",
                                    std::string_view(chatId), sentAt)};
        // The cutoff counts back from the `sentAt` just recorded, so each recorded request also
        // trims the table.
        if (!r.error)
          r.error = s.file.Change("DELETE FROM sends WHERE sent_at < ?1", sentAt - kSendsKeptMs);
        return r;
      });
}

template <>
boost::asio::awaitable<SendsResult> SqliteStore::SentSince(std::int64_t since) {
  return submit<SendsResult>(*impl_, StoreJob::Kind::Read, [since](SqliteBackend& s) {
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

// One row per chat and state; the totals are their sums.
constexpr const char* kCountsByChat =
    "SELECT chat_id, state, count(*), min(queued_at) FROM items GROUP BY chat_id, state "
    "ORDER BY chat_id";

template <>
boost::asio::awaitable<CountsResult> SqliteStore::Counts() {
  return submit<CountsResult>(*impl_, StoreJob::Kind::Read, [](SqliteBackend& s) {
    CountsResult r;
    // AddCountsGroup starts a new chat whenever the id differs from the last one, so it relies on
    // the query's ORDER BY. Groups of A with 3 pending since 100, A with 1 given up and B with 2
    // pending since 90 give 5 pending, 1 given up and an oldest of 90.
    r.error = s.file.Query(kCountsByChat, [&](sqlite3_stmt* st) {
      AddCountsGroup(r, ColumnText(st, 0), ColumnText(st, 1), sqlite3_column_int64(st, 2),
                     sqlite3_column_int64(st, 3));
    });
    r.writeFailing = s.thread.WriteFailing();
    return r;
  });
}

// While writes succeed, the probe's empty transaction writes nothing: probes
// come every second from load balancers, and must not use up the room they
// report on.
template <>
boost::asio::awaitable<WriteResult> SqliteStore::ProbeWrite() {
  return submit<WriteResult>(*impl_, StoreJob::Kind::Probe, [](SqliteBackend& s) {
    // Tested inside the job, so it sees the state as it is when the job runs, not when the caller
    // asked.
    if (!s.thread.WriteFailing()) return WriteResult{};
    return WriteResult{s.file.Change(kProbeWrite, ProbeRoom(s.thread.FailedBytes()))};
  });
}

// Opens and prepares the file and loads the moves, but leaves the thread unstarted. With
// SQLITE_OPEN_NOMUTEX SQLite does not lock the connection itself, so only one thread may use it at
// a time: this one, until the caller starts the other.
std::variant<std::unique_ptr<SqliteBackend>, Error> OpenSqliteBackend(const std::string& path,
                                                                      bool remember) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  auto impl = std::make_unique<SqliteBackend>(db);
  if (opened != SQLITE_OK) return Error{impl->file.Describe("open " + path)};
  if (MaybeError e = PrepareFile(impl->file, path)) return *e;
  if (remember) {
    if (MaybeError e = PrepareMemory(impl->file, path)) return *e;
    // Set only once the tables are there, since it makes Waiting join execution_messages.
    impl->remembers = true;
  }
  if (MaybeError e = impl->file.Query(
          "SELECT from_chat, to_chat FROM chat_moves",
          [&](sqlite3_stmt* st) { impl->moves[ColumnText(st, 0)] = ColumnText(st, 1); })) {
    return Error{path + ": " + e->message};
  }
  return impl;
}

std::variant<std::unique_ptr<Store>, Error> Store::Open(const std::string& path, bool remember) {
  auto opened = OpenSqliteBackend(path, remember);
  if (auto* e = std::get_if<Error>(&opened)) return std::move(*e);
  auto impl = std::move(std::get<std::unique_ptr<SqliteBackend>>(opened));
  // Started last, when the moves are loaded; from here on the connection and the map belong to the
  // jobs.
  impl->thread.Start();
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(std::move(impl)));
}

int Store::SchemaVersion() { return StoreSchemaVersion(); }

}  // namespace queue
