// bot_api_commands.hpp -- the commands that ask the Bot API: check --online and test
#pragma once

#include <optional>
#include <string>

#include "config.hpp"

namespace ctl {

// getMe, then getChat for every chat the settings name; a topic's chat must be a forum.
int RunOnlineCheck(const Config& config);

// A test message to every target, or to those of the route named `route`.
int RunTestMessages(const Config& config, const std::optional<std::string>& route);

}  // namespace ctl
