// delivery_scheduler.cpp -- per-chat lanes that deliver the queue's items, paced and retried
#include "queue/delivery_scheduler.hpp"

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "handlers/bot_api.hpp"
#include "handlers/pacing.hpp"
#include "outbound/outbound_client.hpp"
#include "queue/folding.hpp"
#include "queue/lane.hpp"
#include "queue/next_step.hpp"
#include "queue/store.hpp"

namespace queue {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Enough of a chat's oldest items to fill any folded message (a summary is
// rarely under 200 UTF-16 units), so the rest of a backlog stays in the file.
constexpr std::size_t kWindow = 32;
// And few enough bytes that a backlog of huge summaries stays in the file too.
constexpr std::size_t kWindowBytes = 1 << 20;
constexpr std::chrono::seconds kStoreRetry{1};

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string itemList(const std::vector<std::int64_t>& ids) {
  std::string text = ids.size() == 1 ? "item " : "items ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text;
}

}  // namespace

struct DeliveryScheduler::Impl {
  Impl(Store& s, outbound::OutboundClient& c, DeliverySettings conf)
      : store(s),
        settings(std::move(conf)),
        bot(c, settings.base, settings.telegram.BotToken),
        work(asio::make_work_guard(io)) {
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    work.reset();
    io.stop();
    thread.join();
  }

  // On the scheduler's thread only.
  void wake(const std::string& chatId) {
    if (!resumed) {
      // Nothing goes out before the last run's sends are counted against the limits.
      early.insert(chatId);
      return;
    }
    auto [it, fresh] = lanes.try_emplace(chatId);
    if (fresh) {
      it->second = std::make_unique<Lane>(io, chatId);
      Lane* lane = it->second.get();
      asio::co_spawn(io, drive(*lane), [this, chatId](std::exception_ptr failure) {
        if (failure) logger::Print("Queue error: the delivery of chat " + chatId + " stopped");
        lanes.erase(chatId);
      });
      return;
    }
    Lane& lane = *it->second;
    lane.moreInFile = true;
    lane.bell.cancel();
  }

  asio::awaitable<void> sleepUntil(Lane& lane, Clock::time_point at) {
    lane.bell.expires_at(at);
    boost::system::error_code ignored;
    co_await lane.bell.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  asio::awaitable<void> drive(Lane& lane) {
    while (!lane.retired) {
      if (lane.owed) {
        if (Clock::now() < lane.storeRetryAt) {
          co_await sleepUntil(lane, lane.storeRetryAt);
        } else {
          OwedWrite again = *lane.owed;  // stays owed, and counted, until it lands
          co_await settle(lane, std::move(again));
        }
        continue;
      }
      if (lane.reload) {
        lane.window.clear();
        lane.lastLoaded = 0;
        lane.reload = false;
      }
      if (lane.window.size() < kWindow && lane.moreInFile) {
        if (Clock::now() < lane.storeRetryAt) {
          co_await sleepUntil(lane, lane.storeRetryAt);
          continue;
        }
        lane.moreInFile = false;  // a wake while the read runs sets it again
        const size_t want = kWindow - lane.window.size();
        std::size_t bytesHeld = 0;
        for (const StoredItem& item : lane.window) bytesHeld += item.text.size();
        const std::size_t bytesFree = kWindowBytes > bytesHeld ? kWindowBytes - bytesHeld : 0;
        if (lane.window.empty() || bytesFree > 0) {
          ItemsResult read = co_await store.Waiting(lane.chatId, lane.lastLoaded, want, bytesFree);
          if (read.error) {
            lane.moreInFile = true;
            storeFailed(lane, *read.error);
            continue;
          }
          lane.storeFailures = 0;
          if (read.items.size() == want || read.more) lane.moreInFile = true;
          for (StoredItem& item : read.items) {
            lane.lastLoaded = item.id;
            lane.window.push_back(std::move(item));
          }
        } else {
          lane.moreInFile = true;  // the window is full by size; read on once it drains
        }
      }
      if (lane.window.empty()) {
        co_await sleepUntil(lane, Clock::time_point::max());
        continue;
      }
      if (stopping) {
        // Items not yet started stay in the file for the next run.
        co_await sleepUntil(lane, Clock::time_point::max());
        continue;
      }
      if (co_await giveUpExpired(lane)) continue;

      const StoredItem& head = lane.window.front();
      const Clock::time_point now = Clock::now();
      Clock::time_point at = std::max(lane.notBefore, pacer.EarliestFor(lane.chatId, now));
      if (head.nextAttemptAt > 0) {
        at = std::max(at, now + std::chrono::milliseconds(head.nextAttemptAt - unixMillisNow()));
      }
      if (at > now) {
        // Woken by the deadline of the oldest item too, so that it is given up on time.
        co_await sleepUntil(lane, std::min(at, deadlineOf(head, now)));
        continue;
      }
      co_await sendNext(lane);
    }
  }

  Clock::time_point deadlineOf(const StoredItem& item, Clock::time_point now) const {
    const std::int64_t leftMs =
        (item.queuedAt + settings.giveUpAfter.count()) * 1000 - unixMillisNow();
    return now + std::chrono::milliseconds(std::max<std::int64_t>(leftMs, 0));
  }

  // The oldest items that have waited longer than they may; true when any were found.
  asio::awaitable<bool> giveUpExpired(Lane& lane) {
    const std::int64_t nowSeconds = unixMillisNow() / 1000;
    bool found = false;
    // Each keeps its own last error, so each is logged and marked by itself.
    while (!lane.window.empty() && !lane.owed &&
           lane.window.front().queuedAt + settings.giveUpAfter.count() <= nowSeconds) {
      found = true;
      const StoredItem item = std::move(lane.window.front());
      lane.window.pop_front();
      std::string why =
          "not delivered within " + logger::FormatDelay(settings.giveUpAfter) + " of being queued";
      if (!item.lastError.empty()) why += "; last error: " + item.lastError;
      std::vector<std::int64_t> one(1, item.id);
      std::string what = describe(lane, one);
      co_await settle(lane, OwedWrite(OwedWrite::Kind::GivenUp, std::move(one), std::move(what),
                                      std::move(why)));
    }
    co_return found;
  }

  std::string describe(const Lane& lane, const std::vector<std::int64_t>& ids) const {
    return "queued " + itemList(ids) + " for chat " + lane.chatId;
  }

  // A read or write of the file failed: said once, and tried again after the
  // same growing pauses as a delivery, so a full disk is not hammered.
  void storeFailed(Lane& lane, const Error& e) {
    std::chrono::seconds wait = Backoff(lane.storeFailures++);
    // A stop waits for what the file owes, a few seconds at most.
    if (stopping) wait = std::min(wait, kStoreRetry);
    lane.storeRetryAt = Clock::now() + wait;
    logger::Print("Queue error: " + e.message + "; trying again in " + logger::FormatDelay(wait));
  }

  asio::awaitable<WriteResult> perform(const Lane& lane, const OwedWrite& w) {
    switch (w.kind) {
      case OwedWrite::Kind::Delivered:
        return store.Delivered(w.ids);
      case OwedWrite::Kind::Deferred:
        return store.Deferred(w.ids, w.nextAttemptAt, w.error);
      case OwedWrite::Kind::GivenUp:
        return store.GivenUp(w.ids, w.error);
      case OwedWrite::Kind::ChatMoved:
        break;
    }
    return store.ChatMoved(lane.chatId, w.newChatId);
  }

  // Writes what a send did; once the file has it, does what follows from it.
  // When the write fails the lane keeps it and tries again later.
  asio::awaitable<void> settle(Lane& lane, OwedWrite w) {
    WriteResult r = co_await perform(lane, w);
    if (r.error) {
      storeFailed(lane, *r.error);
      if (!lane.owed) owedLanes.fetch_add(1);
      lane.owed = std::move(w);
      co_return;
    }
    if (lane.owed) {
      lane.owed.reset();
      owedLanes.fetch_sub(1);
    }
    lane.storeFailures = 0;
    switch (w.kind) {
      case OwedWrite::Kind::Delivered:
      case OwedWrite::Kind::Deferred:
        break;
      case OwedWrite::Kind::GivenUp:
        metrics::CountDeliveries(metrics::DeliveryResult::GivenUp, w.ids.size());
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

  asio::awaitable<void> sendNext(Lane& lane) {
    // Counted until the outcome is in the file, so that a clean stop can wait for it.
    inFlight.fetch_add(1);
    struct Done {
      std::atomic<unsigned>& count;
      ~Done() { count.fetch_sub(1); }
    } done{inFlight};

    const std::int64_t headId = lane.window.front().id;
    SentMessage sent{false, headId == lane.plainItem, lane.window.front().attempts};
    FoldedMessage m =
        FoldOldest(lane.window, sent.plain || headId <= lane.aloneThrough, settings.telegram);
    sent.folded = m.ids.size() > 1;
    const handlers::MessageOptions options{
        sent.plain ? handlers::TextMarkup::Plain : handlers::TextMarkup::Markdown,
        settings.telegram.MessageThreadID, m.silent};

    if (bot.TokenFits()) {
      pacer.Sent(lane.chatId, Clock::now());
      // Not awaited: the request need not wait for the disk, and a send that a
      // crash leaves unrecorded only makes the pacing after a restart a little
      // less strict. A clean stop waits for the write like any other.
      asio::co_spawn(io, store.Sent(lane.chatId, unixMillisNow()), asio::detached);
    }
    handlers::CallOutcome outcome = co_await bot.Call(
        handlers::SendMessageCall(lane.chatId, m.text, options), outbound::AnswerBody::Read);
    const NextStep step = NextStepAfter(outcome.verdict, sent);
    std::string& error = outcome.failure;
    std::vector<std::int64_t>& ids = m.ids;
    std::string what = describe(lane, ids);

    switch (step.kind) {
      case NextStep::Kind::Delivered:
        metrics::CountDeliveries(metrics::DeliveryResult::Ok, ids.size());
        logger::Print("\u2705 Delivered " + what);
        lane.window.erase(lane.window.begin(), lane.window.begin() + static_cast<long>(ids.size()));
        // Sending them again because the mark could not be written would be a
        // duplicate that nothing forces; the mark is retried instead.
        co_await settle(lane,
                        OwedWrite(OwedWrite::Kind::Delivered, std::move(ids), std::move(what)));
        co_return;

      case NextStep::Kind::RetryLater:
        co_await retryLater(lane, std::move(ids), step.wait, std::move(what), std::move(error));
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
        logger::Print("\u26A0\uFE0F The Bot API could not parse the Markdown of " + what + ": " +
                      error + "; it goes again as plain text");
        lane.plainItem = headId;
        co_return;

      case NextStep::Kind::GiveUp:
        lane.window.pop_front();
        co_await settle(lane, OwedWrite(OwedWrite::Kind::GivenUp, std::move(ids), std::move(what),
                                        std::move(error)));
        co_return;
    }
  }

  asio::awaitable<void> retryLater(Lane& lane, std::vector<std::int64_t> ids,
                                   std::chrono::seconds wait, std::string what, std::string error) {
    const std::int64_t nextAt = unixMillisNow() + wait.count() * 1000;
    // The wait holds whether or not the file can record it: a 429 is obeyed either way.
    lane.notBefore = Clock::now() + wait;
    const std::size_t count = ids.size();
    for (size_t i = 0; i < count; ++i) {
      lane.window[i].attempts += 1;
      lane.window[i].nextAttemptAt = nextAt;
      lane.window[i].lastError = error;
    }
    // Logged once the file has it (or has refused it), as every outcome is.
    OwedWrite deferred(OwedWrite::Kind::Deferred, std::move(ids), what, error);
    deferred.nextAttemptAt = nextAt;
    co_await settle(lane, std::move(deferred));
    metrics::CountDeliveries(metrics::DeliveryResult::Retried, count);
    logger::Print("\U0001F501 Delivery of " + what + " failed, next attempt in " +
                  logger::FormatDelay(wait) + ": " + error);
  }

  // The moved items keep their numbers, which may be older than what the new
  // chat's lane has read so far.
  void reloadFromStart(const std::string& chatId) {
    auto it = lanes.find(chatId);
    if (it == lanes.end()) return;
    Lane& lane = *it->second;
    lane.reload = true;
    lane.moreInFile = true;
    lane.bell.cancel();
  }

  Store& store;
  DeliverySettings settings;
  handlers::BotApi bot;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::map<std::string, std::unique_ptr<Lane>> lanes;
  handlers::Pacer pacer;
  bool resumed = false;         // the last run's sends are in `pacer`
  std::set<std::string> early;  // chats woken before that

  // Set on this thread, so that no send starts once StopSending has returned.
  std::atomic<bool> stopping{false};
  std::atomic<unsigned> inFlight{0};   // sends under way, to the writing of their outcome
  std::atomic<unsigned> owedLanes{0};  // lanes whose last outcome the file does not hold yet
};

DeliveryScheduler::DeliveryScheduler(Store& store, outbound::OutboundClient& client,
                                     DeliverySettings settings)
    : impl_(std::make_unique<Impl>(store, client, std::move(settings))) {}

DeliveryScheduler::~DeliveryScheduler() = default;

void DeliveryScheduler::Resume() {
  Impl* impl = impl_.get();
  asio::co_spawn(
      impl->io,
      [impl]() -> asio::awaitable<void> {
        asio::steady_timer pause(impl->io);
        for (;;) {
          // The sends that still count against a limit, set on this run's clock.
          const std::int64_t nowMs = unixMillisNow();
          SendsResult sent = co_await impl->store.SentSince(nowMs - 60000);
          if (!sent.error) {
            const Clock::time_point now = Clock::now();
            for (const SendRecord& r : sent.sends) {
              const auto ago =
                  std::chrono::milliseconds(std::max<std::int64_t>(nowMs - r.sentAt, 0));
              impl->pacer.Sent(r.chatId, now - ago);
            }
            ChatsResult chats = co_await impl->store.WaitingChats();
            if (!chats.error) {
              impl->resumed = true;
              for (const std::string& chat : chats.chatIds) impl->early.insert(chat);
              for (const std::string& chat : std::exchange(impl->early, {})) impl->wake(chat);
              co_return;
            }
            sent.error = chats.error;
          }
          logger::Print("Queue error: " + sent.error->message);
          pause.expires_after(kStoreRetry);
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
}

void DeliveryScheduler::StopSending() {
  Impl* impl = impl_.get();
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  asio::post(impl->io, [impl, stopped] {
    impl->stopping = true;
    // What the file still owes is tried again now, within the stop's wait.
    for (auto& [chat, lane] : impl->lanes) {
      if (!lane->owed) continue;
      lane->storeRetryAt = Clock::now();
      lane->bell.cancel();
    }
    stopped->set_value();
  });
  // The scheduler's thread never blocks, so this is a moment; the bound is for certainty.
  done.wait_for(std::chrono::seconds(1));
}

unsigned DeliveryScheduler::SendsInFlight() const { return impl_->inFlight + impl_->owedLanes; }

void DeliveryScheduler::Wake(std::string chatId) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, chatId = std::move(chatId)] { impl->wake(chatId); });
}

}  // namespace queue
