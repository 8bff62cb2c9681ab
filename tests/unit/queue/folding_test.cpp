/*
 * Checks how the oldest notifications of a queue are joined into one message. HowManyFit applies
 * the length limit, measured in UTF-16 units, and FoldOldest builds the message with its ids,
 * text, topic, silence, routes and buttons. A fold is an unbroken run from the head of the window:
 * the first item that can't join ends it, even if a later one could, so items keep their order.
 * Length, topic, buttons, an edit or reply, and a repeated execution can each end it.
 */
#include "queue/folding.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Folding, Utf16UnitsCountAsTelegramDoes) {
  // The literal is split before "b" because a hex escape takes every hex digit that follows, and b
  // is one.
  const struct {
    std::string text;
    size_t units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u00e9\u20ac", 2},  // two and three bytes: one unit each
      {"\U0001F4E2", 2},    // beyond U+FFFF: a surrogate pair
      {"a\xff\xfe"
       "b",
       4},                  // each stray byte goes out as one U+FFFD
      {"\xf0\x9f\x93", 3},  // a cut-short sequence: three stray bytes
  };
  for (const auto& c : cases) EXPECT_EQ(queue::Utf16Units(c.text), c.units) << c.text;
}

TEST(Folding, AsManyOfTheOldestAsFitJoinedByAnEmptyLine) {
  // Named, since the cases only view them.
  const std::string a(2000, 'a'), b(2094, 'b'), b1(2095, 'b'), c(1, 'c'), d92(92, 'd'),
      d93(93, 'd'), x(5000, 'x'), y(3000, 'y');
  const std::string emoji2k = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\U0001F4E2";  // 2000 units in 4000 bytes
    return s;
  }();
  // The empty line between texts costs two units: 2000 + 2 + 2094 is exactly 4096, and 2095 is one
  // too many. With the emoji, 2000 + 2 + 2000 + 2 + 92 is 4096 again. The first text counts even
  // at 5000 units, or it would block the queue for good. In the last case c would fit after a, but
  // y stands between them.
  const struct {
    const char* name;
    std::vector<std::string_view> texts;
    size_t fit;
  } cases[] = {
      {"none", {}, 0},
      {"exactly 4096 with the separator", {a, b, c}, 2},
      {"one unit over", {a, b1}, 1},
      {"counted in units, not bytes", {emoji2k, emoji2k, d92}, 3},
      {"one more is one too many", {emoji2k, emoji2k, d93}, 2},
      {"too long alone still goes", {x, c}, 1},
      {"small ones all fit", {c, c, c, c}, 4},
      {"stops at the first that does not fit", {a, y, c}, 1},
  };
  for (const auto& k : cases) EXPECT_EQ(queue::HowManyFit(k.texts), k.fit) << k.name;
}

TEST(Folding, TheOldestThatFitMakeOneMessageThatSoundsWhenAnyWould) {
  handlers::TelegramConfig telegram;
  telegram.SilentTriggers = {"start"};
  // The third text fills a message by itself, so it can't join the first two.
  const std::deque<queue::StoredItem> window = {
      {1, "start", "a", 0, 0, 0, ""},
      {2, "success", "b", 0, 0, 0, ""},
      {3, "start", std::string(4096, 'c'), 0, 0, 0, ""},
  };
  const queue::FoldedMessage folded = queue::FoldOldest(window, false, telegram);
  EXPECT_EQ(folded.ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(folded.text, "a\n\nb");
  // Item 1 is silent by its trigger but item 2 is not, and one sounding item makes the whole
  // message sound.
  EXPECT_FALSE(folded.silent);

  // With true as the second argument only the head is taken, so its silence alone decides.
  const queue::FoldedMessage alone = queue::FoldOldest(window, true, telegram);
  EXPECT_EQ(alone.ids, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(alone.text, "a");
  EXPECT_TRUE(alone.silent);
}

TEST(Folding, AFoldStaysInOneTopicAndTakesEachItemsOwnSilence) {
  handlers::TelegramConfig telegram;
  telegram.MessageThreadID = 3;
  telegram.SilentTriggers = {"start"};
  // The trigger is failure, which is not in SilentTriggers, so any silence of a routed item comes
  // from its target.
  const auto routed = [](std::int64_t id, std::int64_t thread, bool silent) {
    queue::StoredItem item{id, "failure", std::to_string(id), 0, 0, 0, ""};
    item.target = queue::ItemTarget{thread, silent, "db"};
    return item;
  };
  // Without a target the item goes to the configured topic, 3, and its entry in routes is an empty
  // string.
  const queue::StoredItem plainStart{1, "start", "d1", 0, 0, 0, ""};
  const struct {
    const char* name;
    std::deque<queue::StoredItem> window;
    std::vector<std::int64_t> ids;
    std::int64_t thread;
    bool silent;
    std::vector<std::string> routes;
  } cases[] = {
      {"the default topic ends where a routed topic starts",
       {plainStart, routed(2, 7, true)},
       {1},
       3,
       true,
       {""}},
      {"a routed item in the default topic folds",
       {plainStart, routed(2, 3, true)},
       {1, 2},
       3,
       true,
       {"", "db"}},
      {"silence is the target's own",
       {routed(1, 7, false), routed(2, 7, true)},
       {1, 2},
       7,
       false,
       {"db", "db"}},
      {"a later item of the head's topic waits its turn",
       {routed(1, 7, true), plainStart, routed(3, 7, true)},
       {1},
       7,
       true,
       {"db"}},
  };
  for (const auto& c : cases) {
    const queue::FoldedMessage m = queue::FoldOldest(c.window, false, telegram);
    EXPECT_EQ(m.ids, c.ids) << c.name;
    EXPECT_EQ(m.threadID, c.thread) << c.name;
    EXPECT_EQ(m.silent, c.silent) << c.name;
    EXPECT_EQ(m.routes, c.routes) << c.name;
  }
}

TEST(Folding, AnEditAReplyAndALaterNotificationOfTheSameRunEachEndTheFold) {
  const handlers::TelegramConfig telegram;
  // An execution of 0 leaves the item without a run. A run with messageId 0 is still a plain send
  // and may fold; a messageId makes it an edit, and replyTo as well makes it a reply.
  const auto of = [](std::int64_t id, std::int64_t execution, std::int64_t messageId = 0,
                     std::int64_t replyTo = 0) {
    queue::StoredItem item{id, "start", "t", 0, 0, 0, ""};
    if (execution != 0) item.run = queue::ItemRun{execution, 0, std::nullopt, messageId, replyTo};
    return item;
  };
  // In the second case items 1 and 3 share execution 41. Item 3 can't join, as the message it is
  // to edit exists only once item 1 has been sent.
  const struct {
    const char* name;
    std::deque<queue::StoredItem> window;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"runs of different executions fold", {of(1, 41), of(2, 42), of(3, 0)}, {1, 2, 3}},
      {"the outcome waits for the message its start becomes",
       {of(1, 41), of(2, 42), of(3, 41)},
       {1, 2}},
      {"an edit goes alone", {of(1, 0), of(2, 41, 7001)}, {1}},
      {"a reply goes alone", {of(1, 0), of(2, 41, 7001, 7001)}, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queue::FoldOldest(c.window, false, telegram).ids, c.ids) << c.name;
  }
}

}  // namespace

TEST(Folding, OnlySummariesWithTheSameButtonsShareAMessageAndItCarriesThem) {
  const handlers::TelegramConfig telegram;
  const std::string a = R"({"inline_keyboard":[[{"text":"A","url":"https://a.example"}]]})";
  const std::string b = R"({"inline_keyboard":[[{"text":"B","url":"https://b.example"}]]})";
  // Markups are compared with the head's, and having none counts as a value of its own. So {a, b,
  // b} folds one item although the last two agree, and {"", a} folds one as well.
  const struct {
    std::vector<std::string> markups;  // of the window's items, oldest first
    std::size_t folded;
  } cases[] = {
      {{a, a, b}, 2}, {{a, b, b}, 1}, {{"", "", a}, 2}, {{"", a}, 1}, {{b, b, b}, 3},
  };
  for (const auto& c : cases) {
    std::deque<queue::StoredItem> window;
    for (std::size_t i = 0; i < c.markups.size(); ++i) {
      // The items differ only in id and markup, so nothing but the buttons can end the fold.
      queue::StoredItem item{static_cast<std::int64_t>(i + 1), "failure", "t", 0, 0, 0, ""};
      item.replyMarkup = c.markups[i];
      window.push_back(item);
    }
    const queue::FoldedMessage m = queue::FoldOldest(window, false, telegram);
    EXPECT_EQ(m.ids.size(), c.folded) << c.markups.size();
    EXPECT_EQ(m.replyMarkup, c.markups.front());
  }
}
