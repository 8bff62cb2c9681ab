// log_tail_pending.hpp -- the stand-in a queued summary carries until its log's last lines are
// asked for
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/parse_mode.hpp"
#include "rundeck/log_tail.hpp"

namespace rundeck {

// The tail a queued summary is composed with: its block is one line that names
// the execution, in every parse mode alike, which the lines asked for before
// the first send replace. Intake never waits for Rundeck.
LogTail PendingLogTail(std::string_view executionId);

// The execution whose lines `text` still waits for; none once they are in.
std::optional<std::string> PendingExecution(std::string_view text);

// `text` with the stand-in replaced by `tail`'s block in `mode`; lines are
// dropped from the top of the tail until the whole is at most `maxUnits`
// UTF-16 code units. `text` without a stand-in comes back as it is.
std::string WithLogTail(std::string_view text, LogTail tail, handlers::ParseMode mode,
                        std::size_t maxUnits);

}  // namespace rundeck
