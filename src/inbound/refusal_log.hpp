// refusal_log.hpp -- refusals logged at most once a second

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace inbound {

// Log entries for refused peers, at most one a second: a flood of refusals
// must not flood the log. Each entry counts the refusals it stands for, those
// since the last entry included.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Told, outside the log's lock, when a refusal is held back: the time at
  // which the entry for it falls due, unless another refusal writes it first.
  using HeldUntil = std::function<void(Clock::time_point)>;

  // `what` completes "Refused N requests ...", e.g. "without the right credentials".
  explicit RefusalLog(std::string what, HeldUntil held = {})
      : what_(std::move(what)), held_(std::move(held)) {}

  void Refused(std::string_view peer, Clock::time_point now = Clock::now());

  // Writes the entry for the refusals held back once a second has passed since
  // the last entry. Returns when those still held back are due, if any are.
  std::optional<Clock::time_point> WriteHeldBack(Clock::time_point now = Clock::now());
  // Writes the entry for the refusals held back, due or not: the relay is stopping.
  void WriteAllHeldBack(Clock::time_point now = Clock::now());

 private:
  // Takes the held-back count for an entry at `now`, leaving the log empty-handed.
  std::uint64_t takeHeldBack(Clock::time_point now);
  void write(std::uint64_t count, std::string_view peer) const;

  std::mutex lock_;
  std::string what_;
  HeldUntil held_;
  std::uint64_t unlogged_ = 0;
  std::string lastPeer_;  // of the refusals held back
  Clock::time_point lastEntry_{};
  bool anyEntry_ = false;
};

}  // namespace inbound
