// pacing.cpp -- the flood limits counted per chat and for the whole bot
#include "handlers/pacing.hpp"

#include <algorithm>

namespace handlers {

using namespace std::chrono_literals;

Pacer::Limit Pacer::botLimit() const { return {30, 1s + margins_.bot}; }

Pacer::Limit Pacer::limitFor(const std::string& chatId) const {
  if (!chatId.empty() && chatId.front() == '-') return {20, 60s + margins_.group};
  return {1, 1s + margins_.privateChat};
}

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
  const Limit bot = botLimit();
  Clock::time_point at = bot_.earliest(now, bot.count, bot.window);
  if (auto it = chats_.find(chatId); it != chats_.end()) {
    const Limit limit = limitFor(chatId);
    at = std::max(at, it->second.earliest(now, limit.count, limit.window));
  }
  return at;
}

void Pacer::Sent(const std::string& chatId, Clock::time_point now) {
  bot_.add(now, botLimit().count);
  chats_[chatId].add(now, limitFor(chatId).count);
}

}  // namespace handlers
