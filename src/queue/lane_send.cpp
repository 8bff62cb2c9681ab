// lane_send.cpp -- one message of a lane sent, and what its answer makes of the items in the store
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "outbound/outbound_client.hpp"
#include "queue/execution_message.hpp"
#include "queue/folding.hpp"
#include "queue/next_step.hpp"
#include "queue/scheduler_impl.hpp"

namespace queue {
namespace {

std::string itemList(const std::vector<std::int64_t>& ids) {
  std::string text = ids.size() == 1 ? "item " : "items ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text;
}

}  // namespace

std::string DeliveryScheduler::Impl::describe(const Lane& lane,
                                              const std::vector<std::int64_t>& ids) const {
  return "queued " + itemList(ids) + " for chat " + lane.chatId;
}

void DeliveryScheduler::Impl::storeFailed(Lane& lane, const Error& e) {
  std::chrono::seconds wait = Backoff(lane.storeFailures++);
  // A stop waits for what the store owes, a few seconds at most.
  if (stopping) wait = std::min(wait, kStoreRetry);
  lane.storeRetryAt = Clock::now() + wait;
  logger::Print("Queue error: " + e.message + "; trying again in " + logger::FormatDelay(wait));
}

asio::awaitable<WriteResult> DeliveryScheduler::Impl::perform(const Lane& lane,
                                                              const OwedWrite& w) {
  switch (w.kind) {
    case OwedWrite::Kind::Delivered:
      return store.Delivered(w.ids, w.sent);
    case OwedWrite::Kind::Edited:
      return store.Edited(w.ids.front(), w.messageId);
    case OwedWrite::Kind::Deferred:
      return store.Deferred(w.ids, w.nextAttemptAt, w.error);
    case OwedWrite::Kind::GivenUp:
      return store.GivenUp(w.ids, w.error);
    case OwedWrite::Kind::ChatMoved:
      break;
  }
  return store.ChatMoved(lane.chatId, w.newChatId);
}

asio::awaitable<void> DeliveryScheduler::Impl::settle(Lane& lane, OwedWrite w) {
  WriteResult r = co_await perform(lane, w);
  if (r.error) {
    storeFailed(lane, *r.error);
    lane.owed = std::move(w);
    apply(lane, lane.state.Owing(true));
    co_return;
  }
  lane.owed.reset();
  apply(lane, lane.state.Owing(false));
  lane.storeFailures = 0;
  switch (w.kind) {
    case OwedWrite::Kind::Delivered:
    case OwedWrite::Kind::Deferred:
    case OwedWrite::Kind::Edited:
      break;
    case OwedWrite::Kind::GivenUp:
      metrics::CountDeliveries(metrics::DeliveryResult::GivenUp, w.routes, w.request);
      logger::Print("\u26D4 Gave up on " + w.what + ": " + w.error);
      break;
    case OwedWrite::Kind::ChatMoved:
      logger::Print("\U0001F500 Chat " + lane.chatId + " is now chat " + w.newChatId +
                    " (the group became a supergroup); its queued items go there from now on. "
                    "Set \"chat_id\" to \"" +
                    w.newChatId + "\" in config.json.");
      lane.retired = true;
      wake(w.newChatId);
      reloadFromStart(w.newChatId);
      break;
  }
}

asio::awaitable<void> DeliveryScheduler::Impl::sendNext(Lane& lane) {
  // Counted until the outcome is in the store, or owed, so that a clean stop can wait for it.
  apply(lane, lane.state.SendStarted());
  struct Settled {
    Impl& impl;
    Lane& lane;
    ~Settled() { impl.apply(lane, lane.state.SendSettled()); }
  } settled{*this, lane};

  co_await keepLogTail(lane);
  // Rundeck may take seconds, in which a stop may have come: no send starts after it.
  if (stopping || lane.window.empty()) co_return;
  const StoredItem& head = lane.window.front();
  const std::int64_t headId = head.id;
  const MessageKind kind = KindOf(head, lane.sendAnew);
  SentMessage sent{false, headId == lane.plainItem, head.attempts, kind == MessageKind::Edit};
  // A summary sent anew becomes its execution's message again, which it can only be alone.
  FoldedMessage m = FoldOldest(lane.window,
                               sent.plain || headId <= lane.aloneThrough ||
                                   kind != MessageKind::Send || headId == lane.sendAnew,
                               settings.telegram);
  sent.folded = m.ids.size() > 1;
  m.kind = KindName(kind);
  handlers::MessageOptions options{
      sent.plain ? handlers::TextMarkup::Plain : handlers::MarkupOf(m.mode), m.threadID, m.silent,
      0, m.replyMarkup};
  handlers::BotApiCall call;
  switch (kind) {
    case MessageKind::Send:
      call = handlers::SendMessageCall(lane.chatId, m.text, options);
      break;
    case MessageKind::Edit:
      call = handlers::EditMessageTextCall(lane.chatId, head.run->messageId, m.text, options);
      break;
    case MessageKind::Reply:
      options.replyTo = head.run->replyTo;
      options.replyMarkup = {};  // the buttons stay under the summary it answers
      call = handlers::SendMessageCall(lane.chatId, ReplyText(*head.run, lane.chatId, m.mode),
                                       options);
      break;
  }

  if (bot.TokenFits() && !shared()) {  // a shared store counted it when it gave the slot
    pacer.Sent(lane.chatId, Clock::now());
    // Not awaited: the request need not wait for the disk, and a send that a
    // crash leaves unrecorded only makes the pacing after a restart a little
    // less strict. A clean stop waits for the write like any other.
    asio::co_spawn(io, store.Sent(lane.chatId, UnixMillisNow()), asio::detached);
  }
  handlers::CallOutcome outcome = co_await bot.Call(std::move(call), outbound::AnswerBody::Read);
  const NextStep step = NextStepAfter(outcome.verdict, sent);
  std::string& error = outcome.failure;
  std::vector<std::int64_t>& ids = m.ids;
  std::string what = describe(lane, ids);

  switch (step.kind) {
    case NextStep::Kind::Delivered:
      metrics::CountDeliveries(metrics::DeliveryResult::Ok, m.routes, KindName(kind));
      co_await delivered(lane, kind, std::move(m), outcome.verdict.messageId, std::move(what));
      co_return;

    case NextStep::Kind::SendAnew:
      lane.sendAnew = headId;
      co_return;

    case NextStep::Kind::RetryLater:
      co_await retryLater(lane, std::move(m), step.wait, std::move(what), std::move(error));
      co_return;

    case NextStep::Kind::MoveChat: {
      OwedWrite moved(OwedWrite::Kind::ChatMoved, std::move(ids), std::move(what));
      moved.newChatId = step.newChatId;
      co_await settle(lane, std::move(moved));
      co_return;
    }

    case NextStep::Kind::SendAlone:
      logger::Print("\u26A0\uFE0F The Bot API refused the folded message of " + what + ": " +
                    error + "; they go again one by one");
      lane.aloneThrough = ids.back();
      co_return;

    case NextStep::Kind::ResendPlain:
      logger::Print("\u26A0\uFE0F The Bot API could not parse the " +
                    std::string(handlers::NameOf(m.mode)) + " of " + what + ": " + error +
                    "; it goes again as plain text");
      lane.plainItem = headId;
      co_return;

    case NextStep::Kind::GiveUp: {
      lane.window.pop_front();
      OwedWrite givenUp(OwedWrite::Kind::GivenUp, std::move(ids), std::move(what),
                        std::move(error));
      givenUp.routes = std::move(m.routes);
      givenUp.request = m.kind;
      co_await settle(lane, std::move(givenUp));
      co_return;
    }
  }
}

asio::awaitable<void> DeliveryScheduler::Impl::delivered(Lane& lane, MessageKind kind,
                                                         FoldedMessage m,
                                                         std::optional<std::int64_t> messageId,
                                                         std::string what) {
  StoredItem& head = lane.window.front();
  const std::string execution = head.run ? std::to_string(head.run->executionId) : "";
  if (kind == MessageKind::Edit) {
    const std::int64_t edited = head.run->messageId;
    logger::Print("\u270F\uFE0F Updated message " + std::to_string(edited) + " for execution " +
                  execution + " in chat " + lane.chatId);
    if (head.run->reply) {
      // The reply goes next, as a step of the same item, so that it outlives a
      // restart; a summary that had to go as plain text says nothing of its reply.
      head.run->replyTo = edited;
      if (lane.plainItem == head.id) lane.plainItem = 0;
      OwedWrite replying(OwedWrite::Kind::Edited, std::move(m.ids), std::move(what));
      replying.messageId = edited;
      co_await settle(lane, std::move(replying));
      co_return;
    }
  } else if (kind == MessageKind::Reply) {
    logger::Print("\u21A9\uFE0F Replied to message " + std::to_string(head.run->replyTo) +
                  " for execution " + execution);
  } else {
    logger::Print("\u2705 Delivered " + what);
  }
  OwedWrite done(OwedWrite::Kind::Delivered, m.ids, std::move(what));
  // A summary that went alone became a message of its own, which its
  // execution's later notifications edit; a folded one did not.
  if (kind == MessageKind::Send && m.ids.size() == 1 && head.run && messageId) {
    const std::int64_t seconds = UnixMillisNow() / 1000;
    done.sent = SentMessageRecord{
        head.run->executionId, lane.chatId, head.run->threadId, *messageId, seconds,
        rememberFor().count()};
    if (lane.sendAnew == head.id) {
      logger::Print("\U0001F4E8 Message " + std::to_string(head.run->messageId) +
                    " for execution " + execution + " is gone; sent a new one");
    }
    for (StoredItem& later : lane.window) {
      if (later.run && later.run->executionId == head.run->executionId &&
          later.run->threadId == head.run->threadId) {
        later.run->messageId = *messageId;
      }
    }
  }
  if (lane.sendAnew == head.id) lane.sendAnew = 0;
  lane.window.erase(lane.window.begin(), lane.window.begin() + static_cast<long>(m.ids.size()));
  // Sending them again because the mark could not be written would be a
  // duplicate that nothing forces; the mark is retried instead.
  co_await settle(lane, std::move(done));
}

asio::awaitable<void> DeliveryScheduler::Impl::retryLater(Lane& lane, FoldedMessage m,
                                                          std::chrono::seconds wait,
                                                          std::string what, std::string error) {
  const std::int64_t nextAt = UnixMillisNow() + wait.count() * 1000;
  // The wait holds whether or not the store can record it: a 429 is obeyed either way.
  lane.notBefore = Clock::now() + wait;
  for (size_t i = 0; i < m.ids.size(); ++i) {
    lane.window[i].attempts += 1;
    lane.window[i].nextAttemptAt = nextAt;
    lane.window[i].lastError = error;
  }
  // Logged once the store has it (or has refused it), as every outcome is.
  OwedWrite deferred(OwedWrite::Kind::Deferred, std::move(m.ids), what, error);
  deferred.nextAttemptAt = nextAt;
  co_await settle(lane, std::move(deferred));
  metrics::CountDeliveries(metrics::DeliveryResult::Retried, m.routes, m.kind);
  logger::Print("\U0001F501 Delivery of " + what + " failed, next attempt in " +
                logger::FormatDelay(wait) + ": " + error);
}

}  // namespace queue
