// store.hpp -- the queue's calls (intake, windows, outcomes, counts), whatever database holds it

#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "queue/store_health.hpp"

namespace queue {

// Where a route sends an item within its chat. Items without one follow the
// "telegram" settings as they stand when the item goes.
struct ItemTarget {
  std::int64_t threadId = 0;
  bool silent = false;
  std::string route;  // the route's name, for the counts
};

// An item's execution, when a later notification of it edits the message of
// its first (one message per execution).
struct ItemRun {
  std::int64_t executionId = 0;
  std::int64_t threadId = 0;         // the topic it goes to: with the chat, where its message is
  std::optional<std::string> reply;  // what the reply after an edit says; none: no reply
  // As read back: the message of an earlier notification, which this one
  // edits (0: none yet, it is sent) ...
  std::int64_t messageId = 0;
  // ... and, once edited, the message it goes on to answer with its reply.
  std::int64_t replyTo = 0;
};

// A job's run of failures, counted as its outcomes are queued.
struct StreakUpdate {
  std::string jobId;
  std::string trigger;
  std::int64_t at = 0;  // Unix seconds
  // The notification's execution, when it names one: relays sharing a store
  // count an outcome that goes to no chat once, whichever took it.
  std::optional<std::string> executionKey = std::nullopt;
};

// A composed summary waiting for delivery.
struct NewItem {
  std::string chatId;
  std::string trigger;
  std::string text;
  std::int64_t queuedAt = 0;  // Unix seconds
  std::optional<ItemTarget> target = std::nullopt;
  std::optional<ItemRun> run = std::nullopt;
  // The notification's execution, when it names one: a store that several
  // relays share takes each (execution, trigger, chat) once, whoever sends it.
  std::optional<std::string> executionKey = std::nullopt;
  std::string replyMarkup = {};  // the buttons under it, as sent; empty: none
};

struct AddResult {
  std::int64_t id = 0;  // the item's number in the store
  std::string chatId;   // where it will go: a chat that moved is followed
  MaybeError error;
  bool duplicate = false;  // a copy of an item already taken: nothing was stored
  bool keptAside = false;  // kept elsewhere until the store takes it: nothing waits here yet
};

// An item as the delivery side reads it back.
struct StoredItem {
  std::int64_t id = 0;
  std::string trigger;
  std::string text;
  std::int64_t queuedAt = 0;       // Unix seconds
  std::int64_t attempts = 0;       // requests that carried it and failed
  std::int64_t nextAttemptAt = 0;  // Unix milliseconds; 0 when it may go at once
  std::string lastError;
  std::optional<ItemTarget> target = std::nullopt;
  std::optional<ItemRun> run = std::nullopt;
  std::string replyMarkup = {};  // the buttons under it, as sent; empty: none
};

// The message a sent summary became, so that its execution's later
// notifications can edit it; kept for `keepSeconds` after `at`.
struct SentMessageRecord {
  std::int64_t executionId = 0;
  std::string chatId;
  std::int64_t threadId = 0;
  std::int64_t messageId = 0;
  std::int64_t at = 0;  // Unix seconds
  std::int64_t keepSeconds = 0;
};

// The text of `items[item]` with its job's streak, given the failures in a
// row before this outcome.
using ComposeItem = std::function<std::string(std::size_t item, std::int64_t failuresBefore)>;

struct AddAllResult {
  std::vector<AddResult> added;  // one for each item, in order; none when it failed
  MaybeError error;
};

struct ItemsResult {
  std::vector<StoredItem> items;
  bool more = false;  // cut short by the byte bound: more items wait
  MaybeError error;
};

// The byte bound of a window read: whether an item of `size` bytes still
// fits, counting it when it does. The first item always comes, whatever its
// size, so that a lane is never stuck behind one huge summary.
class WindowBytes {
 public:
  explicit WindowBytes(std::size_t max) : max_(max) {}
  bool Take(std::size_t size) {
    if (taken_ > 0 && (size > max_ || used_ > max_ - size)) return false;
    used_ += size;
    ++taken_;
    return true;
  }

 private:
  std::size_t max_;
  std::size_t used_ = 0;
  std::size_t taken_ = 0;
};

struct ChatsResult {
  std::vector<std::string> chatIds;
  MaybeError error;
};

// A request that went to the Bot API, for pacing across restarts.
struct SendRecord {
  std::string chatId;
  std::int64_t sentAt = 0;  // Unix milliseconds
};

struct SendsResult {
  std::vector<SendRecord> sends;  // oldest first
  MaybeError error;
};

struct WriteResult {
  MaybeError error;
};

// A relay's turn at delivering a chat. Each turn taken afresh has a number
// of its own, so a relay can tell a turn it kept from one it got back after
// another relay had the chat (and sent from it) in between.
struct Turn {
  std::string chatId;
  std::int64_t number = 0;  // 0: none
};

struct LeasesResult {
  std::vector<Turn> held;  // of the chats asked for, those this relay holds now, and in which turn
  MaybeError error;
};

struct SlotResult {
  std::int64_t waitMs = 0;  // 0: the request goes now and is counted; else try again after this
  bool notOurs = false;     // the turn is over: another relay may have the chat
  MaybeError error;
};

// Notifications that a store keeps in a place of its own while it cannot
// take them itself.
struct KeptAside {
  std::int64_t count = 0;  // kept there now, on their way to the store
  std::string why;         // why the store cannot take them; empty while it can
};

// What the store holds for one chat.
struct ChatCounts {
  std::string chatId;
  std::int64_t pending = 0;
  std::int64_t givenUp = 0;
  std::optional<std::int64_t> oldestQueuedAt;  // Unix seconds, of its oldest pending item
};

struct CountsResult {
  std::int64_t pending = 0;
  std::int64_t givenUp = 0;
  std::optional<std::int64_t> oldestQueuedAt;  // Unix seconds, of the oldest pending item
  std::vector<ChatCounts> chats;               // those with items, by chat id
  bool writeFailing = false;                   // the last write to the store failed
  MaybeError error;
};

// Adds one group of items, those of a chat in a state, to the counts; groups
// of the same chat come one after the other.
inline void AddCountsGroup(CountsResult& r, std::string chatId, std::string_view state,
                           std::int64_t count, std::int64_t oldestQueuedAt) {
  if (r.chats.empty() || r.chats.back().chatId != chatId) {
    r.chats.emplace_back();
    r.chats.back().chatId = std::move(chatId);
  }
  ChatCounts& chat = r.chats.back();
  if (state == "pending") {
    r.pending += count;
    chat.pending += count;
    chat.oldestQueuedAt = oldestQueuedAt;
    r.oldestQueuedAt = std::min(r.oldestQueuedAt.value_or(oldestQueuedAt), oldestQueuedAt);
  } else if (state == "given_up") {
    r.givenUp += count;
    chat.givenUp += count;
  }
}

// The queue: where composed summaries wait, durably, until they are
// delivered or given up. Each call resumes on the caller's executor once its
// work is committed; one call that fails takes no other with it. Delivered
// items are deleted; given-up ones stay. The database carries its schema
// version; older ones are brought up to date at open, newer ones refused.
class Store {
 public:
  // The SQLite file: opens it or creates it. Fails when it cannot be written,
  // is not a database, is a database of something else, or of a newer schema.
  // `remember`: the file also keeps what earlier notifications were (the
  // message of each execution, each job's run of failures).
  static std::variant<std::unique_ptr<Store>, Error> Open(const std::string& path,
                                                          bool remember = false);
  // The schema version that Open leaves a file at.
  static int SchemaVersion();

  Store() = default;
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  virtual boost::asio::awaitable<AddResult> Add(NewItem item) = 0;
  // All of `items` or none, in one savepoint. With `streak`, the job's run of
  // failures is counted on in the same savepoint, and every item's text is
  // what `compose` makes of it and the failures in a row before this outcome.
  virtual boost::asio::awaitable<AddAllResult> AddAll(
      std::vector<NewItem> items, std::optional<StreakUpdate> streak = std::nullopt,
      ComposeItem compose = {}) = 0;

  // The chats that have items waiting.
  virtual boost::asio::awaitable<ChatsResult> WaitingChats() = 0;
  // Up to `limit` waiting items of `chatId` whose number is above `afterId`,
  // oldest first, and no more than fit into `maxBytes` of text (the first
  // always comes, whatever its size).
  virtual boost::asio::awaitable<ItemsResult> Waiting(std::string chatId, std::int64_t afterId,
                                                      std::size_t limit,
                                                      std::size_t maxBytes = SIZE_MAX) = 0;

  // With `sent`, the message the item became is remembered in the same transaction.
  virtual boost::asio::awaitable<WriteResult> Delivered(
      std::vector<std::int64_t> ids, std::optional<SentMessageRecord> sent = {}) = 0;
  // The item edited message `messageId`; it stays, to go next as the reply to it.
  virtual boost::asio::awaitable<WriteResult> Edited(std::int64_t id, std::int64_t messageId) = 0;
  // The item's text with its log's last lines (or why there are none), asked
  // for once: retries and restarts send this text and ask no more.
  virtual boost::asio::awaitable<WriteResult> LogTailKept(std::int64_t id, std::string text,
                                                          std::optional<std::string> reply) = 0;
  // Counts a failed attempt against each item and keeps it until `nextAttemptAt` (Unix ms).
  virtual boost::asio::awaitable<WriteResult> Deferred(std::vector<std::int64_t> ids,
                                                       std::int64_t nextAttemptAt,
                                                       std::string error) = 0;
  virtual boost::asio::awaitable<WriteResult> GivenUp(std::vector<std::int64_t> ids,
                                                      std::string error) = 0;
  // The chat became `to`: its waiting items and every later one go there.
  virtual boost::asio::awaitable<WriteResult> ChatMoved(std::string from, std::string to) = 0;

  // Records a request to `chatId` sent at `sentAt` (Unix ms), and forgets
  // those too old to count against any flood limit, so that the limits hold
  // across a restart.
  virtual boost::asio::awaitable<WriteResult> Sent(std::string chatId, std::int64_t sentAt) = 0;
  // The requests sent at `since` (Unix ms) or later, oldest first.
  virtual boost::asio::awaitable<SendsResult> SentSince(std::int64_t since) = 0;

  // How many items wait and how many were given up, and when the oldest waiting one came.
  virtual boost::asio::awaitable<CountsResult> Counts() = 0;
  // A write of scratch data, to learn whether the store can still be written.
  // After a failed write it is as large as the text that failed (within
  // bounds), since a tiny probe may fit where a notification does not. Its
  // success, like any write's, ends the failing state.
  virtual boost::asio::awaitable<WriteResult> ProbeWrite() = 0;

  // Waits, at most `limit`, until nothing is waiting to be written and no
  // transaction is running; true when that was reached.
  virtual bool WaitUntilWritten(std::chrono::milliseconds limit) = 0;
  // How the writes fare, at once, whatever the store is doing.
  virtual StoreHealth Health() const = 0;

  // Transactions committed so far.
  virtual std::uint64_t Commits() const = 0;

  // Several relays may deliver from this store. They then take turns per
  // chat through the calls below, and count the flood limits in the store;
  // a store of one relay's own needs neither, and these do nothing.
  virtual bool Shared() const { return false; }
  // A store that keeps what it cannot take in a place of its own says how
  // much waits there; none: it keeps nothing that way.
  virtual std::optional<KeptAside> KeptElsewhere() const { return std::nullopt; }
  // How the log and the health check name the store.
  virtual const char* Called() const { return "queue file"; }
  // Takes or renews the turns at `chats` for `lease`: a turn whose number is
  // this relay's current one is renewed, any other is taken afresh. A chat
  // that another relay holds, and has renewed within its lease, is not taken.
  virtual boost::asio::awaitable<LeasesResult> HoldChats(std::vector<Turn> chats,
                                                         std::chrono::seconds lease) {
    (void)lease;
    for (Turn& t : chats) t.number = 1;
    co_return LeasesResult{std::move(chats), std::nullopt};
  }
  // Gives up `chats`, so that another relay may take them at once.
  virtual boost::asio::awaitable<WriteResult> ReleaseChats(std::vector<std::string> chats) {
    (void)chats;
    co_return WriteResult{};
  }
  // Counts a request to the turn's chat against the flood limits of every
  // relay, or says how long it must wait, or that the turn is over.
  virtual boost::asio::awaitable<SlotResult> TakeSendSlot(Turn turn) {
    (void)turn;
    co_return SlotResult{};
  }
};

}  // namespace queue
