#include "handlers/pacing.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = handlers::Pacer::Clock;

// Sends to `chat` as early as the pacer allows and returns the send times, relative to t0.
std::vector<Clock::duration> sendAsSoonAsAllowed(handlers::Pacer& p, const std::string& chat,
                                                 int count, Clock::time_point t0) {
  std::vector<Clock::duration> times;
  Clock::time_point now = t0;
  for (int i = 0; i < count; ++i) {
    now = p.EarliestFor(chat, now);
    p.Sent(chat, now);
    times.push_back(now - t0);
  }
  return times;
}

TEST(Pacer, AGroupGetsTwentyInAnySixtySeconds) {
  handlers::Pacer p;
  const auto times = sendAsSoonAsAllowed(p, "-1001", 45, Clock::time_point{} + 1h);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(times[i], 0s) << i;
  for (int i = 20; i < 40; ++i) EXPECT_EQ(times[i], 60s) << i;
  EXPECT_EQ(times[40], 120s);
  // No 60 s window anywhere holds more than 20.
  for (size_t i = 20; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 20], 60s) << i;
}

TEST(Pacer, APrivateChatGetsOneASecond) {
  handlers::Pacer p;
  const auto times = sendAsSoonAsAllowed(p, "42", 3, Clock::time_point{} + 1h);
  EXPECT_EQ(times, (std::vector<Clock::duration>{0s, 1s, 2s}));
}

TEST(Pacer, TheWholeBotGetsThirtyASecondAndChatsDoNotHoldEachOtherBack) {
  handlers::Pacer p;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  for (int chat = 0; chat < 30; ++chat) {
    EXPECT_EQ(p.EarliestFor(std::to_string(chat), t0), t0) << chat;
    p.Sent(std::to_string(chat), t0);
  }
  EXPECT_EQ(p.EarliestFor("another", t0), t0 + 1s);
  EXPECT_EQ(p.EarliestFor("-another group", t0 + 1s), t0 + 1s);
  EXPECT_EQ(p.EarliestFor("0", t0 + 1s), t0 + 1s);
}

}  // namespace
