#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

namespace queue {

// The Bot API's flood limits, kept on the relay's side so that a storm is
// slowed down here rather than refused there: at most 20 requests in any 60 s
// into a group or channel (a chat id starting with '-'), 1 a second into any
// other chat, and 30 a second for the whole bot.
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

}  // namespace queue
