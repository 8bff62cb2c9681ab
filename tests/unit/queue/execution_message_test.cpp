// execution_message_test.cpp -- which request an item makes, its reply's text, and the streak line
#include "queue/execution_message.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "handlers/message_body.hpp"
#include "handlers/visible_length.hpp"
#include "rundeck/log_tail_block.hpp"
#include "summary.hpp"

namespace {

// The default id of 4 matters to the KindOf cases, where a sendAnew of 4 names this very item and
// 5 names another.
queue::StoredItem itemWith(std::optional<queue::ItemRun> run, std::int64_t id = 4) {
  queue::StoredItem item{id, "success", "text", 0, 0, 0, ""};
  item.run = std::move(run);
  return item;
}

// A messageId of 0 means that the execution has no message yet, so the item is sent. With a
// messageId alone the item edits that message; once replyTo is set too, the edit is done and the
// reply is due. The reply text is filled in beforehand, since ReplyText only adds the link to it.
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
    // The id of the item whose message to edit is gone, or 0 for none. It turns an edit into a
    // send only when it equals the item's own id, and it does not touch a reply.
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
  // A supergroup or channel id loses its -100 prefix, so -1002222222222 links to
  // t.me/c/2222222222/7001, and an @name links to t.me/name/7001. For every other form here the
  // reply must come back as the bare status line, with no half-made link.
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

TEST(ExecutionMessage, TheReplyFitsOneMessageWhateverItsStatus) {
  // The reply is composed before its link is added, so the link's share is taken off the message
  // limit first. Both are counted in UTF-16 units, not bytes.
  const std::size_t room = handlers::kMaxMessageUnits - queue::kReplyLinkUnits;
  // The units of the line around an empty status. A status of room - lineUnits characters
  // therefore fills the room exactly, and one more must force a cut.
  const std::size_t lineUnits = utf8::Utf16Units("\U0001F4E6 *Status:* failure ()");
  const std::string emoji = "\xF0\x9F\x9A\xA8";  // two units
  const std::string longestName = "@" + std::string(32, 'n');
  const struct {
    const char* name;
    std::string trigger, status;
    bool escape;
    std::string chat;
    // Whether the status line had to be shortened, and whether the finished text still has its
    // link. The two are independent: the stray bytes are cut but go to a private chat, which has
    // no links.
    bool cut, linked;
  } cases[] = {
      {"fits exactly", "failure", std::string(room - lineUnits, 's'), false, "-1002222222222",
       false, true},
      {"one unit over", "failure", std::string(room - lineUnits + 1, 's'), false, "-1002222222222",
       true, true},
      {"ten thousand characters", "failure", std::string(10000, 's'), false, longestName, true,
       true},
      {"pairs of units", "failure",
       [&] {
         // 3000 emoji of two units each make 6000 units, so the cut falls among surrogate pairs.
         std::string s;
         for (int i = 0; i < 3000; ++i) s += emoji;
         return s;
       }(),
       false, "-1002222222222", true, true},
      {"escaping doubles what is kept", "failure", std::string(5000, '_'), true, longestName, true,
       true},
      {"a long trigger too", std::string(5000, 't'), std::string(5000, 's'), false, longestName,
       true, true},
      {"stray bytes count as one each", "failure", std::string(5000, '\xFF'), false, "123", true,
       false},
      {"no room for the link of a chat id no one has", "failure", std::string(10000, 's'), false,
       "@" + std::string(5000, 'n'), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Notification s;
    s.trigger = c.trigger;
    s.status = c.status;
    const SummaryStyle style{c.escape, {}};
    // The largest 64-bit value has 19 digits, which tries the link with the longest message id
    // there can be.
    queue::ItemRun r = run(7001, std::numeric_limits<std::int64_t>::max());
    r.reply = ComposeReplyWithin(s, style, room);
    // A reply that fits must equal the full status line exactly; one that was cut must differ from
    // it.
    EXPECT_EQ(*r.reply == ComposeStatusLine(s, style), !c.cut);
    if (c.cut) {
      // Up to three units may stay unused, because a surrogate pair or an escaped character can't
      // be kept by half.
      EXPECT_GE(utf8::Utf16Units(*r.reply), room - 3);               // as much kept as fits
      EXPECT_NE(r.reply->find("\xE2\x80\xA6)"), std::string::npos);  // the status ends in "…"
    }
    const std::string text = queue::ReplyText(r, c.chat);
    // The limit holds with the link included. For the 5000-character chat name that is only
    // possible by leaving the link out.
    EXPECT_LE(utf8::Utf16Units(text), handlers::kMaxMessageUnits);
    EXPECT_EQ(text.find("[Updated summary]") != std::string::npos, c.linked);
  }
}

// The reply says why the job failed: the log's last lines under its status
// line, the oldest dropped first so that the reply and its link still fit.
TEST(ExecutionMessage, TheReplyCarriesTheLogsLastLinesAndStillFits) {
  using handlers::ParseMode;
  constexpr std::size_t room = handlers::kMaxMessageUnits - queue::kReplyLinkUnits;
  rundeck::LogTail few;
  // The characters <, & and the backtick are markup in HTML or Markdown, so this line also tries
  // the escaping in each mode.
  few.lines = {{"web-01", "starting"}, {"web-02", "disk <full> & `done`"}};
  rundeck::LogTail many;
  // Each line repeats its own letter, 'a' for the oldest to 't' for the newest, so a search for
  // 300 of one letter tells whether that line was kept. Together they have 6000 characters, more
  // than one message holds.
  for (int i = 0; i < 20; ++i) many.lines.push_back({"web-01", std::string(300, 'a' + i)});
  enum class Shown { None, Whole, Dropped, Why };
  const struct {
    const char* name;
    std::optional<rundeck::LogTail> tail;
    Shown shown;
  } cases[] = {
      {"no lines asked for", std::nullopt, Shown::None},
      {"lines that fit", few, Shown::Whole},
      {"6,000 characters of lines", many, Shown::Dropped},
      {"no log to show", rundeck::LogTail::Unavailable("Rundeck answered 403"), Shown::Why},
  };
  for (ParseMode mode : {ParseMode::Markdown, ParseMode::HTML, ParseMode::MarkdownV2}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(handlers::NameOf(mode)));
      Notification s;
      s.trigger = "failure";
      s.status = "failed";
      s.logTail = c.tail;
      SummaryStyle style;
      style.Mode = mode;
      // Composed in the same mode as the reply, since the markup of the line may differ between
      // modes.
      const std::string status = ComposeStatusLine(s, style);
      queue::ItemRun r = run(7001, std::numeric_limits<std::int64_t>::max());
      r.reply = ComposeReplyWithin(s, style, room);
      EXPECT_EQ(r.reply->substr(0, status.size()), status);  // the lines never cut the status
      if (c.shown == Shown::None) {
        EXPECT_EQ(*r.reply, status);
      } else if (c.shown == Shown::Whole) {
        // LogTailBlock ends with a newline that the reply leaves off, so one is added before
        // comparing.
        EXPECT_EQ(*r.reply + "\n", status + "\n" + rundeck::LogTailBlock(*c.tail, mode));
      } else if (c.shown == Shown::Dropped) {
        // The heading still gives the full count of 20 when fewer lines are shown.
        EXPECT_NE(r.reply->find(" of 20 lines:\n"), std::string::npos);
        EXPECT_EQ(r.reply->find(std::string(300, 'a')), std::string::npos);  // the oldest went
        // The newest line, the one of 't', must survive the cut.
        EXPECT_NE(r.reply->find(std::string(300, 'a' + 19)), std::string::npos);
      } else {
        EXPECT_EQ(*r.reply, status + "\n\U0001F4DC Log not available: Rundeck answered 403");
      }
      const std::string text = queue::ReplyText(r, "-1002222222222", mode);
      EXPECT_LE(handlers::MessageUnits(text, mode), handlers::kMaxMessageUnits);
      // Only the label is looked for, because an HTML link has no square brackets around it.
      EXPECT_NE(text.find("Updated summary"), std::string::npos);
    }
  }
}

// The streak rule: what each trigger makes of the run so far, and the line it shows.
TEST(ExecutionMessage, TheStreakLineSpeaksOfRepeatsAndRecoveries) {
  // The count before is of failures in a row up to this trigger. A failure after 1 makes it 2 and
  // says "2 times"; the first failure says nothing. A success sets it to 0 and speaks only if
  // there was something to recover from. Other triggers give no value rather than 0, so a start
  // between two failures does not break the streak.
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
