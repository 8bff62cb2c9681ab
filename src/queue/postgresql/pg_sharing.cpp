// pg_sharing.cpp -- how relays sharing one database take turns at chats and count the flood limits
#include <chrono>

#include "handlers/pacing.hpp"
#include "queue/postgresql/pg_backend.hpp"

namespace queue {
namespace {

// Keys of this relay's own ("NRLP"), apart from the migration's.
constexpr std::int64_t kPacingLock = 0x4E524C50;

}  // namespace

LeasesResult HoldChatsOn(PgBackend& s, const std::vector<Turn>& chats, std::chrono::seconds lease) {
  LeasesResult r;
  for (const Turn& chat : chats) {
    // Taken when free, when this relay holds it, or when its holder let the
    // lease run out. The turn keeps its number only while it stays this
    // relay's without a break. A relay whose connection is gone still holds
    // its chats until the lease runs out: it may be alive, with a request
    // under way, and connecting again. A row that another relay is writing
    // waits for its commit. A chat that another relay holds within its
    // lease is left without touching its row: an upsert would lock it until
    // this transaction ends, and while commits wait (for a standby, say)
    // the holder's renewal would wait behind every such look.
    PgRows taken = s.db().Exec(
        "INSERT INTO notify_relay.chat_leases AS l (chat_id, holder, turn, lease_until) "
        "SELECT $1, $2, nextval('notify_relay.turns'), "
        "clock_timestamp() + $3 * interval '1 second' WHERE NOT EXISTS (SELECT 1 FROM "
        "notify_relay.chat_leases o WHERE o.chat_id = $1 AND o.holder <> $2 AND "
        "o.lease_until >= clock_timestamp()) "
        "ON CONFLICT (chat_id) DO UPDATE SET holder = EXCLUDED.holder, "
        "lease_until = EXCLUDED.lease_until, turn = CASE WHEN l.holder = EXCLUDED.holder "
        "AND l.turn = $4 THEN l.turn ELSE EXCLUDED.turn END "
        "WHERE l.holder = EXCLUDED.holder OR l.lease_until < clock_timestamp() "
        "RETURNING turn",
        chat.chatId, s.holder, static_cast<std::int64_t>(lease.count()), chat.number);
    if (taken.error) return LeasesResult{{}, taken.error};
    if (!taken.rows.empty()) r.held.push_back(Turn{chat.chatId, number(taken.rows[0][0])});
  }
  return r;
}

WriteResult ReleaseChatsOn(PgBackend& s, const std::vector<std::string>& chats) {
  for (const std::string& chat : chats) {
    PgRows r = s.db().Exec(
        "DELETE FROM notify_relay.chat_leases WHERE chat_id = $1 AND holder = $2", chat, s.holder);
    if (r.error) return WriteResult{r.error};
  }
  return WriteResult{};
}

SlotResult TakeSendSlotOn(PgBackend& s, const Turn& turn) {
  const std::string& chatId = turn.chatId;
  // One relay at a time counts and takes a slot; the lock ends with the
  // transaction, so the next one sees this send.
  if (PgRows r = s.db().Exec("SELECT pg_advisory_xact_lock($1)", kPacingLock); r.error) {
    return SlotResult{0, false, r.error};
  }
  // Only the relay whose turn it is sends, checked where the turn is kept: a
  // relay that was paused past its lease learns here that its turn is over.
  // The time comes with it, from the server's clock, which every relay shares.
  PgRows ours = s.db().Exec(
      "SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint "
      "FROM notify_relay.chat_leases WHERE chat_id = $1 AND holder = $2 AND turn = $3 "
      "AND lease_until > clock_timestamp()",
      chatId, s.holder, turn.number);
  if (ours.error) return SlotResult{0, false, ours.error};
  if (ours.rows.empty()) return SlotResult{0, true, std::nullopt};
  const std::int64_t nowMs = number(ours.rows.at(0).at(0));
  // The chat's sends of the last minute and the bot's of the last second,
  // each with its margin, are all that a limit looks at.
  const handlers::PacingMargins margins = handlers::kFlightMargins;
  PgRows recent = s.db().Exec(
      "SELECT chat_id, sent_at FROM notify_relay.sends WHERE sent_at >= $1 "
      "AND (chat_id = $2 OR sent_at >= $3) ORDER BY sent_at, id",
      nowMs - handlers::kLongestHold.count(), chatId, nowMs - 1000 - margins.bot.count());
  if (recent.error) return SlotResult{0, false, recent.error};
  handlers::Pacer pacer{margins};
  const handlers::Pacer::Clock::time_point now = handlers::Pacer::Clock::now();
  for (const auto& row : recent.rows) {
    const std::int64_t ago = std::max<std::int64_t>(nowMs - number(row[1]), 0);
    pacer.Sent(row[0].value_or(""), now - std::chrono::milliseconds(ago));
  }
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(pacer.EarliestFor(chatId, now) - now);
  if (wait.count() > 0) return SlotResult{wait.count(), false, std::nullopt};
  PgRows sent = s.db().Exec("INSERT INTO notify_relay.sends (chat_id, sent_at) VALUES ($1, $2)",
                            chatId, nowMs);
  if (!sent.error) {
    sent = s.db().Exec("DELETE FROM notify_relay.sends WHERE sent_at < $1", nowMs - kSendsKeptMs);
  }
  return SlotResult{0, false, sent.error};
}

}  // namespace queue
