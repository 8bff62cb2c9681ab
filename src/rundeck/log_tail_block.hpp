// log_tail_block.hpp -- the log's last lines as a summary shows them, in each parse mode
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "handlers/parse_mode.hpp"
#include "rundeck/log_tail.hpp"

namespace rundeck {

// The lines that are shown (those past `dropped`), each after its node and ": "
// when the shown lines come from more than one node, one line each, not escaped.
std::string ShownText(const LogTail& tail);

// Appends the block to a summary written in `mode`: "📜 Last 20 lines:" (or
// "Last 12 of 20" once lines were dropped) and the lines pre-formatted; or the
// line that says why there is no log. Ends with a line feed.
void AppendLogTailBlock(std::string& m, const LogTail& tail, handlers::ParseMode mode);

// The block as AppendLogTailBlock writes it.
std::string LogTailBlock(const LogTail& tail, handlers::ParseMode mode);

// Drops lines from the top of `tail` until `unitsWith()`, the message's length
// in UTF-16 code units with the tail as it now is, is at most `maxUnits`; the
// last line left is cut, ending in "…", if it alone is too long.
void FitLogTail(LogTail& tail, std::size_t maxUnits, const std::function<std::size_t()>& unitsWith);

}  // namespace rundeck
