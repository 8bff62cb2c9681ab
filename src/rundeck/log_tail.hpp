// log_tail.hpp -- LogTail: the last lines of an execution's log, or why there are none
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rundeck {

// One line of an execution's output, and the node that wrote it.
struct TailLine {
  std::string node;
  std::string text;

  bool operator==(const TailLine&) const = default;
};

// What a summary shows of its execution's log.
struct LogTail {
  std::vector<TailLine> lines;  // oldest first
  // Lines left out from the top so that the message fits; the block says so.
  std::size_t dropped = 0;
  // Why there is no log to show ("Rundeck answered 403"); empty when there is one.
  std::string unavailable;

  static LogTail Unavailable(std::string why) {
    LogTail t;
    t.unavailable = std::move(why);
    return t;
  }
};

}  // namespace rundeck
