// duration.cpp -- the "7d" form read into seconds, with every overflow refused
#include "ctl/duration.hpp"

#include <limits>

namespace ctl {
namespace {

// Letters are matched in lower case only, so "7D" is refused.
std::optional<std::int64_t> unitSeconds(char unit) {
  switch (unit) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    case 'd':
      return 86400;
    case 'w':
      return 7 * 86400;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t from = at;
    std::int64_t number = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      const int digit = text[at] - '0';
      // Tested before the multiplication, because signed overflow is undefined. At
      // 922337203685477580 a next digit of 7 still fits exactly, while 8 is refused.
      if (number > (kMost - digit) / 10) return std::nullopt;
      number = number * 10 + digit;
    }
    // Refuses a unit without a number ("d", "-1d") and a number without a unit ("90").
    if (at == from || at == text.size()) return std::nullopt;
    const std::optional<std::int64_t> unit = unitSeconds(text[at++]);
    if (!unit || number > kMost / *unit) return std::nullopt;
    const std::int64_t seconds = number * *unit;
    if (total > kMost - seconds) return std::nullopt;
    // Parts add up in whatever order they come, repeats included: "1d12h" gives 86400 + 43200 =
    // 129600.
    total += seconds;
  }
  return total;
}

}  // namespace ctl
