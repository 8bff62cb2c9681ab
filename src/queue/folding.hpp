#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "handlers/message_body.hpp"

namespace queue {

// Folded summaries are set apart by one empty line.
inline constexpr std::string_view kFoldSeparator = "\n\n";

using utf8::Utf16Units;

// How many of `texts`, oldest first, fit into one message when joined; at
// least one, since a text too long to fit goes alone.
std::size_t HowManyFit(const std::vector<std::string_view>& texts,
                       std::size_t limit = handlers::kMaxMessageUnits);

}  // namespace queue
