// telegram_config.hpp -- the telegram section of config.json: where summaries go and how
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "summary.hpp"

namespace handlers {

// Where and whether summaries are delivered, and how they are written.
struct TelegramConfig {
  bool Enabled = false;
  std::string BotToken;
  std::string ChatID;
  std::int64_t MessageThreadID = 0;         // a forum topic; 0 for the chat's "General"
  std::vector<std::string> SilentTriggers;  // triggers whose summaries make no sound
  SummaryStyle Summary;
};

// Whether summaries of `trigger` go without a sound; letter case counts.
inline bool IsSilent(const TelegramConfig& conf, std::string_view trigger) {
  for (const std::string& t : conf.SilentTriggers) {
    if (t == trigger) return true;
  }
  return false;
}

}  // namespace handlers
