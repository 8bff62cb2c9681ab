// folding.cpp -- which of a chat's oldest summaries share one message, and the text they make
#include "queue/folding.hpp"

#include <algorithm>

#include "rundeck/log_tail_pending.hpp"

namespace queue {

std::size_t HowManyFit(const std::vector<std::string_view>& texts, std::size_t limit) {
  if (texts.empty()) return 0;
  std::size_t total = Utf16Units(texts[0]);
  std::size_t count = 1;
  const std::size_t separator = Utf16Units(kFoldSeparator);
  while (count < texts.size()) {
    const std::size_t next = total + separator + Utf16Units(texts[count]);
    if (next > limit) break;
    total = next;
    ++count;
  }
  return count;
}

std::int64_t ThreadOf(const StoredItem& item, const handlers::TelegramConfig& telegram) {
  return item.target ? item.target->threadId : telegram.MessageThreadID;
}

handlers::ParseMode ModeOf(const StoredItem& item, const handlers::TelegramConfig& telegram) {
  return handlers::ModeFor(telegram, item.target ? std::string_view(item.target->route) : "");
}

FoldedMessage FoldOldest(const std::deque<StoredItem>& window, bool alone,
                         const handlers::TelegramConfig& telegram) {
  const std::int64_t thread = ThreadOf(window.front(), telegram);
  const handlers::ParseMode mode = ModeOf(window.front(), telegram);
  size_t count = 1;
  if (!alone) {
    // A message lives in one topic, so the fold ends where the next item goes to another.
    std::vector<std::string_view> texts;
    // An edit or a reply concerns one message of its own, so the fold ends
    // there too; so does a later notification of an execution already in
    // the fold, which is to edit the message that one becomes.
    for (std::size_t i = 0; i < window.size(); ++i) {
      const StoredItem& item = window[i];
      // One message is read in one parse mode, so the fold ends where it changes.
      if (ThreadOf(item, telegram) != thread || ModeOf(item, telegram) != mode) break;
      // Buttons belong to the summary they stand under, so only like ones are folded.
      if (item.replyMarkup != window.front().replyMarkup) break;
      // Its log's last lines are asked for when it is the oldest, so it waits for that.
      if (i > 0 && rundeck::PendingExecution(item.text)) break;
      if (i > 0 && item.run &&
          (item.run->messageId != 0 || item.run->replyTo != 0 ||
           std::any_of(window.begin(), window.begin() + static_cast<long>(i),
                       [&](const StoredItem& e) {
                         return e.run && e.run->executionId == item.run->executionId &&
                                e.run->threadId == item.run->threadId;
                       }))) {
        break;
      }
      texts.push_back(item.text);
    }
    count = HowManyFit(texts);
  }
  FoldedMessage m;
  m.threadID = thread;
  m.mode = mode;
  m.replyMarkup = window.front().replyMarkup;
  for (size_t i = 0; i < count; ++i) {
    const StoredItem& item = window[i];
    if (i > 0) m.text.append(kFoldSeparator);
    m.text.append(item.text);
    m.ids.push_back(item.id);
    m.routes.push_back(item.target ? item.target->route : std::string());
    m.silent = m.silent &&
               (item.target ? item.target->silent : handlers::IsSilent(telegram, item.trigger));
  }
  return m;
}

}  // namespace queue
