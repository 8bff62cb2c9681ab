// refusal_log.hpp -- refusals logged at most once a second

#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace inbound {

// Log entries for refused peers, at most one a second: a flood of refusals
// must not flood the log. Each entry counts the refusals it stands for, those
// since the last entry included.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` completes "Refused N requests ...", e.g. "without the right credentials".
  explicit RefusalLog(std::string what) : what_(std::move(what)) {}

  void Refused(std::string_view peer, Clock::time_point now = Clock::now());

 private:
  std::mutex lock_;
  std::string what_;
  std::uint64_t unlogged_ = 0;
  Clock::time_point lastEntry_{};
  bool anyEntry_ = false;
};

}  // namespace inbound
