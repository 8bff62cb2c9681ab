#include "handlers/pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// With the relay's margins, each limit's sends stay a window and a margin apart,
// so that however their flights differ, up to the margin, Telegram never counts
// one more than the limit in any window of its own.
TEST(Pacer, TheMarginsKeepEveryLimitAtTheReceiverWhateverTheFlight) {
  const handlers::PacingMargins m = handlers::kFlightMargins;
  const struct {
    const char* name;
    std::vector<std::string> chats;  // sent to in turn
    std::size_t limit;
    Clock::duration window, margin;
    std::vector<std::pair<std::size_t, Clock::duration>> sentAt;  // some sends' times
  } cases[] = {
      {"a group", {"-1001"}, 20, 60s, m.group, {{0, 0s}, {19, 0s}, {20, 60500ms}, {40, 121s}}},
      {"a private chat", {"42"}, 1, 1s, m.privateChat, {{0, 0s}, {1, 1100ms}, {2, 2200ms}}},
      {"the whole bot, over many chats",
       [] {
         std::vector<std::string> chats;
         for (int i = 0; i < 70; ++i) chats.push_back(std::to_string(i));
         return chats;
       }(),
       30,
       1s,
       m.bot,
       {{29, 0s}, {30, 1100ms}, {60, 2200ms}}},
  };
  for (const auto& c : cases) {
    handlers::Pacer p{m};
    const Clock::time_point t0 = Clock::time_point{} + 1h;
    std::vector<Clock::duration> times;
    Clock::time_point now = t0;
    for (std::size_t i = 0; i < 3 * c.limit + 1; ++i) {
      const std::string& chat = c.chats[i % c.chats.size()];
      now = p.EarliestFor(chat, now);
      p.Sent(chat, now);
      times.push_back(now - t0);
    }
    for (const auto& [index, at] : c.sentAt)
      EXPECT_EQ(times.at(index), at) << c.name << " " << index;
    // The worst flights: the first of each run as slow as the margin, the rest instant.
    std::vector<Clock::duration> arrivals;
    for (std::size_t i = 0; i < times.size(); ++i) {
      arrivals.push_back(times[i] + (i % c.limit == 0 ? c.margin - 1ms : 0ms));
    }
    std::sort(arrivals.begin(), arrivals.end());
    for (std::size_t i = c.limit; i < arrivals.size(); ++i) {
      EXPECT_GE(arrivals[i] - arrivals[i - c.limit], c.window) << c.name << " " << i;
      EXPECT_GE(times[i] - times[i - c.limit], c.window + c.margin) << c.name << " " << i;
    }
  }
}

}  // namespace
