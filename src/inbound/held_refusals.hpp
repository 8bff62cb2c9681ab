// held_refusals.hpp -- the refusal logs of the relay, whose held-back refusals are written once due

#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inbound/refusal_log.hpp"

namespace inbound {

// Refusals that a log held back are written once they fall due (see RefusalLog),
// even when no refusal of their kind follows: hours may pass before one does. The
// logs are shared by every event loop, so one thread of its own writes them
// rather than a timer on any one loop. It starts with the first refusal held back.
class RefusalLogs {
 public:
  RefusalLogs() = default;
  ~RefusalLogs();
  RefusalLogs(const RefusalLogs&) = delete;
  RefusalLogs& operator=(const RefusalLogs&) = delete;

  // A log whose held-back refusals this writes; see RefusalLog for `what`.
  std::shared_ptr<RefusalLog> Add(std::string what);

  // Writes every refusal held back, due or not: the relay is stopping.
  void WriteAllHeldBack();

 private:
  void heldUntil(RefusalLog::Clock::time_point at);
  void run(const std::stop_token& stopping);

  std::mutex lock_;
  std::condition_variable_any wake_;
  std::vector<std::shared_ptr<RefusalLog>> logs_;
  std::optional<RefusalLog::Clock::time_point> due_;  // the earliest held back
  std::jthread thread_;
};

}  // namespace inbound
