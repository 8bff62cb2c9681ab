#include "queue/folding.hpp"

#include "base/utf8.hpp"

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

}  // namespace queue
