// execution_message_test.cpp -- which request an item makes, its reply's text, and the streak line
#include "queue/execution_message.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "summary.hpp"

namespace {

queue::StoredItem itemWith(std::optional<queue::ItemRun> run, std::int64_t id = 4) {
  queue::StoredItem item{id, "success", "text", 0, 0, 0, ""};
  item.run = std::move(run);
  return item;
}

queue::ItemRun run(std::int64_t messageId, std::int64_t replyTo = 0) {
  queue::ItemRun r;
  r.executionId = 41;
  r.messageId = messageId;
  r.replyTo = replyTo;
  r.reply = "\U0001F4E6 *Status:* failure (failed)";
  return r;
}

TEST(ExecutionMessage, AnItemSendsEditsOrReplies) {
  using queue::MessageKind;
  const struct {
    const char* name;
    queue::StoredItem item;
    std::int64_t sendAnew;
    MessageKind kind;
  } cases[] = {
      {"no execution: a send", itemWith(std::nullopt), 0, MessageKind::Send},
      {"the first of its execution: a send", itemWith(run(0)), 0, MessageKind::Send},
      {"a message to edit", itemWith(run(7001)), 0, MessageKind::Edit},
      {"that message is gone", itemWith(run(7001)), 4, MessageKind::Send},
      {"another item's message is gone", itemWith(run(7001)), 5, MessageKind::Edit},
      {"edited: its reply is next", itemWith(run(7001, 7001)), 0, MessageKind::Reply},
      {"the reply even while a send anew is set", itemWith(run(7001, 7001)), 4, MessageKind::Reply},
  };
  for (const auto& c : cases) EXPECT_EQ(queue::KindOf(c.item, c.sendAnew), c.kind) << c.name;
}

TEST(ExecutionMessage, TheReplyLinksToTheEditedMessageWhereTheChatHasLinks) {
  const std::string status = "\U0001F4E6 *Status:* failure (failed)";
  const struct {
    const char* chat;
    std::string text;
  } cases[] = {
      {"-1002222222222", status + "\n\U0001F517 [Updated summary](https://t.me/c/2222222222/7001)"},
      {"-100", status},       // nothing after the prefix
      {"-1001x", status},     // not a number
      {"-4711", status},      // a basic group: no links
      {"123456789", status},  // a private chat
      {"@channel_name", status + "\n\U0001F517 [Updated summary](https://t.me/channel_name/7001)"},
      {"@", status},
      {"@bad)name", status},  // would end the link early
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queue::ReplyText(run(7001, 7001), c.chat), c.text) << c.chat;
  }
}

// The streak rule: what each trigger makes of the run so far, and the line it shows.
TEST(ExecutionMessage, TheStreakLineSpeaksOfRepeatsAndRecoveries) {
  const struct {
    const char* trigger;
    std::int64_t before;
    std::string line;
    std::optional<std::int64_t> after;  // none: the run stays as it was
  } cases[] = {
      {"failure", 0, "", 1},
      {"failure", 1, "\u274C Failed 2 times in a row", 2},
      {"failure", 2, "\u274C Failed 3 times in a row", 3},
      {"success", 0, "", 0},
      {"success", 1, "\u2705 Recovered after 1 failure", 0},
      {"success", 3, "\u2705 Recovered after 3 failures", 0},
      {"start", 3, "", std::nullopt},
      {"avgduration", 2, "", std::nullopt},
      {"retryablefailure", 3, "", std::nullopt},
      {"Failure", 3, "", std::nullopt},  // letter case counts, as for every trigger
      {"", 1, "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreakLine(c.trigger, c.before), c.line) << c.trigger << " after " << c.before;
    EXPECT_EQ(FailuresAfter(c.trigger, c.before), c.after) << c.trigger << " after " << c.before;
  }
}

}  // namespace
