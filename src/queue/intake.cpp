// intake.cpp -- a notification taken into the queue, by one sequence whatever store holds it
#include "queue/intake.hpp"

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>

#include "handlers/inline_keyboard.hpp"
#include "handlers/message_body.hpp"
#include "handlers/message_template.hpp"
#include "handlers/visible_length.hpp"
#include "queue/execution_message.hpp"

namespace queue {
namespace {

// Where a chat's items go now. A chain of moves ends; a cycle cannot form,
// but the bound keeps that a fact.
std::variant<std::string, Error> followMoves(IntakeRows& rows, std::string chat) {
  for (int hops = 0; hops < 16; ++hops) {
    auto moved = rows.MovedTo(chat);
    if (auto* e = std::get_if<Error>(&moved)) return std::move(*e);
    std::optional<std::string>& to = std::get<std::optional<std::string>>(moved);
    if (!to) break;
    chat = std::move(*to);
  }
  return chat;
}

CopyKey copyOf(const NewItem& item) {
  return CopyKey{*item.executionKey, item.trigger, item.chatId,
                 item.target ? item.target->threadId : 0, item.queuedAt};
}

// Whether the outcome counts towards its job's streak: once, whichever relay
// took it. An outcome that goes to no chat has a copy key of its own.
std::variant<bool, Error> outcomeCounts(IntakeRows& rows, const std::vector<NewItem>& items,
                                        const std::vector<bool>& fresh,
                                        const StreakUpdate& outcome) {
  if (!items.empty()) return std::find(fresh.begin(), fresh.end(), true) != fresh.end();
  if (!outcome.executionKey) return true;
  return rows.ClaimCopy(CopyKey{*outcome.executionKey, outcome.trigger, {}, 0, outcome.at});
}

// The failures in a row before this outcome; the count goes on with it.
std::variant<std::int64_t, Error> countStreak(IntakeRows& rows, const StreakUpdate& outcome) {
  auto sofar = rows.FailuresSoFar(outcome);
  if (std::holds_alternative<Error>(sofar)) return sofar;
  const std::int64_t before = std::get<std::int64_t>(sofar);
  if (std::optional<std::int64_t> after = FailuresAfter(outcome.trigger, before)) {
    if (MaybeError e = rows.KeepFailures(outcome, *after)) return std::move(*e);
  }
  return before;
}

}  // namespace

void AskClaimsAhead(IntakeRows& rows, const std::vector<NewItem>& items, bool textsFinal) {
  for (const NewItem& item : items) {
    if (item.executionKey) rows.AskClaim(copyOf(item), textsFinal ? &item : nullptr);
  }
}

AddAllResult TakeInRows(IntakeRows& rows, std::vector<NewItem>& items,
                        const std::optional<StreakUpdate>& streak, const ComposeItem& compose) {
  std::vector<bool> fresh;
  for (const NewItem& item : items) {
    if (!item.executionKey) {
      fresh.push_back(true);
      continue;
    }
    auto claimed = rows.ClaimCopy(copyOf(item));
    if (auto* e = std::get_if<Error>(&claimed)) return AddAllResult{{}, std::move(*e)};
    fresh.push_back(std::get<bool>(claimed));
  }
  if (streak) {
    auto counts = outcomeCounts(rows, items, fresh, *streak);
    if (auto* e = std::get_if<Error>(&counts)) return AddAllResult{{}, std::move(*e)};
    if (std::get<bool>(counts)) {
      auto before = countStreak(rows, *streak);
      if (auto* e = std::get_if<Error>(&before)) return AddAllResult{{}, std::move(*e)};
      for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].text = compose(i, std::get<std::int64_t>(before));
      }
    }
  }
  AddAllResult r;
  for (std::size_t i = 0; i < items.size(); ++i) {
    AddResult one;
    if (!fresh[i]) {
      one.duplicate = true;
      one.chatId = items[i].chatId;
      r.added.push_back(std::move(one));
      continue;
    }
    auto chat = followMoves(rows, items[i].chatId);
    // The job's error undoes the items already written with it.
    if (auto* e = std::get_if<Error>(&chat)) return AddAllResult{{}, std::move(*e)};
    one.chatId = std::move(std::get<std::string>(chat));
    auto id = rows.InsertItem(items[i], one.chatId);
    if (auto* e = std::get_if<Error>(&id)) return AddAllResult{{}, std::move(*e)};
    one.id = std::get<std::int64_t>(id);
    r.added.push_back(std::move(one));
  }
  return r;
}

namespace {

std::int64_t unixSecondsNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

// Telegram never takes more than one message's worth as one message, however
// often it is tried, so the summary is cut to fit before it is stored.
// `unitsBefore` learns how long it was when it had to be cut.
std::string fitForQueue(const Notification& s, const handlers::TelegramConfig& telegram,
                        std::string_view route, std::string message, std::size_t& unitsBefore) {
  // A text of no more bytes than that cannot be longer in units, so most are not counted.
  const handlers::ParseMode mode = handlers::ShapeFor(telegram, route).Summary.Mode;
  const std::size_t units = message.size() > handlers::kMaxMessageUnits
                                ? handlers::MessageUnits(message, mode)
                                : message.size();
  if (units <= handlers::kMaxMessageUnits) return message;
  unitsBefore = units;
  return handlers::ComposeTextWithin(s, telegram, handlers::kMaxMessageUnits, route);
}

void logCut(logger::Batch& log, const Notification& s, std::size_t unitsBefore) {
  if (unitsBefore == 0) return;
  log.Print({"\u2702\uFE0F The summary for job: ", s.jobName, " was ", std::to_string(unitsBefore),
             " characters, more than one Telegram message holds; its longest values were cut "
             "to fit ",
             std::to_string(handlers::kMaxMessageUnits)});
}

// One message per execution: the item knows its execution, so that a later
// notification of it edits the message this one becomes.
std::optional<ItemRun> runOf(const Notification& s, const handlers::TelegramConfig& telegram,
                             const handlers::Destination& to) {
  if (!telegram.OneMessage.Enabled || !s.executionID) return std::nullopt;
  ItemRun run;
  run.executionId = std::stoll(*s.executionID);
  run.threadId = to.threadId;
  if (handlers::RepliesTo(telegram, s.trigger)) {
    // Cut here, as the summary is, so that the Bot API never refuses the reply for its length.
    run.reply = ComposeReplyWithin(s, handlers::ShapeFor(telegram, to.route).Summary,
                                   handlers::kMaxMessageUnits - kReplyLinkUnits);
  }
  return run;
}

// The outcome that a job's streak counts, when the summaries tell streaks.
std::optional<StreakUpdate> streakOf(const Notification& s,
                                     const handlers::TelegramConfig& telegram) {
  if (!telegram.Summary.Details.Streak || s.jobID.empty()) return std::nullopt;
  return StreakUpdate{std::string(s.jobID), std::string(s.trigger), unixSecondsNow(),
                      s.executionID};
}

// An outcome that goes to no chat is still one of its job's, for the streak.
boost::asio::awaitable<Intake> countOutcome(Store& store, const Notification& s,
                                            const handlers::TelegramConfig& telegram,
                                            logger::Batch& log) {
  if (std::optional<StreakUpdate> streak = streakOf(s, telegram)) {
    const AddAllResult counted = co_await store.AddAll(
        {}, std::move(streak), [](std::size_t, std::int64_t) { return std::string(); });
    if (counted.error) log.Print({"Queue error: ", counted.error->message});
  }
  // The sender takes the answer as delivered either way.
  co_return Intake{IntakeAnswer::Queued, {}};
}

}  // namespace

// The answer is held back until every item is durable, so that nothing
// answered 202 can be lost.
boost::asio::awaitable<Intake> TakeIn(Store& store, const Notification& s,
                                      const std::vector<handlers::Destination>& targets,
                                      const handlers::TelegramConfig& telegram, std::string message,
                                      logger::Batch& log) {
  if (targets.empty()) co_return co_await countOutcome(store, s, telegram, log);
  std::size_t unitsBefore = 0;
  const std::int64_t queuedAt = unixSecondsNow();
  // The streak line needs the job's earlier outcomes, which only the store
  // knows; it composes the text in the same transaction that counts this one.
  std::optional<StreakUpdate> streak = streakOf(s, telegram);
  std::vector<std::string> texts = handlers::TextsFor(s, telegram, targets, std::move(message));
  ComposeItem compose;
  if (streak) {
    // The items are made in the order of the targets.
    compose = [&s, &telegram, &targets, &unitsBefore](std::size_t item,
                                                      std::int64_t failuresBefore) {
      const std::string& route = targets[item].route;
      Notification withStreak = s;
      withStreak.streak = StreakLine(withStreak.trigger, failuresBefore);
      return fitForQueue(withStreak, telegram, route,
                         handlers::ComposeText(withStreak, telegram, route), unitsBefore);
    };
  } else {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      texts[i] = fitForQueue(s, telegram, targets[i].route, std::move(texts[i]), unitsBefore);
    }
    logCut(log, s, unitsBefore);
  }
  std::vector<NewItem> items;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const handlers::Destination& to = targets[i];
    NewItem& item = items.emplace_back(NewItem{to.chatId,
                                               std::string(s.trigger),
                                               std::move(texts[i]),
                                               queuedAt,
                                               {},
                                               runOf(s, telegram, to)});
    // The default chat's items follow the "telegram" settings, as without routes.
    if (!to.route.empty()) item.target = ItemTarget{to.threadId, to.silent, to.route};
    item.executionKey = s.executionID;
    item.replyMarkup = handlers::MarkupFor(s, telegram, to.route, log);
  }
  AddAllResult added = co_await store.AddAll(std::move(items), std::move(streak), compose);
  if (compose) logCut(log, s, unitsBefore);
  if (added.error) {
    log.Print({"Queue error: ", added.error->message});
    co_return Intake{IntakeAnswer::Failed, {}};
  }
  Intake taken{IntakeAnswer::Queued, {}};
  std::string where;
  for (std::size_t i = 0; i < added.added.size(); ++i) {
    const AddResult& one = added.added[i];
    // A copy of a notification that a relay sharing the store took first
    // stands there already: that relay delivers it.
    if (one.duplicate) continue;
    // What waits elsewhere reaches the store later, and its chat with it.
    if (!one.keptAside) taken.chatsToWake.push_back(one.chatId);
    if (!where.empty()) where += ", ";
    where += "item " + std::to_string(one.id);
    if (targets.size() > 1) where += " for " + handlers::PlaceOf(targets[i]);
  }
  if (where.empty()) {
    log.Print({"\U0001F4EC Notification already queued for job: ", s.jobName});
  } else {
    log.Print({"\U0001F4EC Notification queued for job: ", s.jobName, " as ", where});
  }
  co_return taken;
}

}  // namespace queue
