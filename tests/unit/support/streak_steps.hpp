// streak_steps.hpp -- one job's outcomes, some of them dropped by a route, as every store counts
// them
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "queue/store.hpp"

namespace streak_steps {

// An outcome that a route drops goes to no chat, yet its job's run of
// failures counts it as one that was sent.
inline void ExpectDroppedOutcomesCount(queue::Store& store, const std::string& chat,
                                       const std::string& job) {
  const struct {
    const char* trigger;
    bool dropped;
    std::int64_t before;  // what the summary is composed with; -1 when nothing is
  } steps[] = {
      {"failure", false, 0}, {"success", true, -1}, {"failure", false, 0}, {"failure", true, -1},
      {"failure", false, 2}, {"start", true, -1},   {"success", false, 3}, {"failure", false, 0},
  };
  std::int64_t at = 1700000000;
  int execution = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.trigger) + (step.dropped ? ", dropped" : "") + " #" +
                 std::to_string(execution));
    std::vector<queue::NewItem> items;
    const std::string key = job + "-" + std::to_string(++execution);
    if (!step.dropped) {
      queue::NewItem item{chat, step.trigger, "", at};
      item.executionKey = key;
      items.push_back(std::move(item));
    }
    std::int64_t seen = -1;
    boost::asio::io_context io;
    queue::AddAllResult added;
    boost::asio::co_spawn(
        io,
        store.AddAll(std::move(items), queue::StreakUpdate{job, step.trigger, at++, key},
                     [&seen](std::size_t, std::int64_t before) {
                       seen = before;
                       return std::string();
                     }),
        [&added](std::exception_ptr, queue::AddAllResult r) { added = std::move(r); });
    io.run();
    ASSERT_FALSE(added.error) << added.error->message;
    EXPECT_EQ(seen, step.before);
  }
}

}  // namespace streak_steps
