// folding.cpp -- which of a chat's oldest summaries share one message, and the text they make
#include "queue/folding.hpp"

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

FoldedMessage FoldOldest(const std::deque<StoredItem>& window, bool alone,
                         const handlers::TelegramConfig& telegram) {
  size_t count = 1;
  if (!alone) {
    std::vector<std::string_view> texts;
    for (const StoredItem& item : window) texts.push_back(item.text);
    count = HowManyFit(texts);
  }
  FoldedMessage m;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) m.text.append(kFoldSeparator);
    m.text.append(window[i].text);
    m.ids.push_back(window[i].id);
    m.silent = m.silent && handlers::IsSilent(telegram, window[i].trigger);
  }
  return m;
}

}  // namespace queue
