// nearest_key.hpp -- NearestKey: which known key a misspelt one most likely meant
#pragma once

#include <optional>
#include <string_view>

#include "json/config_decoder.hpp"

namespace ctl {

// The key of `known` closest to `given` in letters (case folded, a swap of two
// neighbours counted as one edit), when it is close enough to be a slip.
std::optional<std::string_view> NearestKey(std::string_view given,
                                           const config_decoder::Table& known);

// The finding for an unknown key: `telegram.enable: unknown key; did you mean "enabled"?`.
std::string UnknownKeyFinding(const config_decoder::UnknownKey& unknown);

}  // namespace ctl
