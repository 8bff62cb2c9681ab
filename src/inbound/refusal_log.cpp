// refusal_log.cpp -- refusals logged at most once a second

#include "inbound/refusal_log.hpp"

#include "base/log.hpp"

namespace inbound {
namespace {

// Refusals held back in a second are written as soon as it has passed, so the
// tail of a burst is on record within a second of its last refusal.
constexpr auto kEntryEvery = std::chrono::seconds(1);

}  // namespace

void RefusalLog::Refused(std::string_view peer, Clock::time_point now) {
  std::uint64_t count = 0;
  std::optional<Clock::time_point> heldUntil;
  {
    std::lock_guard guard(lock_);
    if (!anyEntry_ || now - lastEntry_ >= kEntryEvery) {
      ++unlogged_;
      count = takeHeldBack(now);
    } else {
      // Told only for the first held back: the rest fall due at the same time.
      if (unlogged_++ == 0) heldUntil = lastEntry_ + kEntryEvery;
      lastPeer_.assign(peer);
    }
  }
  if (count > 0) return write(count, peer);
  if (held_ && heldUntil) held_(*heldUntil);
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::WriteHeldBack(Clock::time_point now) {
  std::uint64_t count = 0;
  std::string peer;
  {
    std::lock_guard guard(lock_);
    if (unlogged_ == 0) return std::nullopt;
    if (now - lastEntry_ < kEntryEvery) return lastEntry_ + kEntryEvery;
    peer = lastPeer_;
    count = takeHeldBack(now);
  }
  write(count, peer);
  return std::nullopt;
}

void RefusalLog::WriteAllHeldBack(Clock::time_point now) {
  std::uint64_t count = 0;
  std::string peer;
  {
    std::lock_guard guard(lock_);
    peer = lastPeer_;
    count = takeHeldBack(now);
  }
  if (count > 0) write(count, peer);
}

std::uint64_t RefusalLog::takeHeldBack(Clock::time_point now) {
  const std::uint64_t count = unlogged_;
  unlogged_ = 0;
  if (count > 0) {
    lastEntry_ = now;
    anyEntry_ = true;
  }
  return count;
}

void RefusalLog::write(std::uint64_t count, std::string_view peer) const {
  logger::Print("\U0001F512 Refused " + std::to_string(count) +
                (count == 1 ? " request " : " requests ") + what_ + ", the last from " +
                std::string(peer));
}

}  // namespace inbound
