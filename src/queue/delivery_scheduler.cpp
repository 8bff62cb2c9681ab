// delivery_scheduler.cpp -- per-chat lanes that deliver the queue's items, paced and retried
#include "queue/delivery_scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "base/log.hpp"
#include "queue/execution_message.hpp"
#include "queue/scheduler_impl.hpp"

namespace queue {

std::int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void DeliveryScheduler::Impl::wake(const std::string& chatId) {
  if (!resumed) {
    // Nothing goes out before the last run's sends are counted against the limits.
    early.insert(chatId);
    return;
  }
  auto [it, fresh] = lanes.try_emplace(chatId);
  if (fresh) {
    it->second = std::make_unique<Lane>(io, chatId, shared());
    Lane* lane = it->second.get();
    if (stopping) apply(*lane, lane->state.Stop());  // woken by intake during the stop's wait
    asio::co_spawn(io, drive(*lane), [this, chatId](std::exception_ptr failure) {
      if (failure) logger::Print("Queue error: the delivery of chat " + chatId + " stopped");
      auto ended = lanes.find(chatId);
      if (ended->second->state.StillToFinish()) unfinished.fetch_sub(1);
      lanes.erase(ended);
    });
    return;
  }
  Lane& lane = *it->second;
  lane.moreInStore = true;
  lane.bell.cancel();
}

void DeliveryScheduler::Impl::apply(Lane& lane, const LaneState& next) {
  const bool was = lane.state.StillToFinish();
  lane.state = next;
  if (next.StillToFinish() && !was) unfinished.fetch_add(1);
  if (!next.StillToFinish() && was) unfinished.fetch_sub(1);
}

asio::awaitable<void> DeliveryScheduler::Impl::sleepUntil(Lane& lane, Clock::time_point at) {
  // A turn to give up at a stop is given up at once, whatever the lane was about to wait for.
  if (lane.state.next() == LaneState::Next::GiveUpTurn) co_return;
  lane.bell.expires_at(at);
  boost::system::error_code ignored;
  co_await lane.bell.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> DeliveryScheduler::Impl::drive(Lane& lane) {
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
    switch (lane.state.next()) {
      case LaneState::Next::GiveUpTurn:
        co_await endTurn(lane);
        continue;
      case LaneState::Next::Wait:
      case LaneState::Next::KeepTurn:
        // Items not yet started stay in the store for the next run, or for another relay.
        co_await sleepUntil(lane, Clock::time_point::max());
        continue;
      case LaneState::Next::Send:  // a slot is used right after it is granted, or not at all
      case LaneState::Next::Work:
        break;
    }
    if (lane.reload) {
      lane.window.clear();
      lane.lastLoaded = 0;
      lane.reload = false;
    }
    if (shared() && (lane.moreInStore || !lane.window.empty())) {
      if (!co_await holdTurn(lane)) continue;
    }
    if (lane.window.size() < kWindow && lane.moreInStore) {
      if (Clock::now() < lane.storeRetryAt) {
        co_await sleepUntil(lane, lane.storeRetryAt);
        continue;
      }
      lane.moreInStore = false;  // a wake while the read runs sets it again
      const size_t want = kWindow - lane.window.size();
      std::size_t bytesHeld = 0;
      for (const StoredItem& item : lane.window) bytesHeld += item.text.size();
      const std::size_t bytesFree = kWindowBytes > bytesHeld ? kWindowBytes - bytesHeld : 0;
      if (lane.window.empty() || bytesFree > 0) {
        ItemsResult read = co_await store.Waiting(lane.chatId, lane.lastLoaded, want, bytesFree);
        if (read.error) {
          lane.moreInStore = true;
          storeFailed(lane, *read.error);
          continue;
        }
        lane.storeFailures = 0;
        if (read.items.size() == want || read.more) lane.moreInStore = true;
        for (StoredItem& item : read.items) {
          lane.lastLoaded = item.id;
          lane.window.push_back(std::move(item));
        }
      } else {
        lane.moreInStore = true;  // the window is full by size; read on once it drains
      }
    }
    if (lane.window.empty()) {
      if (shared()) {
        // Relays number items as they take them in, so another one may commit
        // an item numbered below what this lane has read: look from the start.
        if (lane.lastLoaded != 0) {
          lane.lastLoaded = 0;
          lane.moreInStore = true;
          continue;
        }
        co_await endTurn(lane);
        if (lane.moreInStore) continue;  // woken while the turn was given up
      }
      apply(lane, lane.state.Rest(true));
      co_await sleepUntil(lane, Clock::time_point::max());
      apply(lane, lane.state.Rest(false));
      continue;
    }
    if (co_await giveUpExpired(lane)) continue;

    const StoredItem& head = lane.window.front();
    const Clock::time_point now = Clock::now();
    // A shared store counts the flood limits itself, for every relay.
    Clock::time_point at =
        std::max(lane.notBefore, shared() ? now : pacer.EarliestFor(lane.chatId, now));
    if (head.nextAttemptAt > 0) {
      at = std::max(at, now + std::chrono::milliseconds(head.nextAttemptAt - UnixMillisNow()));
    }
    if (at > now) {
      // Woken by the deadline of the oldest item too, so that it is given up on time.
      co_await sleepUntil(lane, std::min(at, deadlineOf(head, now)));
      continue;
    }
    if (shared()) {
      co_await takeSlot(lane);
    } else {
      apply(lane, lane.state.SlotAnswered(true));  // the pacer above let it go
    }
    if (lane.state.next() == LaneState::Next::Send) co_await sendNext(lane);
  }
}

Clock::time_point DeliveryScheduler::Impl::deadlineOf(const StoredItem& item,
                                                      Clock::time_point now) const {
  const std::int64_t leftMs =
      (item.queuedAt + settings.giveUpAfter.count()) * 1000 - UnixMillisNow();
  return now + std::chrono::milliseconds(std::max<std::int64_t>(leftMs, 0));
}

asio::awaitable<bool> DeliveryScheduler::Impl::giveUpExpired(Lane& lane) {
  const std::int64_t nowSeconds = UnixMillisNow() / 1000;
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
    OwedWrite givenUp(OwedWrite::Kind::GivenUp, std::move(one), std::move(what), std::move(why));
    givenUp.routes.push_back(item.target ? item.target->route : std::string());
    givenUp.request = KindName(KindOf(item, lane.sendAnew));
    co_await settle(lane, std::move(givenUp));
  }
  co_return found;
}

void DeliveryScheduler::Impl::reloadFromStart(const std::string& chatId) {
  auto it = lanes.find(chatId);
  if (it == lanes.end()) return;
  Lane& lane = *it->second;
  lane.reload = true;
  lane.moreInStore = true;
  lane.bell.cancel();
}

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
          const std::int64_t nowMs = UnixMillisNow();
          SendsResult sent = co_await impl->store.SentSince(nowMs - handlers::kLongestHold.count());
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
              // Items also come back from outside, from a tool that puts given-up items
              // back to pending, or from other relays that share the store.
              co_await impl->lookAround();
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
    // Each lane meets the stop in its own loop, awake or once what it awaits
    // is back: a turn is given up there, after what is under way has settled,
    // and the stop waits for it through SendsInFlight. What the store still
    // owes is tried again now, within the stop's wait.
    for (auto& [chat, lane] : impl->lanes) {
      impl->apply(*lane, lane->state.Stop());
      if (lane->owed) lane->storeRetryAt = Clock::now();
      lane->bell.cancel();
    }
    stopped->set_value();
  });
  // The scheduler's thread never blocks, so this is a moment; the bound is for certainty.
  done.wait_for(std::chrono::seconds(1));
}

unsigned DeliveryScheduler::SendsInFlight() const { return impl_->unfinished; }

void DeliveryScheduler::Wake(std::string chatId) {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, chatId = std::move(chatId)] { impl->wake(chatId); });
}

}  // namespace queue
