// lane_turns.cpp -- a lane's turn at its chat, and the flood limits, among relays sharing the store
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "base/log.hpp"
#include "queue/scheduler_impl.hpp"

namespace queue {
namespace {

// What the window holds may have been sent, or folded, by the relay that had
// the turn meanwhile; the store says what is left.
void readAfresh(Lane& lane) {
  lane.window.clear();
  lane.lastLoaded = 0;
  lane.moreInStore = true;
}

}  // namespace

void DeliveryScheduler::Impl::turnLost(Lane& lane) {
  logger::Print("Queue error: the turn of this relay at chat " + lane.chatId +
                " ran out and another relay took the chat over");
  apply(lane, lane.state.TurnLost());
  lane.bell.cancel();
}

asio::awaitable<bool> DeliveryScheduler::Impl::holdTurn(Lane& lane) {
  if (lane.state.lost) {
    apply(lane, lane.state.ReadAfresh());
    readAfresh(lane);
  }
  // A request starts only with half a turn left, so that one of the usual
  // length ends within the turn even if the renewals stop coming through.
  const Clock::time_point asked = Clock::now();
  if (lane.state.Holds(asked, settings.lease)) co_return true;
  if (asked < lane.storeRetryAt) {
    co_await sleepUntil(lane, lane.storeRetryAt);
    co_return false;
  }
  // Built before the co_await: GCC 12 destroys a braced temporary in its operand twice.
  std::vector<Turn> asking(1, Turn{lane.chatId, lane.state.turn});
  apply(lane, lane.state.AskTurn());
  LeasesResult r = co_await store.HoldChats(std::move(asking), settings.lease);
  if (r.error) {
    apply(lane, lane.state.TurnUnanswered());
    storeFailed(lane, *r.error);
    co_return false;
  }
  lane.storeFailures = 0;
  const std::int64_t turn = r.held.empty() ? 0 : r.held.front().number;
  if (turn != lane.state.turn) {
    // Not the turn the window was read in: what it holds may have gone already.
    if (lane.state.turn != 0) turnLost(lane);
    apply(lane, lane.state.ReadAfresh());
    readAfresh(lane);
  }
  apply(lane, lane.state.TurnAnswered(turn, asked + settings.lease));
  // A stop while the turn was asked for: the lane's loop gives it up at once.
  if (lane.state.next() != LaneState::Next::Work) co_return false;
  if (turn != 0) co_return true;
  // Another relay delivers the chat; this one looks again in a moment, in
  // case that relay stops.
  co_await sleepUntil(lane, Clock::now() + kLookAround);
  co_return false;
}

asio::awaitable<void> DeliveryScheduler::Impl::endTurn(Lane& lane) {
  if (lane.state.turn == 0) co_return;
  apply(lane, lane.state.GivingUpTurn());
  // Should this fail, the turn runs out by itself.
  co_await store.ReleaseChats(std::vector<std::string>(1, lane.chatId));
  apply(lane, lane.state.TurnGivenUp());
}

asio::awaitable<void> DeliveryScheduler::Impl::takeSlot(Lane& lane) {
  Turn turn{lane.chatId, lane.state.turn};  // not braced in the co_await, as above
  apply(lane, lane.state.AskSlot());
  SlotResult slot = co_await store.TakeSendSlot(std::move(turn));
  // Granted only if neither a stop nor a lost turn came meanwhile.
  apply(lane, lane.state.SlotAnswered(!slot.error && !slot.notOurs && slot.waitMs <= 0));
  if (slot.error) {
    storeFailed(lane, *slot.error);
    co_await sleepUntil(lane, lane.storeRetryAt);
    co_return;
  }
  lane.storeFailures = 0;
  if (slot.notOurs) {
    if (lane.state.turn != 0) turnLost(lane);
    co_return;
  }
  if (slot.waitMs > 0) {
    co_await sleepUntil(lane, Clock::now() + std::chrono::milliseconds(slot.waitMs));
  }
}

asio::awaitable<void> DeliveryScheduler::Impl::lookAround() {
  asio::steady_timer pause(io);
  Clock::time_point renewAt = Clock::now() + settings.lease / 4;
  bool failing = false;  // said once a spell; the lanes meet it when their turns run out unrenewed
  const auto failed = [&failing](const Error& e) {
    if (!failing) logger::Print("Queue error: " + e.message);
    failing = true;
  };
  while (!stopping) {
    pause.expires_after(kLookAround);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopping) break;
    if (Clock::now() >= renewAt) {
      std::vector<Turn> held;
      for (const auto& [chat, lane] : lanes) {
        if (lane->state.turn != 0) held.push_back(Turn{chat, lane->state.turn});
      }
      const Clock::time_point asked = Clock::now();
      renewAt = asked + settings.lease / 4;
      if (!held.empty()) {
        LeasesResult r = co_await store.HoldChats(held, settings.lease);
        if (r.error) {
          failed(*r.error);
        } else {
          std::map<std::string, std::int64_t> renewed;
          for (const Turn& t : r.held) renewed[t.chatId] = t.number;
          for (const Turn& askedFor : held) {
            auto it = lanes.find(askedFor.chatId);
            Lane* lane = it == lanes.end() ? nullptr : it->second.get();
            // Ended, or taken again, meanwhile: that lane knows its own turn.
            if (lane == nullptr || lane->state.turn != askedFor.number) continue;
            auto kept = renewed.find(askedFor.chatId);
            if (kept != renewed.end() && kept->second == askedFor.number) {
              apply(*lane, lane->state.TurnRenewed(askedFor.number, asked + settings.lease));
              continue;
            }
            turnLost(*lane);
          }
        }
      }
    }
    // Items that another relay took in wait for whichever relay takes their chat.
    ChatsResult chats = co_await store.WaitingChats();
    if (chats.error) {
      failed(*chats.error);
      continue;
    }
    failing = false;
    for (const std::string& chat : chats.chatIds) {
      auto it = lanes.find(chat);
      if (it == lanes.end() || it->second->state.doing == LaneState::Doing::Resting) {
        // A resting lane has read all it had; an item put back to pending from
        // outside is numbered below that, so it reads from the start.
        if (it != lanes.end() && it->second->window.empty()) it->second->reload = true;
        wake(chat);
      }
    }
  }
}

}  // namespace queue
