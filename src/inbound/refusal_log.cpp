// refusal_log.cpp -- refusals logged at most once a second

#include "inbound/refusal_log.hpp"

#include "base/log.hpp"

namespace inbound {

void RefusalLog::Refused(std::string_view peer, Clock::time_point now) {
  std::uint64_t count = 0;
  {
    std::lock_guard guard(lock_);
    ++unlogged_;
    if (anyEntry_ && now - lastEntry_ < std::chrono::seconds(1)) return;
    count = unlogged_;
    unlogged_ = 0;
    lastEntry_ = now;
    anyEntry_ = true;
  }
  logger::Print("\U0001F512 Refused " + std::to_string(count) +
                (count == 1 ? " request " : " requests ") + what_ + ", the last from " +
                std::string(peer));
}

}  // namespace inbound
