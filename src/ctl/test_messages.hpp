// test_messages.hpp -- RunTestMessages: a test message to each target the settings name
#pragma once

#include <optional>
#include <string>

#include "config.hpp"

namespace ctl {

// A test message to every target, or to those of the route named `route`.
int RunTestMessages(const Config& config, const std::optional<std::string>& route);

}  // namespace ctl
