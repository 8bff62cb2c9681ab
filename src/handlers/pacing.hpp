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

// At most 20 requests in any 60 s into a group or channel (a chat id starting
// with '-'), 1 a second into any other chat, and 30 a second for the whole bot.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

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
  Window bot_;
  std::unordered_map<std::string, Window> chats_;
};

}  // namespace handlers
