// pg_claims_ahead.cpp -- a batch's claims gathered, sent as one statement, and answered one by one
#include "queue/postgresql/pg_claims_ahead.hpp"

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <string_view>
#include <utility>

namespace queue {
namespace {

// Rows of the claims in the order gathered, `n`. A key that comes twice in a
// batch is claimed by its first row, as claims one after another would: the
// later is a copy. Every fresh claim is numbered, in that order; the items of
// those whose chat has not moved are inserted with their numbers, and a moved
// chat's item is left to its job, which follows the moves to their end.
constexpr const char* kClaimRowsSql =
    "WITH input AS (SELECT * FROM json_to_recordset($1::json) AS r(n integer, k text, t text, "
    "c text, th bigint, at bigint, i boolean, x text, q bigint, tt bigint, ts boolean, ro text, "
    "ei bigint, et bigint, re text, rm text)), "
    "claimed AS (INSERT INTO notify_relay.intake_keys (execution_key, trigger, chat_id, "
    "thread_id, queued_at) SELECT k, t, c, th, at FROM input ORDER BY n ON CONFLICT DO NOTHING "
    "RETURNING execution_key, trigger, chat_id, thread_id), "
    "fresh AS (SELECT min(input.n) AS n FROM input JOIN claimed ON input.k = "
    "claimed.execution_key AND input.t = claimed.trigger AND input.c = claimed.chat_id AND "
    "input.th = claimed.thread_id GROUP BY claimed.execution_key, claimed.trigger, "
    "claimed.chat_id, claimed.thread_id), "
    "numbered AS (SELECT input.*, moves.to_chat, nextval('notify_relay.items_id_seq') AS id "
    "FROM input JOIN fresh USING (n) LEFT JOIN notify_relay.chat_moves moves ON "
    "moves.from_chat = input.c ORDER BY input.n), "
    "added AS (INSERT INTO notify_relay.items (id, chat_id, trigger, text, queued_at, "
    "target_thread_id, target_silent, route, execution_id, execution_thread_id, reply, "
    "reply_markup) OVERRIDING SYSTEM VALUE SELECT id, c, t, x, q, tt, ts, ro, ei, et, re, rm "
    "FROM numbered WHERE i AND to_chat IS NULL ORDER BY n) "
    "SELECT CASE WHEN numbered.id IS NULL THEN 0 ELSE 1 END, numbered.to_chat, numbered.id, "
    "coalesce(numbered.i AND numbered.to_chat IS NULL, false) "
    "FROM input LEFT JOIN numbered USING (n) ORDER BY input.n";

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

template <typename T>
boost::json::value orNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

bool sameKey(const CopyKey& a, const CopyKey& b) {
  return a.execution == b.execution && a.trigger == b.trigger && a.chatId == b.chatId &&
         a.threadId == b.threadId;
}

}  // namespace

bool PgClaimsAhead::Gather(const CopyKey& key, const NewItem* item) {
  // A copy of a claim left to its job is left to its own job too: gathered,
  // its row would be taken by the job before it, which claims the same key.
  const auto same = [&key](const CopyKey& k) { return sameKey(k, key); };
  if (std::any_of(withheld_.begin(), withheld_.end(), same)) return false;
  const auto withhold = [&] {
    withheld_.push_back(key);
    return false;
  };
  if (holdsNul(key.execution) || holdsNul(key.trigger) || holdsNul(key.chatId)) return withhold();
  boost::json::object row;
  row["n"] = keys_.size();
  row["k"] = key.execution;
  row["t"] = key.trigger;
  row["c"] = key.chatId;
  row["th"] = key.threadId;
  row["at"] = key.at;
  row["i"] = item != nullptr;
  if (item) {
    const ItemTarget* t = item->target ? &*item->target : nullptr;
    const ItemRun* run = item->run ? &*item->run : nullptr;
    if (holdsNul(item->text) || holdsNul(item->replyMarkup) || (t && holdsNul(t->route)) ||
        (run && run->reply && holdsNul(*run->reply))) {
      return withhold();
    }
    row["x"] = item->text;
    row["q"] = item->queuedAt;
    if (t) {
      row["tt"] = t->threadId;
      row["ts"] = t->silent;
      row["ro"] = t->route;
    }
    if (run) {
      row["ei"] = run->executionId;
      row["et"] = run->threadId;
      row["re"] = orNull(run->reply);
    }
    if (!item->replyMarkup.empty()) row["rm"] = item->replyMarkup;
  }
  gathered_.push_back(std::move(row));
  keys_.push_back(key);
  return true;
}

bool PgClaimsAhead::Send(PgConnection& db) {
  if (keys_.empty()) return false;
  const MaybeError e = db.Ask(kClaimRowsSql, boost::json::serialize(gathered_));
  gathered_.clear();
  std::vector<CopyKey> keys = std::exchange(keys_, {});
  if (e) return false;
  sent_.assign(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  answerOwed_ = true;
  return true;
}

std::optional<PgRows> PgClaimsAhead::Take(PgConnection& db, const CopyKey& key) {
  if (sent_.empty() || !sameKey(sent_.front(), key)) {
    const auto same = [&key](const CopyKey& k) { return sameKey(k, key); };
    // Claimed already, a key claimed again would read as a copy of itself.
    if (std::any_of(sent_.begin(), sent_.end(), same)) {
      return PgRows{{}, 0, Error{"a claim sent ahead was taken out of its order"}};
    }
    return std::nullopt;
  }
  const std::size_t claims = sent_.size();
  sent_.pop_front();
  if (std::exchange(answerOwed_, false)) {
    PgRows all = db.TakeAsked();
    failure_ = all.error;
    if (!failure_ && all.rows.size() != claims) {
      failure_ = Error{"the claims sent ahead were answered with " +
                       std::to_string(all.rows.size()) + " rows for " + std::to_string(claims)};
    }
    if (!failure_)
      rows_.assign(std::make_move_iterator(all.rows.begin()),
                   std::make_move_iterator(all.rows.end()));
  }
  if (failure_) return PgRows{{}, 0, failure_};
  PgRows one;
  one.rows.push_back(std::move(rows_.front()));
  rows_.pop_front();
  return one;
}

void PgClaimsAhead::Clear() {
  gathered_.clear();
  keys_.clear();
  withheld_.clear();
  sent_.clear();
  answerOwed_ = false;
  rows_.clear();
  failure_.reset();
}

}  // namespace queue
