// pacing.hpp -- the Bot API's flood limits, kept on the relay's side
//
// Telegram answers a request over its limits with a 429 and a wait. Holding
// each send back here until the limits allow it turns a storm into a steady
// flow rather than a string of refusals and waits. Both limits apply at once,
// so a send counts for its chat and for the whole bot. The scheduler also
// records each send in the queue file, so after a restart the sends of the
// last minute still count.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

namespace handlers {

// How much longer than each limit's window the sends it counts are kept apart.
// A send is counted when it is let go, and reaches Telegram one flight later;
// Telegram counts by arrival, and flights differ (a reused connection or a new
// one, a proxy, a busy host), so sends exactly one window apart may arrive a
// few milliseconds inside it. A margin covers any such difference up to its
// size: 0.5 s costs the minute limit under 1% of its rate. The 1 s limits get
// 0.1 s: a difference in flight does not shrink with the window, so a share of
// it (8 ms) would cover nothing, and 0.1 s, many times the differences seen,
// still costs them only 1/11 of their rate.
struct PacingMargins {
  std::chrono::milliseconds group{0}, privateChat{0}, bot{0};
};
inline constexpr PacingMargins kFlightMargins{
    std::chrono::milliseconds(500), std::chrono::milliseconds(100), std::chrono::milliseconds(100)};

// How far back a send can still hold the next one, margin included: what a
// pacer must be told of the sends before it began.
inline constexpr std::chrono::milliseconds kLongestHold =
    std::chrono::seconds(60) + kFlightMargins.group;

// At most 20 requests in any 60 s into a group or channel (a chat id starting
// with '-'), 1 a second into any other chat, and 30 a second for the whole bot,
// each window lengthened by its margin.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // The limits exactly, without margins.
  Pacer() = default;
  explicit Pacer(PacingMargins margins) : margins_(margins) {}

  // The earliest moment a request to `chatId` may go out.
  Clock::time_point EarliestFor(const std::string& chatId, Clock::time_point now) const;

  // Records a request to `chatId` sent at `now`.
  void Sent(const std::string& chatId, Clock::time_point now);

 private:
  // The send times that still count against a limit of `count` in `window`.
  struct Window {
    std::deque<Clock::time_point> sent;
    void add(Clock::time_point now, std::size_t count);
    Clock::time_point earliest(Clock::time_point now, std::size_t count,
                               Clock::duration window) const;
  };
  struct Limit {
    std::size_t count;
    Clock::duration window;
  };
  Limit botLimit() const;
  Limit limitFor(const std::string& chatId) const;

  PacingMargins margins_;
  Window bot_;
  std::unordered_map<std::string, Window> chats_;
};

}  // namespace handlers
