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
#include <string>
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

}  // namespace
