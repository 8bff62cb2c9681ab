// telegram_config.hpp -- the "telegram" settings: which chat gets the summaries, and how they read
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/config_decoder.hpp"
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

// Its keys in config.json.
extern const config_decoder::Keys<TelegramConfig> kTelegramKeys;

// Whether summaries of `trigger` go without a sound; letter case counts.
inline bool IsSilent(const TelegramConfig& conf, std::string_view trigger) {
  for (const std::string& t : conf.SilentTriggers) {
    if (t == trigger) return true;
  }
  return false;
}

// One chat (and topic) that a summary goes to, and whether it makes a sound there.
struct Destination {
  std::string chatId;
  std::int64_t threadId = 0;
  bool silent = false;
  std::string route;  // the route that chose it, for the counts; empty for the default
};

// Where the "telegram" settings send a summary of `trigger`.
inline Destination DefaultDestination(const TelegramConfig& conf, std::string_view trigger) {
  return {conf.ChatID, conf.MessageThreadID, IsSilent(conf, trigger), {}};
}

}  // namespace handlers
