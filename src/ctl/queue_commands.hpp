// queue_commands.hpp -- RunQueueCommand: stats, list, show, retry and purge of the queue's items
#pragma once

#include "config.hpp"
#include "ctl/arguments.hpp"

namespace ctl {

// Runs one of the queue verbs of `c` on the queue of `config`; prints what it
// found or changed and returns the exit status.
int RunQueueCommand(const Command& c, const Config& config);

}  // namespace ctl
