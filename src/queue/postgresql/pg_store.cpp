// pg_store.cpp -- the queue's calls and the SQL that answers each in PostgreSQL
#include "queue/postgresql/pg_store.hpp"

#include <unistd.h>

#include <random>

#include "queue/postgresql/pg_backend.hpp"
#include "queue/postgresql/pg_schema.hpp"

namespace queue {

namespace {

// Queues work as a job on the store's thread, and the awaitable yields what it returns. It runs
// inside the batch's transaction, so work must not begin or commit one itself. The closure runs
// later on another thread, which is why callers capture their arguments by value; only the backend
// is held by reference, and it has to outlive the job.
template <typename Result, typename Work>
boost::asio::awaitable<Result> write(PgBackend& store, Work work, std::int64_t bytes = 0,
                                     StoreJob::Kind kind = StoreJob::Kind::Write) {
  return store.thread.Call<Result>(
      kind, bytes, [&store, work = std::move(work)]() mutable { return work(store); });
}

// A read runs outside the batch's transaction, so it connects again itself.
template <typename Result, typename Work>
boost::asio::awaitable<Result> read(PgBackend& store, Work work) {
  return store.thread.Call<Result>(
      StoreJob::Kind::Read, 0,
      [&store, work = std::move(work)]() mutable { return PgBackend::read<Result>(store, work); });
}

// Keeps the error alone. An UPDATE or DELETE that matched no row therefore counts as success, so
// repeating a call for an item already gone does no harm.
WriteResult written(const PgRows& r) { return WriteResult{r.error}; }

}  // namespace

// The recursion starts at the smallest pending chat id and each step looks up the next larger one.
// With items for chats a, a and b it yields a, b and then NULL; the NULL ends the recursion and
// the outer WHERE drops it.
template <>
boost::asio::awaitable<ChatsResult> PgQueueCalls::WaitingChats() {
  return read<ChatsResult>(*impl_, [](PgBackend& s) {
    // Every relay asks this each second: one index probe per chat, however
    // long the backlog, rather than a walk over every waiting item.
    PgRows rows = s.db().Exec(
        "WITH RECURSIVE c AS ("
        "(SELECT chat_id FROM notify_relay.items WHERE state = 'pending' ORDER BY chat_id LIMIT 1) "
        "UNION ALL SELECT (SELECT i.chat_id FROM notify_relay.items i WHERE i.state = 'pending' "
        "AND i.chat_id > c.chat_id ORDER BY i.chat_id LIMIT 1) FROM c WHERE c.chat_id IS NOT NULL) "
        "SELECT chat_id FROM c WHERE chat_id IS NOT NULL");
    ChatsResult r{{}, rows.error};
    for (const auto& row : rows.rows) r.chatIds.push_back(row[0].value_or(""));
    return r;
  });
}

// Reads one chat's pending items in id order. afterId is exclusive, so a caller pages by passing
// the last id it received. Items whose next attempt is still ahead are returned too, with that
// time in them.
template <>
boost::asio::awaitable<ItemsResult> PgQueueCalls::Waiting(std::string chatId, std::int64_t afterId,
                                                          std::size_t limit, std::size_t maxBytes) {
  return read<ItemsResult>(*impl_, [chatId = std::move(chatId), afterId, limit,
                                    maxBytes](PgBackend& s) {
    // The loop below reads columns by position, so a change to this list must be matched there. A
    // tail kept by LogTailKept takes the place of the full text.
    PgRows rows = s.db().Exec(
        "SELECT i.id, i.trigger, coalesce(i.tail_text, i.text), i.queued_at, i.attempts, "
        "i.next_attempt_at, "
        "i.last_error, i.target_thread_id, i.target_silent, i.route, i.execution_id, "
        "i.execution_thread_id, i.reply, i.reply_to, m.message_id, i.reply_markup "
        "FROM notify_relay.items i "
        "LEFT JOIN notify_relay.execution_messages m ON m.execution_id = i.execution_id AND "
        "m.chat_id = i.chat_id AND m.thread_id = i.execution_thread_id "
        "WHERE i.state = 'pending' AND i.chat_id = $1 AND i.id > $2 ORDER BY i.id LIMIT $3",
        chatId, afterId, static_cast<std::int64_t>(limit));
    ItemsResult r;
    r.error = rows.error;
    WindowBytes bound(maxBytes);
    for (const auto& row : rows.rows) {
      const std::string text = row[2].value_or("");
      // The byte bound is applied here, since SQL limits only the row count. The item that does
      // not fit is left out whole, and more is set for this cut only, not when LIMIT ended the
      // page.
      if (!bound.Take(text.size())) {
        r.more = true;
        break;
      }
      StoredItem& item =
          r.items.emplace_back(StoredItem{number(row[0]), row[1].value_or(""), text, number(row[3]),
                                          number(row[4]), number(row[5]), row[6].value_or("")});
      // A NULL thread id means the item has no target of its own. Booleans arrive in PostgreSQL's
      // text form, where true is "t".
      if (row[7]) item.target = ItemTarget{number(row[7]), row[8] == "t", row[9].value_or("")};
      // Only items that belong to an execution get a run. Its message id comes from the row
      // Delivered recorded for the same execution, chat and thread, while reply stays optional so
      // that NULL and an empty text remain distinct.
      if (row[10]) {
        ItemRun& run = item.run.emplace();
        run.executionId = number(row[10]);
        run.threadId = number(row[11]);
        run.reply = row[12];
        run.replyTo = number(row[13]);
        run.messageId = number(row[14]);
      }
      item.replyMarkup = row[15].value_or("");
    }
    return r;
  });
}

// Removing the items and remembering the sent message happen in one job, hence in one transaction:
// a message is not recorded while its items stay queued, nor the reverse.
template <>
boost::asio::awaitable<WriteResult> PgQueueCalls::Delivered(std::vector<std::int64_t> ids,
                                                            std::optional<SentMessageRecord> sent) {
  return write<WriteResult>(*impl_, [ids = std::move(ids), sent = std::move(sent)](PgBackend& s) {
    if (MaybeError e = forEach(s.db(), ids, "DELETE FROM notify_relay.items WHERE id = $1")) {
      return WriteResult{e};
    }
    if (!sent) return WriteResult{};
    PgRows kept = s.db().Exec(
        "INSERT INTO notify_relay.execution_messages (execution_id, chat_id, thread_id, "
        "message_id, sent_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (execution_id, chat_id, "
        "thread_id) DO UPDATE SET message_id = EXCLUDED.message_id, sent_at = EXCLUDED.sent_at",
        sent->executionId, sent->chatId, sent->threadId, sent->messageId, sent->at);
    if (kept.error) return written(kept);
    // Age is measured from this message's own time, not from a clock. With at = 1000000 and
    // keepSeconds = 86400, records before 913600 go and one at exactly 913600 stays.
    return written(s.db().Exec("DELETE FROM notify_relay.execution_messages WHERE sent_at < $1",
                               sent->at - sent->keepSeconds));
  });
}

// The item stays queued; Waiting hands the stored id back as the run's replyTo.
template <>
boost::asio::awaitable<WriteResult> PgQueueCalls::Edited(std::int64_t id, std::int64_t messageId) {
  return write<WriteResult>(*impl_, [id, messageId](PgBackend& s) {
    return written(
        s.db().Exec("UPDATE notify_relay.items SET reply_to = $2 WHERE id = $1", id, messageId));
  });
}

// The original text is left in its column and only tail_text is written. Without a reply, coalesce
// keeps the stored one, so this call can replace a reply but not clear it.
template <>
boost::asio::awaitable<WriteResult> PgQueueCalls::LogTailKept(std::int64_t id, std::string text,
                                                              std::optional<std::string> reply) {
  return write<WriteResult>(*impl_, [id, text = std::move(text),
                                     reply = std::move(reply)](PgBackend& s) {
    return written(s.db().Exec(
        "UPDATE notify_relay.items SET tail_text = $2, reply = coalesce($3, reply) WHERE id = $1",
        id, text, reply));
  });
}

// The state stays 'pending', so the items keep their place in id order and still show up in
// Waiting. The error replaces that of the attempt before.
template <>
boost::asio::awaitable<WriteResult> PgQueueCalls::Deferred(std::vector<std::int64_t> ids,
                                                           std::int64_t nextAttemptAt,
                                                           std::string error) {
  return write<WriteResult>(
      *impl_, [ids = std::move(ids), nextAttemptAt, error = std::move(error)](PgBackend& s) {
        return WriteResult{forEach(s.db(), ids,
                                   "UPDATE notify_relay.items SET attempts = attempts + 1, "
                                   "next_attempt_at = $2, last_error = $3 WHERE id = $1",
                                   nextAttemptAt, error)};
      });
}

// The rows are kept under another state: WaitingChats and Waiting pass over them, while Counts
// still reports them.
template <>
boost::asio::awaitable<WriteResult> PgQueueCalls::GivenUp(std::vector<std::int64_t> ids,
                                                          std::string error) {
  return write<WriteResult>(*impl_, [ids = std::move(ids), error = std::move(error)](PgBackend& s) {
    return WriteResult{forEach(
        s.db(), ids,
        "UPDATE notify_relay.items SET state = 'given_up', last_error = $2 WHERE id = $1", error)};
  });
}

template <>
boost::asio::awaitable<WriteResult> PgQueueCalls::ChatMoved(std::string from, std::string to) {
  return write<WriteResult>(*impl_, [from = std::move(from), to = std::move(to)](PgBackend& s) {
    // Without this return, the upsert would overwrite an earlier move of the same chat and the
    // last DELETE would then remove it.
    if (from == to) return WriteResult{};
    PgRows r = s.db().Exec(
        "INSERT INTO notify_relay.chat_moves (from_chat, to_chat) VALUES ($1, $2) "
        "ON CONFLICT (from_chat) DO UPDATE SET to_chat = EXCLUDED.to_chat",
        from, to);
    if (!r.error) {
      // Only pending items follow the chat; those given up keep the old id. Each statement runs
      // only if the one before it succeeded, so the first error is the one returned.
      r = s.db().Exec(
          "UPDATE notify_relay.items SET chat_id = $2 WHERE state = 'pending' AND chat_id = $1",
          from, to);
    }
    // A move back would otherwise make a cycle.
    if (!r.error) r = s.db().Exec("DELETE FROM notify_relay.chat_moves WHERE from_chat = $1", to);
    return written(r);
  });
}

// Records a send without checking a turn or a limit. The row lands in the table that
// TakeSendSlotOn counts, so sentAt must be in milliseconds as there.
template <>
boost::asio::awaitable<WriteResult> PgQueueCalls::Sent(std::string chatId, std::int64_t sentAt) {
  return write<WriteResult>(*impl_, [chatId = std::move(chatId), sentAt](PgBackend& s) {
    PgRows r = s.db().Exec("INSERT INTO notify_relay.sends (chat_id, sent_at) VALUES ($1, $2)",
                           chatId, sentAt);
    if (!r.error) {
      r = s.db().Exec("DELETE FROM notify_relay.sends WHERE sent_at < $1", sentAt - kSendsKeptMs);
    }
    return written(r);
  });
}

// The bound is inclusive, and the id settles the order of sends made in the same millisecond.
template <>
boost::asio::awaitable<SendsResult> PgQueueCalls::SentSince(std::int64_t since) {
  return read<SendsResult>(*impl_, [since](PgBackend& s) {
    PgRows rows = s.db().Exec(
        "SELECT chat_id, sent_at FROM notify_relay.sends WHERE sent_at >= $1 ORDER BY sent_at, id",
        since);
    SendsResult r{{}, rows.error};
    for (const auto& row : rows.rows) r.sends.push_back({row[0].value_or(""), number(row[1])});
    return r;
  });
}

// The query gives one row per chat and state, with the oldest queued_at of each. A chat with three
// pending items and one given up makes two rows, which AddCountsGroup folds into the result.
template <>
boost::asio::awaitable<CountsResult> PgQueueCalls::Counts() {
  return read<CountsResult>(*impl_, [](PgBackend& s) {
    PgRows rows = s.db().Exec(
        "SELECT chat_id, state, count(*), min(queued_at) FROM notify_relay.items "
        "GROUP BY chat_id, state ORDER BY chat_id");
    CountsResult r;
    r.error = rows.error;
    for (const auto& row : rows.rows) {
      AddCountsGroup(r, row[0].value_or(""), row[1].value_or(""), number(row[2]), number(row[3]));
    }
    // This comes from the store's thread, not from the query: reads may well succeed while writes
    // fail.
    r.writeFailing = s.thread.WriteFailing();
    return r;
  });
}

template <>
boost::asio::awaitable<WriteResult> PgQueueCalls::ProbeWrite() {
  return write<WriteResult>(
      *impl_,
      [](PgBackend& s) {
        // While writes succeed, the probe's empty transaction only asks
        // whether the server is there; it writes nothing, so a commit that
        // waits for a standby does not hold it up too.
        if (!s.thread.WriteFailing()) return WriteResult{};
        // One scratch row, rewritten each time, so probing never grows the table.
        return written(s.db().Exec(
            "INSERT INTO notify_relay.write_probe (id, room) VALUES (1, repeat('x', $1)) "
            "ON CONFLICT (id) DO UPDATE SET room = EXCLUDED.room",
            ProbeRoom(s.thread.FailedBytes())));
      },
      0, StoreJob::Kind::Probe);
}

namespace {

// The calls of a store that several relays share, on top of the queue's own.
class PgSharedStore final : public PgQueueCalls {
 public:
  using PgQueueCalls::PgQueueCalls;

  bool Shared() const override { return true; }
  const char* Called() const override { return "queue database"; }
  // The turn numbers returned here are what TakeSendSlot must be given; a chat missing from the
  // result is held by another relay.
  boost::asio::awaitable<LeasesResult> HoldChats(std::vector<Turn> chats,
                                                 std::chrono::seconds lease) override {
    return write<LeasesResult>(*impl_, [chats = std::move(chats), lease](PgBackend& s) {
      return HoldChatsOn(s, chats, lease);
    });
  }
  // Only rows under this relay's holder name are deleted, so a chat that another relay has taken
  // over meanwhile stays with it.
  boost::asio::awaitable<WriteResult> ReleaseChats(std::vector<std::string> chats) override {
    return write<WriteResult>(
        *impl_, [chats = std::move(chats)](PgBackend& s) { return ReleaseChatsOn(s, chats); });
  }
  // This must go through write although it may only answer with a wait: its advisory lock lasts
  // until the transaction ends, and that is what keeps two relays from counting the same free
  // slot.
  boost::asio::awaitable<SlotResult> TakeSendSlot(Turn turn) override {
    return write<SlotResult>(
        *impl_, [turn = std::move(turn)](PgBackend& s) { return TakeSendSlotOn(s, turn); });
  }
};

// Unique among the relays that share a database, and telling to whoever
// reads the table: the host and process, and a random part for a PID reused.
std::string holderName() {
  // The zeroed buffer and the size less one keep the name terminated even when gethostname cuts it
  // short. If the call fails, the name simply starts with the slash.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device random;
  char suffix[9];
  // Eight hex digits and the terminator fill the buffer exactly: 48879 becomes 0000beef.
  std::snprintf(suffix, sizeof suffix, "%08x", random());
  return std::string(host) + "/" + std::to_string(getpid()) + "/" + suffix;
}

}  // namespace

std::variant<std::unique_ptr<Store>, Error> OpenPgStore(const std::string& url) {
  auto impl = std::make_unique<PgBackend>(url);
  // The name is made anew at each opening, so a restarted relay is a stranger to its former leases
  // and waits for those it did not release to run out.
  impl->holder = holderName();
  if (MaybeError e = impl->link().Connect()) return *e;
  if (MaybeError e = PreparePgSchema(impl->db()))
    return Error{impl->db().Shown() + ": " + e->message};
  // The second session is made now rather than in the first burst, which
  // would wait for it; one that fails is made again on its first use.
  impl->sessions[1]->link.Reachable();
  // Started last, because until here the calling thread uses the connections itself. An early
  // return above leaves no thread running.
  impl->thread.Start();
  return std::unique_ptr<Store>(std::make_unique<PgSharedStore>(std::move(impl)));
}

}  // namespace queue
