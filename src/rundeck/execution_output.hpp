// execution_output.hpp -- Rundeck's answer to an execution's output, read into its last lines
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rundeck/log_tail.hpp"

namespace rundeck {

// What one answer of GET /api/N/execution/ID/output says.
struct OutputAnswer {
  enum class State {
    Complete,  // the lines are all there are
    Pending,   // the log is still being stored: ask again after retryBackoffMs
    Empty,     // there is no log to show
    Refused,   // an "error" member: Rundeck says why there is none
    NotJson,   // not an object of JSON
  };
  State state = State::Complete;
  std::vector<TailLine> lines;  // the last lines asked for, oldest first
  std::int64_t retryBackoffMs = 0;
  std::string why;  // Refused: Rundeck's words; NotJson: what the reader found
};

// Reads `body` with the relay's JSON reader and keeps the last `lines` lines of
// the text of its log entries; other entries (a step's or node's start and end)
// have no text. A log entry's text may hold several lines.
OutputAnswer ReadOutputAnswer(std::string_view body, std::size_t lines);

}  // namespace rundeck
