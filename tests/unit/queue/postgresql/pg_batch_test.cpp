// pg_batch_test.cpp -- intake calls sharing one transaction on PostgreSQL: a refusal stays its own
//
// The calls of a batch send their claims together, ahead of any of their
// writes. A notification refused at its claim or at its item, by the server
// or by the relay itself, must fail alone, and must leave no claim behind:
// its copy key would otherwise take the sender's retry for a copy of
// something stored.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "queue/postgresql/pg_connection.hpp"
#include "support/pg_driver.hpp"
#include "support/pg_store_steps.hpp"

namespace {

using pg_store_steps::await;
using pg_store_steps::item;
using pg_store_steps::open;
using pg_store_steps::texts;

struct Refusal {
  const char* at;      // what is refused, which names the case
  const char* table;   // whose insert the server refuses; none: the relay refuses the text
  const char* column;  // whose value starts with "refused" in the rows refused
  const char* said;    // in the refusal's words
};

class PgBatch : public testing::TestWithParam<Refusal> {};

TEST_P(PgBatch, ANotificationRefusedFailsAloneAndLeavesNoClaim) {
  const Refusal& refusal = GetParam();
  auto store = open();
  ASSERT_TRUE(store);
  queue::PgConnection admin(pg_driver::Env("PG_TCP_URL"));
  ASSERT_FALSE(admin.Connect());
  const std::string function = std::string("notify_relay.refuse_") + refusal.at;
  std::vector<std::string> refusing;
  if (refusal.table) {
    refusing = {
        "CREATE FUNCTION " + function + "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW." +
            refusal.column +
            " LIKE 'refused%' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; "
            "END $$",
        std::string("CREATE TRIGGER refuse_") + refusal.at + " BEFORE INSERT ON notify_relay." +
            refusal.table + " FOR EACH ROW EXECUTE FUNCTION " + function + "()",
    };
  }
  for (const std::string& sql : refusing) {
    const queue::PgRows r = admin.Exec(sql.c_str());
    ASSERT_FALSE(r.error) << r.error->message;
  }
  const std::string chat = std::string("batch-") + refusal.at;
  constexpr int kCalls = 40;
  const auto refused = [](int i) { return i == 0 || i == 1 || i == 23 || i == kCalls - 1; };
  const auto named = [&](int i) {
    return std::string(refused(i) ? "refused " : "kept ") + refusal.at + " " + std::to_string(i);
  };
  // PostgreSQL's text cannot hold a NUL byte, so the relay refuses it before it is sent.
  const auto textOf = [&](int i) {
    return refused(i) && !refusal.table ? named(i) + std::string(1, '\0') : named(i);
  };
  // Spawned together, all but the first few share a batch.
  std::vector<queue::AddResult> results(kCalls);
  boost::asio::io_context io;
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(
        io, store->Add(item(chat, textOf(i), named(i))),
        [&results, i](std::exception_ptr, queue::AddResult r) { results[i] = r; });
  }
  io.run();
  std::vector<std::string> stored;
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    if (refused(i)) {
      ASSERT_TRUE(results[i].error);
      EXPECT_NE(results[i].error->message.find(refusal.said), std::string::npos)
          << results[i].error->message;
      continue;
    }
    ASSERT_FALSE(results[i].error) << results[i].error->message;
    EXPECT_FALSE(results[i].duplicate);
    stored.push_back(named(i));
  }
  EXPECT_EQ(texts(await(store->Waiting(chat, 0, 2 * kCalls))), stored);

  // Sent again once they can be stored, the refused are stored, not taken for copies.
  if (refusal.table) {
    ASSERT_FALSE(admin.Exec(("DROP FUNCTION " + function + "() CASCADE").c_str()).error);
  }
  for (int i = 0; i < kCalls; ++i) {
    if (!refused(i)) continue;
    SCOPED_TRACE(i);
    const queue::AddResult again = await(store->Add(item(chat, named(i), named(i))));
    ASSERT_FALSE(again.error) << again.error->message;
    EXPECT_FALSE(again.duplicate);
    stored.push_back(named(i));
  }
  EXPECT_EQ(texts(await(store->Waiting(chat, 0, 2 * kCalls))), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, PgBatch,
    testing::Values(Refusal{"claim", "intake_keys", "execution_key", "refused by the test"},
                    Refusal{"insert", "items", "text", "refused by the test"},
                    Refusal{"text", nullptr, nullptr, "NUL byte"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.at); });

// A notification the relay refuses for its text, and a clean copy of it
// behind it in the same batch: the refused one is refused, and the copy is
// stored, once, as each would be alone.
TEST(PgBatchKinds, TheCopyOfANotificationRefusedInItsBatchIsStored) {
  auto store = open();
  ASSERT_TRUE(store);
  std::vector<queue::NewItem> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(item("r-nul", "filler " + std::to_string(i)));
  calls.push_back(item("r-nul", std::string("refused\0", 8), "r-key"));
  calls.push_back(item("r-nul", "the clean copy", "r-key"));
  std::vector<queue::AddResult> results(calls.size());
  boost::asio::io_context io;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    boost::asio::co_spawn(
        io, store->Add(calls[i]),
        [&results, i](std::exception_ptr, queue::AddResult r) { results[i] = r; });
  }
  io.run();
  const queue::AddResult& refused = results[calls.size() - 2];
  const queue::AddResult& copy = results[calls.size() - 1];
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->message.find("NUL byte"), std::string::npos) << refused.error->message;
  ASSERT_FALSE(copy.error) << copy.error->message;
  EXPECT_FALSE(copy.duplicate);
  EXPECT_EQ(
      texts(await(store->Waiting("r-nul", 0, 10))),
      (std::vector<std::string>{"filler 0", "filler 1", "filler 2", "filler 3", "the clean copy"}));
}

// Every kind of claim in one batch, each standing as it would alone: the
// batch's claims go as the rows of one statement, which writes an item with
// its claim only where it can, so each kind must come out as it would alone.
struct Call {
  const char* name;
  queue::NewItem item;
  bool streak = false;                 // its text is composed once the job's count is known
  const char* expectedChat;            // where it stands; none: a copy, nothing stored
  const char* expectedText = nullptr;  // when it is not the item's own
  // It has no claim, so it is numbered as it is inserted, after the batch's claims.
  bool unclaimed = false;
};

TEST(PgBatchKinds, EachClaimOfABatchStandsAsItWouldAlone) {
  auto store = open();
  ASSERT_TRUE(store);
  // Moves are followed to their end: k-moved went to k-moved-2, which went on to k-moved-3.
  ASSERT_FALSE(await(store->ChatMoved("k-moved", "k-moved-2")).error);
  ASSERT_FALSE(await(store->ChatMoved("k-moved-2", "k-moved-3")).error);
  ASSERT_FALSE(await(store->Add(item("k-plain", "stored before", "k-before"))).error);

  queue::NewItem every = item("k-plain", "every column", "k-every");
  every.target = queue::ItemTarget{42, true, "ops \"night\" \\ shift"};
  every.run = queue::ItemRun{7001, 5, std::string("reply \"quoted\"\n\\ and \u2705")};
  every.replyMarkup =
      R"({"inline_keyboard":[[{"text":"Open","url":"https://r.example/?a=1&b=\"2\""}]]})";
  queue::NewItem again = every;
  again.text = "every column again";
  queue::NewItem unrouted = item("k-plain", "a run, no route, no reply", "k-run");
  unrouted.run = queue::ItemRun{7002, 0, std::nullopt};
  // A message's longest: 4096 two-byte characters, and a line of control characters.
  const std::string longest = [] {
    std::string s;
    for (int i = 0; i < 4096; ++i) s += "\u00e9";
    return s;
  }();
  std::vector<Call> calls = {
      {"every column", every, false, "k-plain"},
      {"the longest text", item("k-plain", longest, "k-long"), false, "k-plain"},
      {"control characters", item("k-plain", std::string("tab\there\x01\x1f end"), "k-ctl"), false,
       "k-plain"},
      {"a copy within the batch", again, false, nullptr},
      {"a copy of one stored before", item("k-plain", "again", "k-before"), false, nullptr},
      {"a moved chat", item("k-moved", "followed", "k-move"), false, "k-moved-3"},
      {"no execution", item("k-plain", "no key"), false, "k-plain", nullptr, true},
      {"a run without reply", unrouted, false, "k-plain"},
      {"a streak", item("k-plain", "", "k-streak", "failure"), true, "k-plain", "composed 0"},
      {"empty text", item("k-plain", "", "k-empty"), false, "k-plain"},
  };

  const std::uint64_t commitsBefore = store->Commits();
  std::vector<queue::AddAllResult> results(calls.size());
  boost::asio::io_context io;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::optional<queue::StreakUpdate> streak;
    if (calls[i].streak) {
      streak = queue::StreakUpdate{"k-job", "failure", 1700000000, calls[i].item.executionKey};
    }
    boost::asio::co_spawn(
        io,
        store->AddAll(
            {calls[i].item}, streak,
            [](std::size_t, std::int64_t before) { return "composed " + std::to_string(before); }),
        [&results, i](std::exception_ptr, queue::AddAllResult r) { results[i] = r; });
  }
  io.run();
  // Spawned together, all but the first few share a batch.
  EXPECT_LT(store->Commits() - commitsBefore, calls.size() - 2);

  // Each chat's items as (number, call); the texts are too long to show.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> expected;
  std::map<std::string, std::string> named;  // the call of each text
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    ASSERT_FALSE(results[i].error) << results[i].error->message;
    ASSERT_EQ(results[i].added.size(), 1u);
    const queue::AddResult& r = results[i].added[0];
    EXPECT_EQ(r.duplicate, calls[i].expectedChat == nullptr);
    if (!calls[i].expectedChat) continue;
    EXPECT_EQ(r.chatId, calls[i].expectedChat);
    if (!calls[i].unclaimed) expected[calls[i].expectedChat].emplace_back(r.id, calls[i].name);
    if (!calls[i].unclaimed)
      named[calls[i].expectedText ? calls[i].expectedText : calls[i].item.text] = calls[i].name;
  }
  for (auto& [chat, want] : expected) {
    SCOPED_TRACE(chat);
    const queue::ItemsResult stored = await(store->Waiting(chat, 0, 100));
    ASSERT_FALSE(stored.error) << stored.error->message;
    std::vector<std::pair<std::int64_t, std::string>> got;
    for (const auto& it : stored.items) {
      if (named.count(it.text)) got.emplace_back(it.id, named[it.text]);
    }
    // Numbered in the order the calls came, as they would be one by one.
    EXPECT_EQ(got, want);
  }
  const queue::ItemsResult plain = await(store->Waiting("k-plain", 0, 100));
  const auto find = [&](const std::string& text) -> const queue::StoredItem* {
    for (const auto& it : plain.items) {
      if (it.text == text) return &it;
    }
    return nullptr;
  };
  const queue::StoredItem* stored = find("every column");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->target);
  EXPECT_EQ(stored->target->threadId, 42);
  EXPECT_TRUE(stored->target->silent);
  EXPECT_EQ(stored->target->route, every.target->route);
  ASSERT_TRUE(stored->run);
  EXPECT_EQ(stored->run->executionId, 7001);
  EXPECT_EQ(stored->run->threadId, 5);
  EXPECT_EQ(stored->run->reply, every.run->reply);
  EXPECT_EQ(stored->replyMarkup, every.replyMarkup);
  EXPECT_EQ(stored->trigger, "success");
  EXPECT_EQ(stored->queuedAt, 1700000000);
  EXPECT_TRUE(find("no key"));
  const queue::StoredItem* bare = find("a run, no route, no reply");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->target);
  ASSERT_TRUE(bare->run);
  EXPECT_EQ(bare->run->executionId, 7002);
  EXPECT_FALSE(bare->run->reply);
  EXPECT_EQ(bare->replyMarkup, "");
}

}  // namespace
