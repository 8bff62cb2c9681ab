// pacing.cpp -- the flood limits counted per chat and for the whole bot
#include "handlers/pacing.hpp"

#include <algorithm>

namespace handlers {
namespace {

using namespace std::chrono_literals;

struct Limit {
  std::size_t count;
  Pacer::Clock::duration window;
};

constexpr Limit kBot{30, 1s};
constexpr Limit kGroup{20, 60s};
constexpr Limit kPrivate{1, 1s};

Limit limitFor(const std::string& chatId) {
  return !chatId.empty() && chatId.front() == '-' ? kGroup : kPrivate;
}

}  // namespace

void Pacer::Window::add(Clock::time_point now, std::size_t count) {
  // Only the last `count` sends can hold the next one back.
  sent.push_back(now);
  if (sent.size() > count) sent.pop_front();
}

Pacer::Clock::time_point Pacer::Window::earliest(Clock::time_point now, std::size_t count,
                                                 Clock::duration window) const {
  if (sent.size() < count) return now;
  // The oldest of the last `count` sends must have left the window.
  return std::max(now, sent[sent.size() - count] + window);
}

Pacer::Clock::time_point Pacer::EarliestFor(const std::string& chatId,
                                            Clock::time_point now) const {
  Clock::time_point at = bot_.earliest(now, kBot.count, kBot.window);
  if (auto it = chats_.find(chatId); it != chats_.end()) {
    const Limit limit = limitFor(chatId);
    at = std::max(at, it->second.earliest(now, limit.count, limit.window));
  }
  return at;
}

void Pacer::Sent(const std::string& chatId, Clock::time_point now) {
  bot_.add(now, kBot.count);
  const Limit limit = limitFor(chatId);
  chats_[chatId].add(now, limit.count);
}

}  // namespace handlers
