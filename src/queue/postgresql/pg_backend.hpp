// pg_backend.hpp -- what the store's thread runs on PostgreSQL: transactions and intake SQL
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "queue/postgresql/pg_claims_ahead.hpp"
#include "queue/postgresql/pg_kept_connection.hpp"
#include "queue/store.hpp"
#include "queue/store_on.hpp"
#include "queue/store_thread.hpp"

namespace queue {
namespace pg_values {

// A copy from another relay comes within moments; a day is far beyond that.
inline constexpr std::int64_t kIntakeKeptSeconds = 86400;
inline constexpr std::int64_t kOutcomesKeptSeconds = 30LL * 86400;

inline std::int64_t number(const std::optional<std::string>& v) {
  return v ? std::stoll(*v) : 0;  // NULL reads as 0
}

inline std::optional<std::string> maybe(const std::optional<std::int64_t>& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

// Runs `sql` once for each id.
template <typename... Args>
inline MaybeError forEach(PgConnection& db, const std::vector<std::int64_t>& ids, const char* sql,
                          const Args&... args) {
  for (std::int64_t id : ids) {
    if (PgRows r = db.Exec(sql, id, args...); r.error) return r.error;
  }
  return std::nullopt;
}

}  // namespace pg_values

using pg_values::forEach;
using pg_values::kIntakeKeptSeconds;
using pg_values::kOutcomesKeptSeconds;
using pg_values::maybe;
using pg_values::number;

// What the store's thread runs on PostgreSQL: the group commit's
// transactions and intake's own steps, over the connection it keeps.
struct PgBackend final : StoreTransactions, IntakeRows {
  explicit PgBackend(const std::string& url)
      : sessions{std::make_unique<Session>(url), std::make_unique<Session>(url)} {}
  // The thread writes what still waits while the connection is there.
  ~PgBackend() { thread.Stop(); }

  MaybeError exec(const char* sql) { return db().Exec(sql).error; }
  // The transaction's own steps, quick on a server that answers at all, are
  // not charged to the time its statements share.
  MaybeError step(const char* sql) {
    const auto shared = db().SharedDeadline();
    db().ShareDeadline(std::nullopt);
    MaybeError e = exec(sql);
    db().ShareDeadline(shared);
    return e;
  }

  // BEGIN, SAVEPOINT and RELEASE go out with the statement after them, which
  // answers for them too: a job costs the round trips of its own statements.
  MaybeError Begin() override {
    on().commitUnknown = false;
    forgetClaims();
    on().claims.Clear();
    on().claimedAhead = false;
    db().ForgetAsked();
    if (MaybeError e = link().Reachable()) return e;
    db().ShareDeadline(PgConnection::Clock::now() + kStatementsLimit);
    return db().Defer("BEGIN");
  }
  // Once claims went ahead, no job rolls back to its savepoint (see
  // UndoSavepoint): a failure sends each job again alone, which refuses the
  // one that failed and no other. So none is made, and the subtransaction
  // each would begin costs the server nothing.
  MaybeError Savepoint() override {
    forgetClaims();
    if (on().claimedAhead) return std::nullopt;
    return db().Defer("SAVEPOINT job");
  }
  // A job that failed for a statement deferred before its own may have
  // failed for an earlier job's (its item's insert, its RELEASE): whose
  // writes a rollback to the savepoint would take back is not known, so the
  // batch goes again, each job alone. So it does once claims went ahead of
  // the savepoints: a rollback to one would leave its job's claims standing,
  // and a copy claimed for a notification refused would be taken for a copy
  // of one stored.
  bool UndoSavepoint() override {
    forgetClaims();
    if (db().DeferredFailed() || on().claimedAhead) return false;
    return db().InTransaction() && !step("ROLLBACK TO SAVEPOINT job");
  }
  MaybeError ReleaseSavepoint() override {
    if (on().claimedAhead) return std::nullopt;
    return db().Defer("RELEASE SAVEPOINT job");
  }
  MaybeError Commit() override {
    db().ShareDeadline(std::nullopt);
    // PostgreSQL answers COMMIT of a failed transaction with a rollback, not an error.
    if (db().TransactionFailed()) return Error{"the transaction failed before its commit"};
    return commitOutcome(exec("COMMIT"));
  }
  bool SendCommit() override {
    db().ShareDeadline(std::nullopt);
    // An answer sent ahead and never taken would be read for the COMMIT's.
    if (on().claims.Untaken()) return false;
    if (db().TransactionFailed() || db().Ask("COMMIT")) return false;
    on().commitSent = true;
    return db().SendAll();
  }
  MaybeError AwaitCommit() override {
    if (!std::exchange(on().commitSent, false)) return Commit();
    return commitOutcome(db().TakeAsked().error);
  }
  // Cancelled, the wait for a standby ends with the commit standing here;
  // lost, the connection takes its answer with it.
  MaybeError commitOutcome(MaybeError e) {
    on().commitUnknown = e && (db().Overdue() || !db().Ok());
    if (on().commitUnknown) e->message = "commit: " + e->message + "; whether it stands is unknown";
    return e;
  }
  bool OutcomeUnknown() const override { return on().commitUnknown; }
  void Resume() override {
    if (db().SharedDeadline()) db().ShareDeadline(PgConnection::Clock::now() + kStatementsLimit);
  }
  int Sessions() const override { return 2; }
  void UseSession(int session) override { used = session; }
  void Rollback() override {
    db().ShareDeadline(std::nullopt);
    if (db().InTransaction()) exec("ROLLBACK");
  }

  template <typename Result, typename Work>
  static Result read(PgBackend& s, Work& work) {
    if (MaybeError e = s.link().Reachable()) {
      Result r;
      r.error = e;
      return r;
    }
    return work(s);
  }

  std::variant<std::optional<std::string>, Error> MovedTo(const std::string& chatId) override {
    if (auto read = on().movesRead.find(chatId); read != on().movesRead.end()) {
      std::optional<std::string> to = std::move(read->second);
      on().movesRead.erase(read);
      return to;
    }
    PgRows r =
        db().Exec("SELECT to_chat FROM notify_relay.chat_moves WHERE from_chat = $1", chatId);
    if (r.error) return *r.error;
    if (r.rows.empty() || !r.rows[0][0]) return std::nullopt;
    return r.rows[0][0];
  }

  // Keys a day old go at most once a minute: a statement for each
  // notification would be a sixth of what intake costs. Deferred, the
  // pruning goes in with the claim after it; a transaction that fails leaves
  // the keys a minute longer.
  MaybeError pruneKeys(std::int64_t queuedAt) {
    if (queuedAt - keysPrunedAt < 60) return std::nullopt;
    keysPrunedAt = queuedAt;
    return db().Defer("DELETE FROM notify_relay.intake_keys WHERE queued_at < $1",
                      queuedAt - kIntakeKeptSeconds);
  }
  static constexpr const char* kClaimSql =
      "WITH claimed AS (INSERT INTO notify_relay.intake_keys (execution_key, trigger, chat_id, "
      "thread_id, queued_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING RETURNING 1) "
      "SELECT (SELECT count(*) FROM claimed), "
      "(SELECT to_chat FROM notify_relay.chat_moves WHERE from_chat = $3), "
      "CASE WHEN EXISTS (SELECT 1 FROM claimed) THEN nextval('notify_relay.items_id_seq') END";

  // Gathered, the claim goes with those of the batch's other jobs in one
  // statement (PgClaimsAhead), which SendAsked sends.
  void AskClaim(const CopyKey& key, const NewItem* item) override {
    // One that cannot be sent is claimed by its job as if none had gone ahead.
    if (pruneKeys(key.at)) return;
    on().claims.Gather(key, item);
  }
  void SendAsked() override {
    if (!on().claims.Send(db())) return;
    on().claimedAhead = true;
    // Not waited for here: a claim that did not go out fails when its job takes it.
    db().SendAll();
  }

  // The copy's chat's move is read with its claim, in the same round trip,
  // and so is its item's number: the item's insert asks for the move next,
  // and then needs no answer of its own, or nothing at all where the claim
  // sent ahead wrote the item.
  std::variant<bool, Error> ClaimCopy(const CopyKey& key) override {
    std::optional<PgRows> asked = on().claims.Take(db(), key);
    if (!asked) {
      if (MaybeError e = pruneKeys(key.at)) return *e;
      asked = db().Exec(kClaimSql, key.execution, key.trigger, key.chatId, key.threadId, key.at);
    }
    const PgRows& r = *asked;
    if (r.error) return *r.error;
    if (number(r.rows.at(0).at(0)) == 0) return false;
    on().movesRead[key.chatId] = r.rows[0][1];
    const bool inserted = r.rows[0].size() > 3 && r.rows[0][3] == "t";
    on().itemsNumbered[{key.chatId, key.threadId}] = {number(r.rows[0][2]), inserted};
    return true;
  }

  std::variant<std::int64_t, Error> InsertItem(const NewItem& item,
                                               const std::string& chatId) override {
    const ItemTarget* t = item.target ? &*item.target : nullptr;
    const ItemRun* run = item.run ? &*item.run : nullptr;
    const auto send = [&](auto how, const char* sql, const auto&... id) {
      return how(sql, id..., chatId, item.trigger, item.text, item.queuedAt,
                 maybe(t ? std::optional(t->threadId) : std::nullopt),
                 t ? std::optional<std::string>(t->silent ? "true" : "false") : std::nullopt,
                 t ? std::optional(t->route) : std::nullopt,
                 maybe(run ? std::optional(run->executionId) : std::nullopt),
                 maybe(run ? std::optional(run->threadId) : std::nullopt),
                 run ? run->reply : std::nullopt,
                 item.replyMarkup.empty() ? std::nullopt : std::optional(item.replyMarkup));
    };
    const auto numbered = on().itemsNumbered.find({item.chatId, t ? t->threadId : 0});
    if (numbered != on().itemsNumbered.end()) {
      const std::int64_t id = numbered->second.id;
      const bool inserted = numbered->second.inserted;
      on().itemsNumbered.erase(numbered);
      if (inserted) return id;
      const auto defer = [this](const char* sql, const auto&... args) {
        return db().Defer(sql, args...);
      };
      MaybeError e = send(defer,
                          "INSERT INTO notify_relay.items (id, chat_id, trigger, text, queued_at, "
                          "target_thread_id, target_silent, route, execution_id, "
                          "execution_thread_id, reply, reply_markup) OVERRIDING SYSTEM VALUE "
                          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
                          id);
      if (e) return *e;
      return id;
    }
    const auto exec = [this](const char* sql, const auto&... args) {
      return db().Exec(sql, args...);
    };
    PgRows added =
        send(exec,
             "INSERT INTO notify_relay.items (chat_id, trigger, text, queued_at, target_thread_id, "
             "target_silent, route, execution_id, execution_thread_id, reply, reply_markup) "
             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) RETURNING id");
    if (added.error) return *added.error;
    return number(added.rows.at(0).at(0));
  }

  std::variant<std::int64_t, Error> FailuresSoFar(const StreakUpdate& u) override {
    if (MaybeError e = db().Defer("DELETE FROM notify_relay.job_outcomes WHERE updated_at < $1",
                                  u.at - kOutcomesKeptSeconds)) {
      return *e;
    }
    // Held until the commit, so that relays taking outcomes of one job in at
    // once count them one after the other.
    PgRows held = db().Exec(
        "SELECT failures FROM notify_relay.job_outcomes WHERE job_id = $1 FOR UPDATE", u.jobId);
    if (held.error) return *held.error;
    return held.rows.empty() ? 0 : number(held.rows[0][0]);
  }

  MaybeError KeepFailures(const StreakUpdate& u, std::int64_t failures) override {
    return db()
        .Exec(
            "INSERT INTO notify_relay.job_outcomes (job_id, failures, updated_at) "
            "VALUES ($1, $2, $3) ON CONFLICT (job_id) DO UPDATE SET failures = "
            "EXCLUDED.failures, updated_at = EXCLUDED.updated_at",
            u.jobId, failures, u.at)
        .error;
  }

  // What the statements of one transaction may take together (and a second
  // more for those after the limit), before its COMMIT, which has a limit of
  // its own: with all three, intake answers within Rundeck's 15 s even behind
  // another transaction that used each of them up.
  static constexpr std::chrono::seconds kStatementsLimit{3};

  // One of the two sessions the store writes in, with what its transaction
  // has read so far. The second connects when the store opens, or on its
  // first use after a failed connect.
  struct Session {
    explicit Session(const std::string& url) : link(url) {}
    PgKeptConnection link;
    bool commitUnknown = false;
    bool commitSent = false;  // a COMMIT went out that AwaitCommit has not read
    // Claims gathered or sent ahead in this transaction, until their jobs take them.
    PgClaimsAhead claims;
    bool claimedAhead = false;  // this transaction's claims went ahead of its savepoints
    // What this job's claims read, by chat as addressed (and topic); each is used once.
    std::unordered_map<std::string, std::optional<std::string>> movesRead;
    struct Numbered {
      std::int64_t id = 0;
      bool inserted = false;  // by its claim: its job has nothing left to send
    };
    std::map<std::pair<std::string, std::int64_t>, Numbered> itemsNumbered;
  };
  Session& on() { return *sessions[used]; }
  const Session& on() const { return *sessions[used]; }
  PgKeptConnection& link() { return on().link; }
  PgConnection& db() { return on().link.Db(); }

  std::array<std::unique_ptr<Session>, 2> sessions;
  int used = 0;
  // This relay among those sharing the database, for the chats it holds.
  std::string holder;
  std::int64_t keysPrunedAt = 0;  // Unix seconds, on the store's thread
  void forgetClaims() {
    on().movesRead.clear();
    on().itemsNumbered.clear();
  }
  StoreThread thread{*this};
};

// The queue's calls on PostgreSQL, as every store has them; PgSharedStore
// (pg_store.cpp) adds the calls that relays sharing the database take turns by.
using PgQueueCalls = StoreOn<PgBackend>;

// What relays sharing the database do to take turns, on the store's thread
// (pg_sharing.cpp).
LeasesResult HoldChatsOn(PgBackend& s, const std::vector<Turn>& chats, std::chrono::seconds lease);
WriteResult ReleaseChatsOn(PgBackend& s, const std::vector<std::string>& chats);
SlotResult TakeSendSlotOn(PgBackend& s, const Turn& turn);

}  // namespace queue
