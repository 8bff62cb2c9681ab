// pg_store_test.cpp -- the queue's calls on a real PostgreSQL server that the e2e driver starts
//
// The calls must do on this store what they do on the file. Each test uses
// chats of its own, since the tests share one database.
#include "queue/postgresql/pg_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "handlers/pacing.hpp"
#include "queue/postgresql/pg_connection.hpp"
#include "support/pg_driver.hpp"
#include "support/pg_store_steps.hpp"
#include "support/streak_steps.hpp"

namespace {

using queue::NewItem;

using pg_store_steps::await;
using pg_store_steps::item;
using pg_store_steps::open;
using pg_store_steps::texts;

TEST(PgStore, WindowsAndOutcomesAsOnTheFile) {
  auto store = open();
  ASSERT_TRUE(store);
  NewItem routed = item("w1", "routed");
  routed.target = queue::ItemTarget{42, true, "ops"};
  NewItem edited = item("w1", "of an execution");
  edited.run = queue::ItemRun{7001, 5, std::string("reply text")};
  auto added = await(
      store->AddAll({item("w1", "plain"), routed, edited, item("w1", std::string(100, 'x'))}));
  ASSERT_FALSE(added.error) << added.error->message;
  ASSERT_EQ(added.added.size(), 4u);
  std::vector<std::int64_t> ids;
  for (const auto& a : added.added) ids.push_back(a.id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  auto all = await(store->Waiting("w1", 0, 10));
  ASSERT_FALSE(all.error) << all.error->message;
  EXPECT_EQ(texts(all), (std::vector<std::string>{"plain", "routed", "of an execution",
                                                  std::string(100, 'x')}));
  EXPECT_FALSE(all.items[0].target);
  ASSERT_TRUE(all.items[1].target);
  EXPECT_EQ(all.items[1].target->threadId, 42);
  EXPECT_TRUE(all.items[1].target->silent);
  EXPECT_EQ(all.items[1].target->route, "ops");
  ASSERT_TRUE(all.items[2].run);
  EXPECT_EQ(all.items[2].run->executionId, 7001);
  EXPECT_EQ(all.items[2].run->threadId, 5);
  EXPECT_EQ(all.items[2].run->reply, "reply text");
  EXPECT_EQ(all.items[2].run->messageId, 0);

  struct WindowCase {
    std::int64_t afterId;
    std::size_t limit, maxBytes;
    std::vector<std::string> texts;
    bool more;
  };
  const WindowCase windows[] = {
      {0, 2, SIZE_MAX, {"plain", "routed"}, false},
      {ids[0], 2, 21, {"routed", "of an execution"}, false},
      {ids[0], 10, 20, {"routed"}, true},
      {ids[2], 10, 1, {std::string(100, 'x')}, false},  // the first always comes
      {ids[3], 10, SIZE_MAX, {}, false},
  };
  for (const WindowCase& c : windows) {
    auto w = await(store->Waiting("w1", c.afterId, c.limit, c.maxBytes));
    EXPECT_EQ(texts(w), c.texts) << c.afterId << " " << c.limit << " " << c.maxBytes;
    EXPECT_EQ(w.more, c.more) << c.afterId << " " << c.limit << " " << c.maxBytes;
  }

  const auto before = await(store->Counts());
  ASSERT_FALSE(before.error);
  EXPECT_FALSE(await(store->Deferred({ids[0]}, 1700000005000, "429: slow down")).error);
  EXPECT_FALSE(await(store->Edited(ids[2], 9001)).error);
  EXPECT_FALSE(await(store->GivenUp({ids[1]}, "400: chat not found")).error);
  EXPECT_FALSE(await(store->Delivered({ids[3]}, queue::SentMessageRecord{7001, "w1", 5, 8001,
                                                                         1700000000, 86400}))
                   .error);
  auto after = await(store->Waiting("w1", 0, 10));
  EXPECT_EQ(texts(after), (std::vector<std::string>{"plain", "of an execution"}));
  EXPECT_EQ(after.items[0].attempts, 1);
  EXPECT_EQ(after.items[0].nextAttemptAt, 1700000005000);
  EXPECT_EQ(after.items[0].lastError, "429: slow down");
  EXPECT_EQ(after.items[1].run->replyTo, 9001);
  // The message that the execution's first notification became is read back with its others.
  EXPECT_EQ(after.items[1].run->messageId, 8001);
  const auto counts = await(store->Counts());
  EXPECT_EQ(counts.pending, before.pending - 2);
  EXPECT_EQ(counts.givenUp, before.givenUp + 1);
  EXPECT_FALSE(counts.writeFailing);

  // A chat that moved takes its waiting items, and every later one.
  EXPECT_FALSE(await(store->ChatMoved("w1", "w2")).error);
  EXPECT_EQ(texts(await(store->Waiting("w2", 0, 10))),
            (std::vector<std::string>{"plain", "of an execution"}));
  EXPECT_EQ(await(store->Add(item("w1", "later"))).chatId, "w2");
  auto chats = await(store->WaitingChats());
  EXPECT_NE(std::find(chats.chatIds.begin(), chats.chatIds.end(), "w2"), chats.chatIds.end());
  EXPECT_EQ(std::find(chats.chatIds.begin(), chats.chatIds.end(), "w1"), chats.chatIds.end());
}

TEST(PgStore, AnItemKeepsItsButtonsAndASchemaWithoutTheirColumnGetsIt) {
  queue::PgConnection admin(pg_driver::Env("PG_TCP_URL"));
  ASSERT_FALSE(admin.Connect());
  { open(); }
  ASSERT_FALSE(admin.Exec("ALTER TABLE notify_relay.items DROP COLUMN reply_markup").error);
  auto store = open();
  ASSERT_TRUE(store);
  const queue::PgRows version = admin.Exec("SELECT version FROM notify_relay.schema_version");
  ASSERT_FALSE(version.error);
  EXPECT_EQ(version.rows.at(0).at(0), "2");  // relays that know no buttons share it still
  const std::string markup = R"({"inline_keyboard":[[{"text":"Open","url":"https://r.example"}]]})";
  // Both ways an item is written: numbered by its claim, and numbered as it is inserted.
  NewItem claimed = item("b1", "claimed", "b-exec-1");
  claimed.replyMarkup = markup;
  NewItem plain = item("b1", "plain");
  plain.replyMarkup = markup;
  ASSERT_FALSE(await(store->AddAll({claimed})).error);
  ASSERT_FALSE(await(store->AddAll({plain, item("b1", "none")})).error);
  store.reset();
  store = open();
  const queue::ItemsResult waiting = await(store->Waiting("b1", 0, 10));
  ASSERT_FALSE(waiting.error) << waiting.error->message;
  EXPECT_EQ(texts(waiting), (std::vector<std::string>{"claimed", "plain", "none"}));
  EXPECT_EQ(waiting.items.at(0).replyMarkup, markup);
  EXPECT_EQ(waiting.items.at(1).replyMarkup, markup);
  EXPECT_EQ(waiting.items.at(2).replyMarkup, "");
}

TEST(PgStore, EachNotificationIsTakenOnceAndCountedOnce) {
  auto store = open();
  ASSERT_TRUE(store);
  struct Case {
    NewItem item;
    bool duplicate;
  };
  const Case cases[] = {
      {item("d1", "first", "e1"), false},
      {item("d1", "copy", "e1"), true},
      {item("d1", "other trigger", "e1", "failure"), false},
      {item("d2", "other chat", "e1"), false},
      {item("d1", "no execution"), false},
      {item("d1", "no execution again"), false},
  };
  for (const Case& c : cases) {
    auto r = await(store->Add(c.item));
    ASSERT_FALSE(r.error) << c.item.text << ": " << r.error->message;
    EXPECT_EQ(r.duplicate, c.duplicate) << c.item.text;
    EXPECT_EQ(r.id == 0, c.duplicate) << c.item.text;
  }
  EXPECT_EQ(
      texts(await(store->Waiting("d1", 0, 10))),
      (std::vector<std::string>{"first", "other trigger", "no execution", "no execution again"}));

  // A copy counts no failure in a row: the streak is counted after the check.
  std::vector<std::int64_t> seen;
  auto compose = [&seen](std::size_t, std::int64_t before) {
    seen.push_back(before);
    return "after " + std::to_string(before);
  };
  const queue::StreakUpdate failed{"job-streak", "failure", 1700000000};
  for (const char* key : {"s1", "s1", "s2", "s3"}) {
    auto r = await(store->AddAll({item("d3", "", std::string(key), "failure")}, failed, compose));
    ASSERT_FALSE(r.error) << r.error->message;
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(texts(await(store->Waiting("d3", 0, 10))),
            (std::vector<std::string>{"after 0", "after 1", "after 2"}));
}

// Notifications taken in together share a transaction, each insert going out
// without a wait: one that the server refuses fails alone, wherever it stands
// in the batch, and the others stand, in the order they came.
TEST(PgStore, AnInsertTheServerRefusesFailsOnlyItsOwnNotification) {
  auto store = open();
  ASSERT_TRUE(store);
  queue::PgConnection admin(pg_driver::Env("PG_TCP_URL"));
  ASSERT_FALSE(admin.Connect());
  for (const char* sql : {
           "CREATE FUNCTION notify_relay.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "IF NEW.text LIKE 'refused%' THEN RAISE EXCEPTION 'refused by the test'; END IF; "
           "RETURN NEW; END $$",
           "CREATE TRIGGER refuse BEFORE INSERT ON notify_relay.items FOR EACH ROW EXECUTE "
           "FUNCTION notify_relay.refuse()",
       }) {
    const queue::PgRows r = admin.Exec(sql);
    ASSERT_FALSE(r.error) << r.error->message;
  }
  constexpr int kCalls = 40;
  const auto refused = [](int i) { return i == 0 || i == 17 || i == kCalls - 1; };
  std::vector<queue::AddResult> results(kCalls);
  boost::asio::io_context io;
  for (int i = 0; i < kCalls; ++i) {
    const std::string text = (refused(i) ? "refused " : "kept ") + std::to_string(i);
    boost::asio::co_spawn(
        io, store->Add(item("r1", text, "r-" + std::to_string(i))),
        [&results, i](std::exception_ptr, queue::AddResult r) { results[i] = r; });
  }
  io.run();
  std::vector<std::string> kept;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    if (refused(i)) {
      ASSERT_TRUE(results[i].error);
      EXPECT_NE(results[i].error->message.find("refused by the test"), std::string::npos)
          << results[i].error->message;
      continue;
    }
    EXPECT_FALSE(results[i].error) << results[i].error->message;
    kept.push_back("kept " + std::to_string(i));
  }
  EXPECT_EQ(texts(await(store->Waiting("r1", 0, kCalls))), kept);
  EXPECT_FALSE(admin.Exec("DROP FUNCTION notify_relay.refuse() CASCADE").error);
}

TEST(PgStore, AnOutcomeThatARouteDropsCountsInItsJobsStreak) {
  auto store = open();
  ASSERT_TRUE(store);
  streak_steps::ExpectDroppedOutcomesCount(*store, "st1", "job-pg-dropped");
}

// Rundeck posts each notification to every relay: a dropped outcome taken
// in by both still counts once, as a sent one does.
TEST(PgStore, ACopyOfADroppedOutcomeCountsOnce) {
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  std::vector<std::int64_t> seen;
  auto compose = [&seen](std::size_t, std::int64_t before) {
    seen.push_back(before);
    return std::string();
  };
  const auto outcome = [](const char* key) {
    return queue::StreakUpdate{"job-pg-copies", "failure", 1700000000, std::string(key)};
  };
  for (queue::Store* relay : {first.get(), second.get()}) {
    ASSERT_FALSE(await(relay->AddAll({}, outcome("c1"), compose)).error);
  }
  for (queue::Store* relay : {first.get(), second.get()}) {
    auto r = await(
        relay->AddAll({item("st2", "", std::string("c2"), "failure")}, outcome("c2"), compose));
    ASSERT_FALSE(r.error) << r.error->message;
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));
}

TEST(PgStore, PacingAndProbeAndARestartUnderIt) {
  auto store = open();
  ASSERT_TRUE(store);
  const std::int64_t t = 1900000000000;
  for (std::int64_t at : {t, t + 10, t + 20}) EXPECT_FALSE(await(store->Sent("p1", at)).error);
  auto sends = await(store->SentSince(t + 10));
  ASSERT_FALSE(sends.error);
  ASSERT_EQ(sends.sends.size(), 2u);
  EXPECT_EQ(sends.sends[0].sentAt, t + 10);
  EXPECT_EQ(sends.sends[0].chatId, "p1");
  // Those too old to count against any limit are forgotten.
  EXPECT_FALSE(await(store->Sent("p1", t + 61011)).error);
  EXPECT_EQ(await(store->SentSince(t)).sends.size(), 2u);
  EXPECT_FALSE(await(store->ProbeWrite()).error);

  // The connection dies with the server; the first call after it connects again.
  pg_driver::RestartServer();
  auto r = await(store->Add(item("p2", "after the restart")));
  EXPECT_FALSE(r.error) << r.error->message;
  EXPECT_FALSE(await(store->ProbeWrite()).error);
  EXPECT_EQ(texts(await(store->Waiting("p2", 0, 10))),
            (std::vector<std::string>{"after the restart"}));
}

}  // namespace

using queue::Turn;

// The turns a store holds among `chats`, as (chat, number) pairs.
std::vector<Turn> hold(queue::Store& s, std::vector<Turn> chats,
                       std::chrono::seconds lease = std::chrono::seconds(30)) {
  auto r = await(s.HoldChats(std::move(chats), lease));
  EXPECT_FALSE(r.error) << r.error->message;
  return r.held;
}

std::vector<std::string> chatsOf(const std::vector<Turn>& turns) {
  std::vector<std::string> out;
  for (const Turn& t : turns) out.push_back(t.chatId);
  return out;
}

// Two stores on one database are two relays: each chat is one relay's turn
// at a time, until it gives the chat up or lets the turn run out. A turn
// kept without a break keeps its number; one taken afresh gets a new one.
TEST(PgStore, RelaysTakeTurnsAtAChat) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->Shared());
  using Chats = std::vector<std::string>;
  const auto first = hold(*a, {{"t1"}, {"t2"}});
  ASSERT_EQ(chatsOf(first), (Chats{"t1", "t2"}));
  EXPECT_NE(first[0].number, 0);
  EXPECT_NE(first[0].number, first[1].number);
  EXPECT_EQ(chatsOf(hold(*b, {{"t1"}, {"t2"}, {"t3"}})), (Chats{"t3"}));
  const auto renewed = hold(*a, {first[0]});
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].number, first[0].number) << "a renewal keeps the turn's number";
  const auto unknown = hold(*a, {{"t1", 0}});
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].number, first[0].number) << "a turn not known to be kept is a new one";

  ASSERT_FALSE(await(a->ReleaseChats({"t1"})).error);
  EXPECT_FALSE(await(b->ReleaseChats({"t2"})).error) << "giving up another's turn does nothing";
  EXPECT_EQ(chatsOf(hold(*b, {{"t1"}, {"t2"}})), (Chats{"t1"}));
  // A relay that had a chat, and gets it back after another had it, is told
  // by the number, even when the row is free again.
  ASSERT_FALSE(await(b->ReleaseChats({"t1"})).error);
  const auto back = hold(*a, {unknown[0]});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_NE(back[0].number, unknown[0].number);

  // A turn that runs out unrenewed is anyone's.
  EXPECT_EQ(chatsOf(hold(*a, {{"t4"}}, std::chrono::seconds(1))), (Chats{"t4"}));
  EXPECT_EQ(chatsOf(hold(*b, {{"t4"}})), (Chats{}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(chatsOf(hold(*b, {{"t4"}})), (Chats{"t4"}));

  // A relay whose connection ended may still be sending: its turn holds
  // until it runs out.
  const auto kept = hold(*a, {{"t5"}}, std::chrono::seconds(2));
  a.reset();
  EXPECT_EQ(chatsOf(hold(*b, {{"t5"}})), (Chats{}));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(chatsOf(hold(*b, {{"t5"}})), (Chats{"t5"}));
}

// Only the turn's holder gets a slot, and the flood limits hold for all
// relays together: a group's 20 a minute and the bot's 30 a second,
// whichever relay sends.
TEST(PgStore, RelaysShareTheFloodLimits) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  const auto slot = [](queue::Store& s, const Turn& turn) {
    auto r = await(s.TakeSendSlot(turn));
    EXPECT_FALSE(r.error) << r.error->message;
    return r;
  };
  const auto started = std::chrono::steady_clock::now();
  const std::string group = "-100" + std::to_string(::getpid());
  const auto aGroup = hold(*a, {{group}});
  ASSERT_EQ(aGroup.size(), 1u);
  EXPECT_TRUE(slot(*b, {group, aGroup[0].number}).notOurs) << "b does not hold a's turn";
  EXPECT_TRUE(slot(*a, {group, aGroup[0].number + 1}).notOurs) << "nor a an earlier turn";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(slot(*a, aGroup[0]).waitMs, 0) << i;
  const std::int64_t wait = slot(*a, aGroup[0]).waitMs;
  EXPECT_GT(wait, 55000);
  // The minute, and the margin kept for the requests' flights.
  EXPECT_LE(wait, 60000 + handlers::kFlightMargins.group.count());
  ASSERT_FALSE(await(a->ReleaseChats({group})).error);
  const auto bGroup = hold(*b, {{group}});
  ASSERT_EQ(bGroup.size(), 1u);
  EXPECT_GT(slot(*b, bGroup[0]).waitMs, 55000) << "the next relay is held back too";

  // A private chat takes one a second.
  const std::string person = std::to_string(::getpid());
  const auto aPerson = hold(*a, {{person}});
  ASSERT_EQ(aPerson.size(), 1u);
  EXPECT_EQ(slot(*a, aPerson[0]).waitMs, 0);
  EXPECT_GT(slot(*a, aPerson[0]).waitMs, 0);

  // The bot's budget: the 21 sends above, and those of the tests before, are
  // within the second, so private chats of their own soon have to wait.
  int free = 0;
  std::int64_t held = 0;
  for (int i = 0; i < 40 && held == 0; ++i) {
    queue::Store& s = i % 2 ? *a : *b;
    const auto turn = hold(s, {{person + "-" + std::to_string(i)}});
    ASSERT_EQ(turn.size(), 1u);
    held = slot(s, turn[0]).waitMs;
    if (held == 0) ++free;
  }
  // Only a second's sends count, and a slow machine may have taken longer.
  if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(900)) {
    EXPECT_LE(free, 30 - 21);
    EXPECT_GT(held, 0);
    EXPECT_LE(held, 1000 + handlers::kFlightMargins.bot.count());
  }
}

// A relay that stops in the middle of a transaction (frozen, its socket
// open) holds the rows it wrote: the others give up waiting in time, and
// carry on once the server has ended that transaction.
TEST(PgStore, AFrozenRelayHoldsNoOneUpForever) {
  auto store = open();
  ASSERT_TRUE(store);
  const auto turn = hold(*store, {{"frozen"}});
  ASSERT_EQ(turn.size(), 1u);
  queue::PgConnection frozen(pg_driver::Env("PG_TCP_URL"));
  ASSERT_FALSE(frozen.Connect());
  ASSERT_FALSE(frozen.Exec("BEGIN").error);
  ASSERT_FALSE(frozen.Exec("SELECT pg_advisory_xact_lock(1314016336)").error);  // pacing's key
  const auto started = std::chrono::steady_clock::now();
  auto slot = await(store->TakeSendSlot(turn[0]));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slot.error);
  EXPECT_NE(slot.error->message.find("lock timeout"), std::string::npos) << slot.error->message;
  EXPECT_LT(waited, std::chrono::seconds(30));
  frozen.Exec("ROLLBACK");
  EXPECT_FALSE(await(store->TakeSendSlot(turn[0])).error);
}
