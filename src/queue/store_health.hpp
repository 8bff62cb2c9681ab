// store_health.hpp -- how the store's writes fare, readable at once from any thread
#pragma once

#include <chrono>
#include <string>

namespace queue {

// A transaction that has run this long is stuck: the longest that a database
// call is given, a thousand times what one takes on a disk that works.
inline constexpr std::chrono::seconds kStuckAfter{3};

// How the store fares, as any thread may read it without waiting for the
// store's own: the outcome of the last write, and how long the transaction
// under way (if any) has run.
struct StoreHealth {
  bool writeFailing = false;
  std::string failure;                   // why the last write failed, while it is failing
  std::chrono::milliseconds busyFor{0};  // zero while no transaction runs
  bool Stuck() const { return busyFor >= kStuckAfter; }
};

}  // namespace queue
