#include "queue/delivery_scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <thread>

#include "handlers/message_body.hpp"
#include "handlers/telegram.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "outbound/outbound_client.hpp"
#include "queue/bot_api_answer.hpp"
#include "queue/folding.hpp"
#include "queue/pacing.hpp"
#include "queue/store.hpp"

namespace queue {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Enough of a chat's oldest items to fill any folded message (a summary is
// rarely under 200 UTF-16 units), so the rest of a backlog stays in the file.
constexpr std::size_t kWindow = 32;
constexpr std::chrono::seconds kLongestBackoff{300};
constexpr std::chrono::seconds kStoreRetry{1};

std::int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 1 s after the first failure, doubling, at most 300 s apart.
std::chrono::seconds backoff(std::int64_t failuresSoFar) {
  if (failuresSoFar >= 9) return kLongestBackoff;
  return std::min(kLongestBackoff, std::chrono::seconds(1LL << failuresSoFar));
}

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

std::string itemList(const std::vector<std::int64_t>& ids) {
  std::string text = ids.size() == 1 ? "item " : "items ";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text;
}

// One chat's share of the work: the oldest of its waiting items, and what
// its last answers decided for the next request.
struct Lane {
  Lane(asio::io_context& io, std::string id) : chatId(std::move(id)), bell(io) {}
  std::string chatId;
  asio::steady_timer bell;  // what the lane sleeps on; a wake rings it early
  std::deque<StoredItem> window;
  std::int64_t lastLoaded = 0;
  bool moreInFile = true;  // the window may not hold everything waiting
  bool retired = false;    // the chat moved; its items belong to another lane now
  bool reload = false;     // items older than the window's joined: read again from the start
  Clock::time_point notBefore{};
  std::int64_t aloneThrough = 0;       // items up to this number go one per request
  std::int64_t plainItem = 0;          // this item goes next as plain text
  std::vector<std::int64_t> unmarked;  // delivered, but the file does not say so yet
};

}  // namespace

struct DeliveryScheduler::Impl {
  Impl(Store& s, outbound::OutboundClient& c, DeliverySettings conf)
      : store(s),
        client(c),
        settings(std::move(conf)),
        url(handlers::SendMessageUrl(settings.base, settings.telegram.BotToken)),
        unfit(handlers::CheckTokenFitsAddress(settings.base, settings.telegram.BotToken)),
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
      if (!lane.unmarked.empty()) {
        if (!co_await write(lane, store.Delivered(lane.unmarked))) {
          co_await sleepUntil(lane, lane.notBefore);
          continue;
        }
        lane.unmarked.clear();
      }
      if (lane.reload) {
        lane.window.clear();
        lane.lastLoaded = 0;
        lane.reload = false;
      }
      if (lane.window.size() < kWindow && lane.moreInFile) {
        lane.moreInFile = false;  // a wake while the read runs sets it again
        const size_t want = kWindow - lane.window.size();
        ItemsResult read = co_await store.Waiting(lane.chatId, lane.lastLoaded, want);
        if (read.error) {
          logger::Print("Queue error: " + read.error->message);
          lane.moreInFile = true;
          co_await sleepUntil(lane, Clock::now() + kStoreRetry);
          continue;
        }
        if (read.items.size() == want) lane.moreInFile = true;
        for (StoredItem& item : read.items) {
          lane.lastLoaded = item.id;
          lane.window.push_back(std::move(item));
        }
      }
      if (lane.window.empty()) {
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
    std::vector<std::int64_t> ids;
    const std::int64_t nowSeconds = unixMillisNow() / 1000;
    while (ids.size() < lane.window.size() &&
           lane.window[ids.size()].queuedAt + settings.giveUpAfter.count() <= nowSeconds) {
      ids.push_back(lane.window[ids.size()].id);
    }
    if (ids.empty()) co_return false;
    // Each keeps its own last error, so each is logged and marked by itself.
    for (std::int64_t id : ids) {
      const StoredItem& item = lane.window.front();
      std::string why =
          "not delivered within " + seconds(settings.giveUpAfter) + " of being queued";
      if (!item.lastError.empty()) why += "; last error: " + item.lastError;
      std::vector<std::int64_t> one(1, id);
      if (!co_await write(lane, store.GivenUp(std::move(one), why))) co_return true;
      metrics::CountDeliveries(metrics::DeliveryResult::GivenUp);
      logger::Print("\u26D4 Gave up on queued item " + std::to_string(id) + " for chat " +
                    lane.chatId + ": " + why);
      lane.window.pop_front();
    }
    co_return true;
  }

  // Awaits a write to the file; on failure logs it and holds the lane back a
  // moment, since nothing may be sent again before the file says so.
  asio::awaitable<bool> write(Lane& lane, asio::awaitable<WriteResult> op) {
    WriteResult r = co_await std::move(op);
    if (!r.error) co_return true;
    logger::Print("Queue error: " + r.error->message);
    lane.notBefore = Clock::now() + kStoreRetry;
    co_return false;
  }

  asio::awaitable<void> sendNext(Lane& lane) {
    const std::int64_t headId = lane.window.front().id;
    const std::int64_t failuresSoFar = lane.window.front().attempts;
    const bool plain = headId == lane.plainItem;
    size_t count = 1;
    if (!plain && headId > lane.aloneThrough) {
      std::vector<std::string_view> texts;
      for (const StoredItem& item : lane.window) texts.push_back(item.text);
      count = HowManyFit(texts);
    }
    std::vector<std::int64_t> ids;
    std::string text;
    // A folded message makes a sound when any of its summaries would.
    bool silent = true;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) text.append(kFoldSeparator);
      text.append(lane.window[i].text);
      ids.push_back(lane.window[i].id);
      silent = silent && handlers::IsSilent(settings.telegram, lane.window[i].trigger);
    }
    const handlers::MessageOptions options{
        plain ? handlers::TextMarkup::Plain : handlers::TextMarkup::Markdown,
        settings.telegram.MessageThreadID, silent};

    pacer.Sent(lane.chatId, Clock::now());
    outbound::PostResult result;
    if (unfit) {
      result = outbound::PostResult::Failure(unfit->message);
    } else {
      const auto started = Clock::now();
      result = co_await client.Post(url, handlers::SendMessageBody(lane.chatId, text, options),
                                    "application/json", outbound::AnswerBody::Read);
      metrics::ObserveDelivery(Clock::now() - started);
    }
    const AnswerVerdict verdict =
        result.error ? AnswerVerdict{}
                     : ReadBotApiAnswer(result.status, result.answerBody, result.retryAfter);
    std::string error;
    if (verdict.kind != AnswerVerdict::Kind::Delivered) {
      error = unfit ? unfit->message
                    : handlers::DescribeFailure(result, settings.base, settings.telegram.BotToken);
      if (!verdict.description.empty()) {
        error += " (" + handlers::MaskToken(verdict.description, settings.telegram.BotToken) + ")";
      }
    }
    const std::string what = "queued " + itemList(ids) + " for chat " + lane.chatId;

    switch (verdict.kind) {
      case AnswerVerdict::Kind::Delivered:
        metrics::CountDeliveries(metrics::DeliveryResult::Ok, ids.size());
        logger::Print("\u2705 Delivered " + what);
        lane.window.erase(lane.window.begin(), lane.window.begin() + static_cast<long>(count));
        // Sending them again because the mark could not be written would be a
        // duplicate that nothing forces; the mark is retried instead.
        if (!co_await write(lane, store.Delivered(ids))) {
          lane.unmarked.insert(lane.unmarked.end(), ids.begin(), ids.end());
        }
        co_return;

      case AnswerVerdict::Kind::RateLimited:
        co_await retryLater(lane, ids, verdict.wait.value_or(backoff(failuresSoFar)), what, error);
        co_return;

      case AnswerVerdict::Kind::Failed:
        co_await retryLater(lane, ids, backoff(failuresSoFar), what, error);
        co_return;

      case AnswerVerdict::Kind::ChatMoved:
        if (!co_await write(lane, store.ChatMoved(lane.chatId, verdict.newChatId))) co_return;
        logger::Print("\U0001F500 Chat " + lane.chatId + " is now chat " + verdict.newChatId +
                      " (the group became a supergroup); its queued items go there from now on. "
                      "Set \"chat_id\" to \"" +
                      verdict.newChatId + "\" in config.json.");
        lane.retired = true;
        wake(verdict.newChatId);
        reloadFromStart(verdict.newChatId);
        co_return;

      case AnswerVerdict::Kind::MarkupRefused:
      case AnswerVerdict::Kind::Refused:
        if (count > 1) {
          // One bad summary must not take the others down with it.
          logger::Print("\u26A0\uFE0F The Bot API refused the folded message of " + what + ": " +
                        error + "; they go again one by one");
          lane.aloneThrough = ids.back();
          co_return;
        }
        if (verdict.kind == AnswerVerdict::Kind::MarkupRefused && !plain) {
          logger::Print("\u26A0\uFE0F The Bot API could not parse the Markdown of " + what + ": " +
                        error + "; it goes again as plain text");
          lane.plainItem = headId;
          co_return;
        }
        if (!co_await write(lane, store.GivenUp(ids, error))) co_return;
        metrics::CountDeliveries(metrics::DeliveryResult::GivenUp, ids.size());
        logger::Print("\u26D4 Gave up on " + what + ": " + error);
        lane.window.pop_front();
        co_return;
    }
  }
  asio::awaitable<void> retryLater(Lane& lane, const std::vector<std::int64_t>& ids,
                                   std::chrono::seconds wait, const std::string& what,
                                   const std::string& error) {
    const std::int64_t nextAt = unixMillisNow() + wait.count() * 1000;
    if (!co_await write(lane, store.Deferred(ids, nextAt, error))) co_return;
    lane.notBefore = Clock::now() + wait;
    for (size_t i = 0; i < ids.size(); ++i) {
      lane.window[i].attempts += 1;
      lane.window[i].nextAttemptAt = nextAt;
      lane.window[i].lastError = error;
    }
    metrics::CountDeliveries(metrics::DeliveryResult::Retried, ids.size());
    logger::Print("\U0001F501 Delivery of " + what + " failed, next attempt in " + seconds(wait) +
                  ": " + error);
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
  outbound::OutboundClient& client;
  DeliverySettings settings;
  // The token does not change, so neither do the address and whether it can carry it.
  const std::string url;
  const MaybeError unfit;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::map<std::string, std::unique_ptr<Lane>> lanes;
  Pacer pacer;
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
        for (;;) {
          ChatsResult chats = co_await impl->store.WaitingChats();
          if (!chats.error) {
            for (const std::string& chat : chats.chatIds) impl->wake(chat);
            co_return;
          }
          logger::Print("Queue error: " + chats.error->message);
          asio::steady_timer pause(impl->io, kStoreRetry);
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
}

void DeliveryScheduler::Wake(std::string chatId) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, chatId = std::move(chatId)] { impl->wake(chatId); });
}

}  // namespace queue
