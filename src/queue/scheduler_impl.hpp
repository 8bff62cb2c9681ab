// scheduler_impl.hpp -- the scheduler's state, shared by the lane loop and the sending of one
// message
#pragma once

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handlers/bot_api.hpp"
#include "handlers/pacing.hpp"
#include "queue/delivery_scheduler.hpp"
#include "queue/execution_message.hpp"
#include "queue/folding.hpp"
#include "queue/lane.hpp"
#include "queue/log_tails_asked.hpp"
#include "queue/store.hpp"

namespace queue {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Enough of a chat's oldest items to fill any folded message (a summary is
// rarely under 200 UTF-16 units), so the rest of a backlog stays in the store.
inline constexpr std::size_t kWindow = 32;
// And few enough bytes that a backlog of huge summaries stays in the store too.
inline constexpr std::size_t kWindowBytes = 1 << 20;
inline constexpr std::chrono::seconds kStoreRetry{1};
// With a shared store: how often a relay looks for chats that others took
// items in for, and tries again at a chat another relay has its turn at.
inline constexpr std::chrono::seconds kLookAround{1};

std::int64_t UnixMillisNow();

// Everything runs on the scheduler's own thread, except what is marked atomic.
struct DeliveryScheduler::Impl {
  Impl(Store& s, outbound::OutboundClient& c, DeliverySettings conf)
      : store(s),
        client(c),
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
  void wake(const std::string& chatId);

  // The one way a lane's state changes, so that what a stop waits for stays counted.
  void apply(Lane& lane, const LaneState& next);

  asio::awaitable<void> sleepUntil(Lane& lane, Clock::time_point at);

  asio::awaitable<void> drive(Lane& lane);

  Clock::time_point deadlineOf(const StoredItem& item, Clock::time_point now) const;

  // The oldest items that have waited longer than they may; true when any were found.
  asio::awaitable<bool> giveUpExpired(Lane& lane);

  std::string describe(const Lane& lane, const std::vector<std::int64_t>& ids) const;

  // A read or write of the store failed: said once, and tried again after the
  // same growing pauses as a delivery, so a full disk is not hammered.
  void storeFailed(Lane& lane, const Error& e);

  asio::awaitable<WriteResult> perform(const Lane& lane, const OwedWrite& w);

  // Writes what a send did; once the store has it, does what follows from it.
  // When the write fails the lane keeps it and tries again later.
  asio::awaitable<void> settle(Lane& lane, OwedWrite w);

  asio::awaitable<void> sendNext(Lane& lane);

  // Before the oldest item's first send (lane_tail.cpp): the last lines of its
  // execution's log, asked for once and kept with it in the store.
  asio::awaitable<void> keepLogTail(Lane& lane);

  // The Bot API took the message: what that makes of its items, logged and written.
  asio::awaitable<void> delivered(Lane& lane, MessageKind kind, FoldedMessage m,
                                  std::optional<std::int64_t> messageId, std::string what);

  // How long the message of an execution's first summary is remembered: as
  // long as any of its later notifications may wait, and at least a week.
  std::chrono::seconds rememberFor() const {
    return std::max<std::chrono::seconds>(settings.giveUpAfter, std::chrono::hours(24 * 7));
  }

  asio::awaitable<void> retryLater(Lane& lane, FoldedMessage m, std::chrono::seconds wait,
                                   std::string what, std::string error);

  // With a shared store (lane_turns.cpp). True when the lane has its turn at
  // the chat for long enough to send; otherwise it has slept and tries again,
  // or a stop came meanwhile and its state says what follows.
  asio::awaitable<bool> holdTurn(Lane& lane);
  // The lane has nothing to send, or the relay stops: another relay may take the chat at once.
  asio::awaitable<void> endTurn(Lane& lane);
  // This relay's turn at the chat was over when it thought it held it.
  void turnLost(Lane& lane);
  // Whether the flood limits, counted by every relay, let a request go now:
  // the lane's state says Send when they do.
  asio::awaitable<void> takeSlot(Lane& lane);
  // Renews the turns this relay has, and wakes the chats whose items came in from
  // elsewhere: other relays, or given-up items put back to pending.
  asio::awaitable<void> lookAround();
  bool shared() const { return store.Shared(); }

  // The moved items keep their numbers, which may be older than what the new
  // chat's lane has read so far.
  void reloadFromStart(const std::string& chatId);

  Store& store;
  outbound::OutboundClient& client;
  DeliverySettings settings;
  handlers::BotApi bot;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread thread;
  std::map<std::string, std::unique_ptr<Lane>> lanes;
  handlers::Pacer pacer{handlers::kFlightMargins};
  AskedLogTails askedTails;
  bool resumed = false;         // the last run's sends are in `pacer`
  std::set<std::string> early;  // chats woken before that

  // Set on this thread, so that no send starts once StopSending has returned.
  std::atomic<bool> stopping{false};
  // Lanes whose state says a clean stop waits for them: kept by `apply`.
  std::atomic<unsigned> unfinished{0};
};

}  // namespace queue
