// pg_store.cpp -- the queue's calls and the SQL that answers each in PostgreSQL
#include "queue/pg_store.hpp"

#include <algorithm>

#include "queue/pg_link.hpp"
#include "queue/pg_schema.hpp"
#include "queue/store_on.hpp"
#include "queue/store_thread.hpp"

namespace queue {
namespace {

// A copy from another relay comes within moments; a day is far beyond that.
constexpr std::int64_t kIntakeKeptSeconds = 86400;
// That is 2,592,000 s. countStreak drops a job's row once it is older than this, so the job's next
// failure counts from 0 again.
constexpr std::int64_t kOutcomesKeptSeconds = 30LL * 86400;

// Because NULL and 0 come out alike, a caller that must tell them apart tests the column itself
// first, as Waiting does. stoll throws on text that is no number, so this is for integer columns
// and counts.
std::int64_t number(const std::optional<std::string>& v) {
  return v ? std::stoll(*v) : 0;  // NULL reads as 0
}

// An absent value stays absent instead of turning into 0; that is how Waiting later tells an item
// without a target from one aimed at thread 0.
std::optional<std::string> maybe(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Runs `sql` once for each id.
template <typename... Args>
MaybeError forEach(PgConnection& db, const std::vector<std::int64_t>& ids, const char* sql,
                   const Args&... args) {
  // `sql` takes the id as $1 and `args` from $2 on. The first error ends the loop, and what the
  // earlier ids changed is left for the surrounding transaction to undo. No ids means no statement
  // and success.
  for (std::int64_t id : ids) {
    if (PgRows r = db.Exec(sql, id, args...); r.error) return r.error;
  }
  return std::nullopt;
}

}  // namespace

// The PostgreSQL side of the store: its thread opens a batch through the overrides below, and the
// PgStore calls further down hand it the work to run in between. The work uses the one connection
// in `db`, so it belongs on that thread once the thread has started.
struct PgDatabaseStore final : StoreTransactions {
  explicit PgDatabaseStore(std::string url) : link(std::move(url)) {}
  // The thread writes what still waits while the connection is there.
  ~PgDatabaseStore() { thread.Stop(); }

  MaybeError exec(const char* sql) { return db.Exec(sql).error; }

  // An unreachable database is reported here, before any job of the batch has run.
  MaybeError Begin() override {
    if (MaybeError e = link.Reachable()) return e;
    return exec("BEGIN");
  }
  // After a failed statement PostgreSQL refuses everything else in the transaction until it is
  // rolled back, at least to a savepoint. With one set before a job, that job can fail without
  // taking the others with it.
  MaybeError Savepoint() override { return exec("SAVEPOINT job"); }
  // False means the transaction is gone or would not go back, so the jobs written before the
  // savepoint cannot be counted on either.
  bool UndoSavepoint() override { return db.InTransaction() && !exec("ROLLBACK TO SAVEPOINT job"); }
  MaybeError ReleaseSavepoint() override { return exec("RELEASE SAVEPOINT job"); }
  MaybeError Commit() override {
    // PostgreSQL answers COMMIT of a failed transaction with a rollback, not an error.
    if (db.TransactionFailed()) return Error{"the transaction failed before its commit"};
    return exec("COMMIT");
  }
  // The result is dropped on purpose: if the connection broke, the server discards the open
  // transaction by itself.
  void Rollback() override {
    if (db.InTransaction()) exec("ROLLBACK");
  }

  // `Result` needs a default constructor and an `error` member, since a failed connection is
  // reported through it without running `work`.
  template <typename Result, typename Work>
  static Result read(PgDatabaseStore& s, Work& work) {
    if (MaybeError e = s.link.Reachable()) {
      Result r;
      r.error = e;
      return r;
    }
    return work(s);
  }

  // Where a chat's items go now; a chain of moves ends, and the bound keeps that a fact.
  std::variant<std::string, Error> followMoves(std::string chat) {
    // With moves A to B and B to C, asking for A reads B, then C, then finds no row and returns C.
    // A chat that has not moved costs one query and comes back as it was.
    for (int hops = 0; hops < 16; ++hops) {
      PgRows r = db.Exec("SELECT to_chat FROM notify_relay.chat_moves WHERE from_chat = $1", chat);
      if (r.error) return *r.error;
      if (r.rows.empty() || !r.rows[0][0]) break;
      chat = *r.rows[0][0];
    }
    return chat;
  }

  // True when the item is new; false when a relay sharing the store took it already.
  std::variant<bool, Error> claim(const NewItem& item) {
    // Without a key there is nothing to compare a copy with, so each such item counts as new.
    if (!item.executionKey) return true;
    // No target is stored as thread 0 rather than NULL, because PostgreSQL by default treats NULLs
    // in a unique key as different from each other, and copies would then not be found.
    const std::int64_t thread = item.target ? item.target->threadId : 0;
    // The insert is itself the test. If another relay has written the same key but not yet
    // committed, PostgreSQL makes this one wait for the outcome, so two relays cannot both win.
    // The key shares a transaction with the item, so undoing the job frees it again.
    PgRows r = db.Exec(
        "INSERT INTO notify_relay.intake_keys (execution_key, trigger, chat_id, thread_id, "
        "queued_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
        *item.executionKey, item.trigger, item.chatId, thread, item.queuedAt);
    if (r.error) return *r.error;
    if (r.changed == 0) return false;
    // The age is measured from this item's own time, not from the clock: an item queued at
    // 1,000,000 removes keys from before 913,600.
    PgRows pruned = db.Exec("DELETE FROM notify_relay.intake_keys WHERE queued_at < $1",
                            item.queuedAt - kIntakeKeptSeconds);
    if (pruned.error) return *pruned.error;
    return true;
  }

  AddResult insert(const NewItem& item) {
    AddResult r;
    // The item is stored under the chat it has moved to, and the caller learns that id from the
    // result. claim used the id as given, so a copy is still recognised after a move.
    auto chat = followMoves(item.chatId);
    if (auto* e = std::get_if<Error>(&chat)) return AddResult{0, {}, std::move(*e)};
    r.chatId = std::get<std::string>(chat);
    // Null when the item has no target; all three target columns are then NULL together. The same
    // goes for the run's columns.
    const ItemTarget* t = item.target ? &*item.target : nullptr;
    const ItemRun* run = item.run ? &*item.run : nullptr;
    PgRows added = db.Exec(
        "INSERT INTO notify_relay.items (chat_id, trigger, text, queued_at, target_thread_id, "
        "target_silent, route, execution_id, execution_thread_id, reply) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id",
        r.chatId, item.trigger, item.text, item.queuedAt,
        maybe(t ? std::optional(t->threadId) : std::nullopt),
        t ? std::optional<std::string>(t->silent ? "true" : "false") : std::nullopt,
        t ? std::optional(t->route) : std::nullopt,
        maybe(run ? std::optional(run->executionId) : std::nullopt),
        maybe(run ? std::optional(run->threadId) : std::nullopt), run ? run->reply : std::nullopt);
    r.error = added.error;
    // The new id is read after the error check, since a failed insert returns no row and at()
    // would throw.
    if (!r.error) r.id = number(added.rows.at(0).at(0));
    return r;
  }

  // The failures in a row before this outcome; the count goes on with it.
  std::variant<std::int64_t, Error> countStreak(const StreakUpdate& u) {
    // Old rows go before the count is read, so a job's own expired row already counts as none.
    if (PgRows r = db.Exec("DELETE FROM notify_relay.job_outcomes WHERE updated_at < $1",
                           u.at - kOutcomesKeptSeconds);
        r.error) {
      return *r.error;
    }
    // FOR UPDATE holds the job's row until the transaction ends; another relay counting the same
    // job waits and then reads the new number, so no failure is lost between the two.
    PgRows held = db.Exec(
        "SELECT failures FROM notify_relay.job_outcomes WHERE job_id = $1 FOR UPDATE", u.jobId);
    if (held.error) return *held.error;
    const std::int64_t before = held.rows.empty() ? 0 : number(held.rows[0][0]);
    // With 2 failures held, "failure" writes 3 and "success" writes 0, and both return 2. Any
    // other trigger also returns 2 but writes nothing, leaving the row's age as it was.
    std::optional<std::int64_t> after;
    if (u.trigger == "failure") after = before + 1;
    if (u.trigger == "success") after = 0;
    if (after) {
      if (PgRows r = db.Exec("INSERT INTO notify_relay.job_outcomes (job_id, failures, updated_at) "
                             "VALUES ($1, $2, $3) ON CONFLICT (job_id) DO UPDATE SET failures = "
                             "EXCLUDED.failures, updated_at = EXCLUDED.updated_at",
                             u.jobId, *after, u.at);
          r.error) {
        return *r.error;
      }
    }
    return before;
  }

  // Copies are found before the streak is counted, so a copy counts nothing.
  AddAllResult addAll(std::vector<NewItem>& items, const std::optional<StreakUpdate>& streak,
                      const std::function<std::string(std::int64_t)>& compose) {
    // Parallel to `items`: fresh[i] says whether items[i] is to be written.
    std::vector<bool> fresh;
    for (const NewItem& item : items) {
      auto claimed = claim(item);
      if (auto* e = std::get_if<Error>(&claimed)) return AddAllResult{{}, std::move(*e)};
      fresh.push_back(std::get<bool>(claimed));
    }
    // One new item is enough, and the streak is counted once however many chats the notification
    // goes to. If all are copies, the first relay has counted it already.
    if (streak && std::find(fresh.begin(), fresh.end(), true) != fresh.end()) {
      auto before = countStreak(*streak);
      if (auto* e = std::get_if<Error>(&before)) return AddAllResult{{}, std::move(*e)};
      // `compose` must hold a function whenever a streak is given. Add passes neither, so its
      // empty one is not called.
      const std::string text = compose(std::get<std::int64_t>(before));
      for (NewItem& item : items) item.text = text;
    }
    // One result for each item, in the same order, copies included; callers match them by
    // position.
    AddAllResult r;
    for (std::size_t i = 0; i < items.size(); ++i) {
      AddResult one;
      if (fresh[i]) {
        one = insert(items[i]);
        // The job's error undoes the items already written with it.
        if (one.error) return AddAllResult{{}, std::move(one.error)};
      } else {
        // A copy gets no id, and its chat is the one asked for, not the one a move would lead to.
        one.duplicate = true;
        one.chatId = items[i].chatId;
      }
      r.added.push_back(std::move(one));
    }
    return r;
  }

  // The order of these three matters: `db` refers into `link`, and `thread` works on both, so it
  // is built last and destroyed first.
  PgLink link;
  PgConnection& db = link.Db();
  StoreThread thread{*this};
};

using PgStore = StoreOn<PgDatabaseStore>;

namespace {

// The work runs later on the store's thread, so it must own what it captures, while `store` is
// held by reference and has to outlive the call. `mutable` lets the work move its captures out, as
// Add does.
template <typename Result, typename Work>
boost::asio::awaitable<Result> write(PgDatabaseStore& store, Work work, std::int64_t bytes = 0,
                                     StoreJob::Kind kind = StoreJob::Kind::Write) {
  return store.thread.Call<Result>(
      kind, bytes, [&store, work = std::move(work)]() mutable { return work(store); });
}

// A read runs outside the batch's transaction, so it connects again itself.
template <typename Result, typename Work>
boost::asio::awaitable<Result> read(PgDatabaseStore& store, Work work) {
  return store.thread.Call<Result>(StoreJob::Kind::Read, 0,
                                   [&store, work = std::move(work)]() mutable {
                                     return PgDatabaseStore::read<Result>(store, work);
                                   });
}

// Just the error is kept, so an UPDATE or DELETE that matches no row counts as success.
WriteResult written(const PgRows& r) { return WriteResult{r.error}; }

}  // namespace

template <>
boost::asio::awaitable<AddResult> PgStore::Add(NewItem item) {
  // Taken before the item is moved into the lambda below, after which its text would be gone.
  const auto bytes = static_cast<std::int64_t>(item.text.size());
  return write<AddResult>(
      *impl_,
      [item = std::move(item)](PgDatabaseStore& s) mutable {
        // A batch of one, so that a single item is checked for copies by the same path as
        // AddAll's.
        std::vector<NewItem> one{std::move(item)};
        AddAllResult r = s.addAll(one, std::nullopt, {});
        if (r.error) return AddResult{0, {}, std::move(r.error)};
        return std::move(r.added.front());
      },
      bytes);
}

template <>
boost::asio::awaitable<ChatsResult> PgStore::WaitingChats() {
  return read<ChatsResult>(*impl_, [](PgDatabaseStore& s) {
    PgRows rows =
        s.db.Exec("SELECT DISTINCT chat_id FROM notify_relay.items WHERE state = 'pending'");
    ChatsResult r{{}, rows.error};
    for (const auto& row : rows.rows) r.chatIds.push_back(row[0].value_or(""));
    return r;
  });
}

template <>
boost::asio::awaitable<ItemsResult> PgStore::Waiting(std::string chatId, std::int64_t afterId,
                                                     std::size_t limit, std::size_t maxBytes) {
  return read<ItemsResult>(*impl_, [chatId = std::move(chatId), afterId, limit,
                                    maxBytes](PgDatabaseStore& s) {
    // The LEFT JOIN keeps items whose execution has no message in the chat yet. Items still
    // waiting for their next attempt are returned too, with that time, for the caller to judge.
    // The columns are read by position below, so a new one belongs at the end.
    PgRows rows = s.db.Exec(
        "SELECT i.id, i.trigger, i.text, i.queued_at, i.attempts, i.next_attempt_at, "
        "i.last_error, i.target_thread_id, i.target_silent, i.route, i.execution_id, "
        "i.execution_thread_id, i.reply, i.reply_to, m.message_id FROM notify_relay.items i "
        "LEFT JOIN notify_relay.execution_messages m ON m.execution_id = i.execution_id AND "
        "m.chat_id = i.chat_id AND m.thread_id = i.execution_thread_id "
        "WHERE i.state = 'pending' AND i.chat_id = $1 AND i.id > $2 ORDER BY i.id LIMIT $3",
        chatId, afterId, static_cast<std::int64_t>(limit));
    ItemsResult r;
    r.error = rows.error;
    std::size_t bytes = 0;
    for (const auto& row : rows.rows) {
      const std::string text = row[2].value_or("");
      // The first item is taken whatever its size, or one large text would block its chat for
      // good. With maxBytes 100 and texts of 60, 30 and 20, the first two make 90 and the third
      // stops the loop, as 90 > 80. Testing the size first keeps the unsigned subtraction from
      // wrapping.
      if (!r.items.empty() && (text.size() > maxBytes || bytes > maxBytes - text.size())) {
        // Set when the bytes run out, not when `limit` does: a page cut by the row limit leaves it
        // as it was.
        r.more = true;
        break;
      }
      bytes += text.size();
      StoredItem& item =
          r.items.emplace_back(StoredItem{number(row[0]), row[1].value_or(""), text, number(row[3]),
                                          number(row[4]), number(row[5]), row[6].value_or("")});
      // The thread id decides whether there was a target at all. PostgreSQL writes a true boolean
      // as "t" in text form.
      if (row[7]) item.target = ItemTarget{number(row[7]), row[8] == "t", row[9].value_or("")};
      if (row[10]) {
        ItemRun& run = item.run.emplace();
        run.executionId = number(row[10]);
        run.threadId = number(row[11]);
        run.reply = row[12];
        run.replyTo = number(row[13]);
        // 0 when the join found no message for this execution, chat and thread.
        run.messageId = number(row[14]);
      }
    }
    return r;
  });
}

template <>
boost::asio::awaitable<WriteResult> PgStore::Delivered(std::vector<std::int64_t> ids,
                                                       std::optional<SentMessageRecord> sent) {
  return write<WriteResult>(
      *impl_, [ids = std::move(ids), sent = std::move(sent)](PgDatabaseStore& s) {
        // Deleting the items and recording the message are one job, so they take effect together
        // or not at all.
        if (MaybeError e = forEach(s.db, ids, "DELETE FROM notify_relay.items WHERE id = $1")) {
          return WriteResult{e};
        }
        if (!sent) return WriteResult{};
        // One row for each execution, chat and thread, holding the latest message; Waiting joins
        // to it to fill in messageId.
        PgRows kept = s.db.Exec(
            "INSERT INTO notify_relay.execution_messages (execution_id, chat_id, thread_id, "
            "message_id, sent_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (execution_id, chat_id, "
            "thread_id) DO UPDATE SET message_id = EXCLUDED.message_id, sent_at = EXCLUDED.sent_at",
            sent->executionId, sent->chatId, sent->threadId, sent->messageId, sent->at);
        if (kept.error) return written(kept);
        return written(s.db.Exec("DELETE FROM notify_relay.execution_messages WHERE sent_at < $1",
                                 sent->at - sent->keepSeconds));
      });
}

template <>
boost::asio::awaitable<WriteResult> PgStore::Edited(std::int64_t id, std::int64_t messageId) {
  return write<WriteResult>(*impl_, [id, messageId](PgDatabaseStore& s) {
    // The item stays pending; the id noted here comes back from Waiting as replyTo, so a later
    // attempt can see that the edit was done.
    return written(
        s.db.Exec("UPDATE notify_relay.items SET reply_to = $2 WHERE id = $1", id, messageId));
  });
}

template <>
boost::asio::awaitable<WriteResult> PgStore::Deferred(std::vector<std::int64_t> ids,
                                                      std::int64_t nextAttemptAt,
                                                      std::string error) {
  return write<WriteResult>(
      *impl_, [ids = std::move(ids), nextAttemptAt, error = std::move(error)](PgDatabaseStore& s) {
        // The state is not touched, so the items stay pending. Adding to `attempts` in SQL spares
        // a read of the old count.
        return WriteResult{forEach(s.db, ids,
                                   "UPDATE notify_relay.items SET attempts = attempts + 1, "
                                   "next_attempt_at = $2, last_error = $3 WHERE id = $1",
                                   nextAttemptAt, error)};
      });
}

template <>
boost::asio::awaitable<WriteResult> PgStore::GivenUp(std::vector<std::int64_t> ids,
                                                     std::string error) {
  return write<WriteResult>(*impl_, [ids = std::move(ids),
                                     error = std::move(error)](PgDatabaseStore& s) {
    // The rows stay in the table with their last error: Waiting passes over them, and Counts
    // reports them as given up.
    return WriteResult{forEach(
        s.db, ids,
        "UPDATE notify_relay.items SET state = 'given_up', last_error = $2 WHERE id = $1", error)};
  });
}

template <>
boost::asio::awaitable<WriteResult> PgStore::ChatMoved(std::string from, std::string to) {
  return write<WriteResult>(
      *impl_, [from = std::move(from), to = std::move(to)](PgDatabaseStore& s) {
        // Such a move would write a row just for the last DELETE to take away again.
        if (from == to) return WriteResult{};
        // The recorded move redirects items still to come, through followMoves; the UPDATE
        // redirects those already waiting. If A moved to B and now B moves to A, the row B to A is
        // written and A to B is deleted, so both names lead to A.
        PgRows r = s.db.Exec(
            "INSERT INTO notify_relay.chat_moves (from_chat, to_chat) VALUES ($1, $2) "
            "ON CONFLICT (from_chat) DO UPDATE SET to_chat = EXCLUDED.to_chat",
            from, to);
        if (!r.error) {
          r = s.db.Exec(
              "UPDATE notify_relay.items SET chat_id = $2 WHERE state = 'pending' AND chat_id = $1",
              from, to);
        }
        // A move back would otherwise make a cycle.
        if (!r.error) r = s.db.Exec("DELETE FROM notify_relay.chat_moves WHERE from_chat = $1", to);
        return written(r);
      });
}

template <>
boost::asio::awaitable<WriteResult> PgStore::Sent(std::string chatId, std::int64_t sentAt) {
  return write<WriteResult>(*impl_, [chatId = std::move(chatId), sentAt](PgDatabaseStore& s) {
    // Each send is a row of its own, even two in the same moment, because each counts against the
    // limits.
    PgRows r = s.db.Exec("INSERT INTO notify_relay.sends (chat_id, sent_at) VALUES ($1, $2)",
                         chatId, sentAt);
    if (!r.error) {
      r = s.db.Exec("DELETE FROM notify_relay.sends WHERE sent_at < $1", sentAt - kSendsKeptMs);
    }
    return written(r);
  });
}

template <>
boost::asio::awaitable<SendsResult> PgStore::SentSince(std::int64_t since) {
  return read<SendsResult>(*impl_, [since](PgDatabaseStore& s) {
    // `since` itself is included, and sends of the same moment come in the order they were
    // recorded.
    PgRows rows = s.db.Exec(
        "SELECT chat_id, sent_at FROM notify_relay.sends WHERE sent_at >= $1 ORDER BY sent_at, id",
        since);
    SendsResult r{{}, rows.error};
    for (const auto& row : rows.rows) r.sends.push_back({row[0].value_or(""), number(row[1])});
    return r;
  });
}

template <>
boost::asio::awaitable<CountsResult> PgStore::Counts() {
  return read<CountsResult>(*impl_, [](PgDatabaseStore& s) {
    PgRows rows =
        s.db.Exec("SELECT state, count(*), min(queued_at) FROM notify_relay.items GROUP BY state");
    CountsResult r;
    r.error = rows.error;
    // A state without items yields no row, so its fields keep their defaults.
    for (const auto& row : rows.rows) {
      if (row[0] == "pending") {
        r.pending = number(row[1]);
        r.oldestQueuedAt = number(row[2]);
      } else if (row[0] == "given_up") {
        r.givenUp = number(row[1]);
      }
    }
    // This comes from the thread, not the query, and is filled in even when the query failed.
    r.writeFailing = s.thread.WriteFailing();
    return r;
  });
}

template <>
boost::asio::awaitable<WriteResult> PgStore::ProbeWrite() {
  // FailedBytes is read when the probe runs, not when it is asked for, so the row's size follows
  // the failures known by then.
  return write<WriteResult>(
      *impl_,
      [](PgDatabaseStore& s) {
        // One scratch row, rewritten each time, so probing never grows the table.
        return written(
            s.db.Exec("INSERT INTO notify_relay.write_probe (id, room) VALUES (1, repeat('x', $1)) "
                      "ON CONFLICT (id) DO UPDATE SET room = EXCLUDED.room",
                      ProbeRoom(s.thread.FailedBytes())));
      },
      0, StoreJob::Kind::Probe);
}

// Connecting and preparing the schema happen on the caller's thread, and the store's thread starts
// after both, so the two never use the connection at once. A failure returns before Start, and the
// destructor then calls Stop on a thread that was not started.
std::variant<std::unique_ptr<Store>, Error> OpenPgStore(const std::string& url) {
  auto impl = std::make_unique<PgDatabaseStore>(url);
  if (MaybeError e = impl->link.Connect()) return *e;
  if (MaybeError e = PreparePgSchema(impl->db)) return Error{impl->db.Shown() + ": " + e->message};
  impl->thread.Start();
  return std::unique_ptr<Store>(std::make_unique<PgStore>(std::move(impl)));
}

}  // namespace queue
