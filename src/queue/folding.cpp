#include "queue/folding.hpp"

#include "utf8.hpp"

namespace queue {

std::size_t Utf16Units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8::SequenceLength(text, at);
    units += length == 4 ? 2 : 1;
    at += length == 0 ? 1 : length;
  }
  return units;
}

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
