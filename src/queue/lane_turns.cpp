// lane_turns.cpp -- a lane's turn at its chat, and the flood limits, among relays sharing the store
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "base/log.hpp"
#include "queue/scheduler_impl.hpp"

namespace queue {
namespace {

// What the window holds may have been sent, or folded, by the relay that had
// the turn meanwhile; the file says what is left.
void readAfresh(Lane& lane) {
  lane.window.clear();
  lane.lastLoaded = 0;
  lane.moreInFile = true;
}

}  // namespace

asio::awaitable<bool> DeliveryScheduler::Impl::holdTurn(Lane& lane) {
  if (lane.lost) {
    lane.lost = false;
    readAfresh(lane);
  }
  // A request starts only with half a turn left, so that it ends within the
  // turn even if the renewals stop coming through.
  const Clock::time_point asked = Clock::now();
  const std::uint64_t session = store.Session();
  if (lane.held && lane.heldIn == session && lane.heldUntil - asked > settings.lease / 2) {
    co_return true;
  }
  if (asked < lane.storeRetryAt) {
    co_await sleepUntil(lane, lane.storeRetryAt);
    co_return false;
  }
  LeasesResult r =
      co_await store.HoldChats(std::vector<std::string>(1, lane.chatId), settings.lease);
  if (r.error) {
    storeFailed(lane, *r.error);
    co_return false;
  }
  lane.storeFailures = 0;
  const bool held = !r.held.empty();
  if (held != lane.held) readAfresh(lane);
  lane.held = held;
  if (held) {
    lane.heldUntil = asked + settings.lease;
    lane.heldIn = session;
    co_return true;
  }
  // Another relay delivers the chat; this one looks again in a moment, in
  // case that relay stops.
  co_await sleepUntil(lane, Clock::now() + kLookAround);
  co_return false;
}

asio::awaitable<void> DeliveryScheduler::Impl::endTurn(Lane& lane) {
  if (!lane.held) co_return;
  lane.held = false;
  // Should this fail, the turn runs out by itself.
  co_await store.ReleaseChats(std::vector<std::string>(1, lane.chatId));
}

asio::awaitable<bool> DeliveryScheduler::Impl::takeSlot(Lane& lane) {
  SlotResult slot = co_await store.TakeSendSlot(lane.chatId);
  if (slot.error) {
    storeFailed(lane, *slot.error);
    co_await sleepUntil(lane, lane.storeRetryAt);
    co_return false;
  }
  lane.storeFailures = 0;
  if (slot.waitMs > 0) {
    co_await sleepUntil(lane, Clock::now() + std::chrono::milliseconds(slot.waitMs));
    co_return false;
  }
  co_return !lane.lost;
}

asio::awaitable<void> DeliveryScheduler::Impl::lookAround() {
  asio::steady_timer pause(io);
  Clock::time_point renewAt = Clock::now() + settings.lease / 4;
  while (!stopping) {
    pause.expires_after(kLookAround);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopping) break;
    if (Clock::now() >= renewAt) {
      std::vector<std::string> held;
      for (const auto& [chat, lane] : lanes) {
        if (lane->held) held.push_back(chat);
      }
      const Clock::time_point asked = Clock::now();
      const std::uint64_t session = store.Session();
      renewAt = asked + settings.lease / 4;
      if (!held.empty()) {
        LeasesResult r = co_await store.HoldChats(held, settings.lease);
        // A failure is the lanes' to meet: their turns run out unrenewed.
        const std::set<std::string> still(r.held.begin(), r.held.end());
        for (const std::string& chat : r.error ? std::vector<std::string>{} : held) {
          auto it = lanes.find(chat);
          if (it == lanes.end() || !it->second->held) continue;  // ended meanwhile
          Lane& lane = *it->second;
          if (still.count(chat) > 0) {
            lane.heldUntil = asked + settings.lease;
            lane.heldIn = session;
            continue;
          }
          logger::Print("Queue error: the turn of this relay at chat " + chat +
                        " ran out and another relay took the chat over");
          lane.held = false;
          lane.lost = true;
          lane.bell.cancel();
        }
      }
    }
    // Items that another relay took in wait for whichever relay takes their chat.
    ChatsResult chats = co_await store.WaitingChats();
    if (chats.error) continue;
    for (const std::string& chat : chats.chatIds) {
      auto it = lanes.find(chat);
      if (it == lanes.end() || it->second->idle) wake(chat);
    }
  }
}

}  // namespace queue
