// online_check.hpp -- RunOnlineCheck: what the Bot API says of the token and the chats
#pragma once

#include "config.hpp"

namespace ctl {

// getMe, then getChat for every chat the settings name; a topic's chat must be a forum.
int RunOnlineCheck(const Config& config);

}  // namespace ctl
