#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace queue {

// The longest text one message may carry, in UTF-16 code units, as Telegram counts.
inline constexpr std::size_t kMaxMessageUnits = 4096;

// Folded summaries are set apart by one empty line.
inline constexpr std::string_view kFoldSeparator = "\n\n";

// The length of UTF-8 `text` in UTF-16 code units: two for each character
// beyond U+FFFF, one for every other character (and for each stray byte,
// which goes out as one U+FFFD).
std::size_t Utf16Units(std::string_view text);

// How many of `texts`, oldest first, fit into one message when joined; at
// least one, since a text too long to fit goes alone.
std::size_t HowManyFit(const std::vector<std::string_view>& texts,
                       std::size_t limit = kMaxMessageUnits);

}  // namespace queue
