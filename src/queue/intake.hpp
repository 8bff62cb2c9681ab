// intake.hpp -- a notification taken into the queue, by one sequence whatever store holds it
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "handlers/telegram_config.hpp"
#include "queue/store.hpp"
#include "summary.hpp"

namespace queue {

// One copy of a notification as relays sharing a store take it: once for each
// (execution, trigger, chat, topic), whichever relay Rundeck reached first.
struct CopyKey {
  std::string execution;
  std::string trigger;
  std::string chatId;  // empty: the outcome itself, when it goes to no chat
  std::int64_t threadId = 0;
  std::int64_t at = 0;  // Unix seconds: when the notification came, for how long the key is kept
};

// What each kind of database does its own way while it takes items in. Every
// step runs on the store's thread, inside the savepoint of the intake's write,
// so that a failure of any one undoes the others.
class IntakeRows {
 public:
  // False when a relay sharing the store took this copy already; a store of
  // one relay's own takes every copy.
  virtual std::variant<bool, Error> ClaimCopy(const CopyKey& key) {
    (void)key;
    return true;
  }
  // Sends the claim of `key` before the job that makes it runs, so that the
  // claims of a batch's jobs share one wait for their answers; that job's
  // ClaimCopy of the same key takes the answer. With `item`, whose text is
  // final, the store may write the item with its claim, and its InsertItem
  // then only gives its number. A store that answers at once sends nothing.
  virtual void AskClaim(const CopyKey& key, const NewItem* item) {
    (void)key;
    (void)item;
  }
  // The job's failures in a row so far, held against other intake until this
  // write commits.
  virtual std::variant<std::int64_t, Error> FailuresSoFar(const StreakUpdate& outcome) = 0;
  virtual MaybeError KeepFailures(const StreakUpdate& outcome, std::int64_t failures) = 0;
  // Where the chat's items go since the group became a supergroup; none: it
  // has not moved.
  virtual std::variant<std::optional<std::string>, Error> MovedTo(const std::string& chatId) = 0;
  // Stores `item` for `chatId` and gives its number.
  virtual std::variant<std::int64_t, Error> InsertItem(const NewItem& item,
                                                       const std::string& chatId) = 0;

 protected:
  ~IntakeRows() = default;
};

// On the store's thread: all of `items` or none. Copies another relay took
// are left out before the streak is counted, so a copy counts nothing; an
// outcome that goes to no chat counts once all the same. With `streak`, every
// item's text is what `compose` makes of it and the failures in a row before it.
AddAllResult TakeInRows(IntakeRows& rows, std::vector<NewItem>& items,
                        const std::optional<StreakUpdate>& streak, const ComposeItem& compose);
// On the store's thread, before TakeInRows of the same `items`: sends the
// claims it will make, in the order it makes them; with `textsFinal` (no
// streak will compose them again), each with its item.
void AskClaimsAhead(IntakeRows& rows, const std::vector<NewItem>& items, bool textsFinal);

// How the notification endpoint answers what the queue made of a notification.
enum class IntakeAnswer {
  Queued,  // durable, or a copy of one that is; and an outcome that goes nowhere
  Failed,  // not stored: the sender is told so
};

struct Intake {
  IntakeAnswer answer = IntakeAnswer::Failed;
  std::vector<std::string> chatsToWake;  // where new items wait
};

// A notification and the chats it goes to, as items: each cut to fit one
// message, with its execution and its job's streak where the summaries use
// them, stored in one write and logged. No targets: only the outcome is
// counted, for the job's streak. `message` is the summary as composed.
boost::asio::awaitable<Intake> TakeIn(Store& store, const Notification& s,
                                      const std::vector<handlers::Destination>& targets,
                                      const handlers::TelegramConfig& telegram, std::string message,
                                      logger::Batch& log);

}  // namespace queue
