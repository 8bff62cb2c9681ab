// duration.hpp -- ParseDuration: the "7d" form of a command's age limit
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ctl {

// Seconds in `text`: one or more whole numbers each followed by its unit (s, m,
// h, d or w), such as "7d", "90m" or "1d12h"; none for anything else, or for a
// sum beyond what std::int64_t holds.
std::optional<std::int64_t> ParseDuration(std::string_view text);

}  // namespace ctl
