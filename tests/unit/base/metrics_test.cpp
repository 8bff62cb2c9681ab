// metrics_test.cpp -- the series /metrics writes for the queue's chats, the Bot API's answers and
// /notify's time
#include "base/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

metrics::QueueFigures withChats(std::vector<metrics::ChatFigures> chats) {
  metrics::QueueFigures q;
  q.called = "queue file";
  q.chats = std::move(chats);
  return q;
}

// The added line feed pins the end of the line, so that a value of 4 is not found where the text
// has 42. The start is not pinned: anything before `line` goes unnoticed.
bool holds(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(Metrics, EachChatOfTheQueueIsOneLabelValueAsTheTextFormatWantsIt) {
  struct Case {
    std::string chat;
    std::string label;
  };
  // Backslash, double quote and line feed must come out escaped: a"b as a\"b, and a line feed as a
  // backslash and an n, which keeps the sample on one line.
  const Case cases[] = {
      {"-100123", "-100123"},
      {"@channel", "@channel"},
      {"-1001234567890", "-1001234567890"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat);
    // Pending 3, given up 1, oldest 42 seconds: three different numbers, so that figures swapped
    // between the series would show.
    const std::string out = metrics::Exposition(withChats({{c.chat, 3, 1, 42}}));
    EXPECT_TRUE(
        holds(out, "notify_relay_queue_chat_items{chat=\"" + c.label + "\",state=\"pending\"} 3"))
        << out;
    EXPECT_TRUE(
        holds(out, "notify_relay_queue_chat_items{chat=\"" + c.label + "\",state=\"given_up\"} 1"));
    EXPECT_TRUE(holds(out, "notify_relay_queue_chat_oldest_seconds{chat=\"" + c.label + "\"} 42"));
  }
}

TEST(Metrics, AChatWithOnlyGivenUpItemsHasNoOldestAgeButZero) {
  const std::string out = metrics::Exposition(withChats({{"-1", 0, 2, std::nullopt}}));
  EXPECT_TRUE(holds(out, "notify_relay_queue_chat_items{chat=\"-1\",state=\"pending\"} 0"));
  EXPECT_TRUE(holds(out, "notify_relay_queue_chat_oldest_seconds{chat=\"-1\"} 0"));
}

TEST(Metrics, ChatSeriesOnlyWhileTheQueueIsReadAndOnlyForChatsWithItems) {
  EXPECT_EQ(metrics::Exposition(std::nullopt).find("notify_relay_queue_chat"), std::string::npos);
  // The one pending item would give series; only the cleared itemsKnown keeps them out.
  metrics::QueueFigures unread = withChats({{"-1", 1, 0, 5}});
  unread.itemsKnown = false;
  EXPECT_EQ(metrics::Exposition(unread).find("notify_relay_queue_chat"), std::string::npos);
  const std::string empty = metrics::Exposition(withChats({}));
  EXPECT_TRUE(holds(empty, "# TYPE notify_relay_queue_chat_items gauge"));
  // The brace tells a sample from the TYPE line, which names the same series and is there even
  // without chats.
  EXPECT_EQ(empty.find("notify_relay_queue_chat_items{"), std::string::npos);
  EXPECT_EQ(empty.find("notify_relay_queue_chat_oldest_seconds{"), std::string::npos);
}

TEST(Metrics, BotApiAnswersAreCountedByStatusAndNoneForNoAnswer) {
  // The counts outlive a call and are not reset here: the check for no samples yet holds only if
  // nothing in this process has counted an answer before, and the totals below rest on that.
  const std::string before = metrics::Exposition(std::nullopt);
  EXPECT_TRUE(holds(before, "# TYPE notify_relay_bot_api_responses_total counter"));
  EXPECT_EQ(before.find("notify_relay_bot_api_responses_total{"), std::string::npos);
  for (long status : {200L, 200L, 429L, 400L, 999L}) metrics::CountBotApiAnswer(status);
  metrics::CountBotApiAnswer(std::nullopt);
  metrics::CountBotApiAnswer(0);  // a status curl could not read is no answer either
  const std::string out = metrics::Exposition(std::nullopt);
  EXPECT_TRUE(holds(out, "notify_relay_bot_api_responses_total{code=\"200\"} 2")) << out;
  EXPECT_TRUE(holds(out, "notify_relay_bot_api_responses_total{code=\"400\"} 1"));
  EXPECT_TRUE(holds(out, "notify_relay_bot_api_responses_total{code=\"429\"} 1"));
  EXPECT_TRUE(holds(out, "notify_relay_bot_api_responses_total{code=\"999\"} 1"));
  EXPECT_TRUE(holds(out, "notify_relay_bot_api_responses_total{code=\"none\"} 2"));
  // 999 kept a code of its own; 1000 joins the two answers already under none, which makes three.
  metrics::CountBotApiAnswer(1000);  // past three digits: no status a server can send
  EXPECT_TRUE(holds(metrics::Exposition(std::nullopt),
                    "notify_relay_bot_api_responses_total{code=\"none\"} 3"));
}

TEST(Metrics, RequestTimesFallInTheirBucketsAtTheBoundaries) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Buckets are cumulative: 5 ms counts from 0.005 on and 5.001 ms from 0.01 on, so 0.01 and 30
  // both read 2; the 31 s is only in +Inf, which equals the count of 3.
  metrics::ObserveRequest(milliseconds(5));           // on the first bound: in it
  metrics::ObserveRequest(microseconds(5001));        // just past it
  metrics::ObserveRequest(std::chrono::seconds(31));  // past the last bound
  const std::string out = metrics::Exposition(std::nullopt);
  EXPECT_TRUE(holds(out, "# TYPE notify_relay_request_seconds histogram"));
  EXPECT_TRUE(holds(out, "notify_relay_request_seconds_bucket{le=\"0.005\"} 1")) << out;
  EXPECT_TRUE(holds(out, "notify_relay_request_seconds_bucket{le=\"0.01\"} 2"));
  EXPECT_TRUE(holds(out, "notify_relay_request_seconds_bucket{le=\"30\"} 2"));
  EXPECT_TRUE(holds(out, "notify_relay_request_seconds_bucket{le=\"+Inf\"} 3"));
  // The exact sum is 0.005 + 0.005001 + 31 = 31.010001 seconds; the text has it rounded, and
  // further digits would fail the match, as holds wants the line to end here.
  EXPECT_TRUE(holds(out, "notify_relay_request_seconds_sum 31.01"));
  EXPECT_TRUE(holds(out, "notify_relay_request_seconds_count 3"));
  // The Bot API's own histogram is apart.
  EXPECT_TRUE(holds(out, "notify_relay_delivery_seconds_count 0"));
}

}  // namespace
