// folding.hpp -- a storm of summaries folded into as few messages as fit, oldest first
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "handlers/message_body.hpp"
#include "handlers/telegram_config.hpp"
#include "queue/store.hpp"

namespace queue {

// Folded summaries are set apart by one empty line.
inline constexpr std::string_view kFoldSeparator = "\n\n";

using utf8::Utf16Units;

// How many of `texts`, oldest first, fit into one message when joined; at
// least one, since a text too long to fit goes alone.
std::size_t HowManyFit(const std::vector<std::string_view>& texts,
                       std::size_t limit = handlers::kMaxMessageUnits);

// The next message of a chat, and which items it carries.
struct FoldedMessage {
  std::vector<std::int64_t> ids;
  std::vector<std::string> routes;  // of each item, for the counts; empty for the default
  std::string text;
  std::int64_t threadID = 0;
  bool silent = true;
  std::string_view kind = "send";                            // for the counts: send, edit or reply
  handlers::ParseMode mode = handlers::ParseMode::Markdown;  // of all its summaries
  std::string replyMarkup;                                   // the buttons of all its summaries
};

// The topic an item goes to: its route's, or else the "telegram" one.
std::int64_t ThreadOf(const StoredItem& item, const handlers::TelegramConfig& telegram);

// The parse mode its text is written in: its route's, or else the "telegram" one.
handlers::ParseMode ModeOf(const StoredItem& item, const handlers::TelegramConfig& telegram);

// As many of the oldest of `window` as fit and go to the same topic, up to an
// item that edits or replies to a message, or only the oldest when `alone`. A folded message makes
// a sound when any of its summaries would. Only summaries with the same buttons share one.
FoldedMessage FoldOldest(const std::deque<StoredItem>& window, bool alone,
                         const handlers::TelegramConfig& telegram);

}  // namespace queue
