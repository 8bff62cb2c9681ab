// pg_overlap_test.cpp -- intake batches under way in two sessions at once: order and refusals kept
//
// Under a steady flow the store starts a batch while the one before it
// commits in its other session. A chat's items must still become visible in
// the order they were answered, and a batch whose COMMIT the server refuses
// must take back the batch begun behind it, refuse only its own refused
// notification, and store every other one once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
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

struct Answered {
  std::string text;
  queue::AddResult result;
};

// `clients` senders, each posting its next notification once the last one
// is answered, as Rundeck's connections do; the answers in the order given.
std::vector<Answered> flow(queue::Store& store, const std::string& chat, int clients, int each,
                           const std::function<std::string(int, int)>& textOf) {
  std::vector<Answered> answered;
  boost::asio::io_context io;
  for (int c = 0; c < clients; ++c) {
    boost::asio::co_spawn(
        io,
        [&, c]() -> boost::asio::awaitable<void> {
          for (int n = 0; n < each; ++n) {
            const std::string text = textOf(c, n);
            queue::AddResult r = co_await store.Add(item(chat, text, text));
            answered.push_back({text, std::move(r)});
          }
        },
        boost::asio::detached);
  }
  io.run();
  return answered;
}

// The store's sessions that ran more than the settings they were opened with.
int sessionsUsed(queue::PgConnection& admin) {
  const queue::PgRows r = admin.Exec(
      "SELECT count(*) FROM pg_stat_activity WHERE usename = current_user AND "
      "pid <> pg_backend_pid() AND query NOT LIKE 'SET %'");
  return r.error || r.rows.empty() ? -1 : std::stoi(r.rows[0][0].value_or("-1"));
}

TEST(PgOverlap, AChatsItemsStandInTheOrderTheyWereAnswered) {
  auto store = open();
  ASSERT_TRUE(store);
  queue::PgConnection admin(pg_driver::Env("PG_TCP_URL"));
  ASSERT_FALSE(admin.Connect());
  const std::string chat = "overlap-order";
  const auto textOf = [](int c, int n) {
    return "order " + std::to_string(c) + "." + std::to_string(n);
  };
  const std::vector<Answered> answered = flow(*store, chat, 24, 40, textOf);
  ASSERT_EQ(answered.size(), 24u * 40u);
  std::vector<std::string> inAnswerOrder;
  std::int64_t last = 0;
  for (const Answered& a : answered) {
    SCOPED_TRACE(a.text);
    ASSERT_FALSE(a.result.error) << a.result.error->message;
    EXPECT_FALSE(a.result.duplicate);
    EXPECT_GT(a.result.id, last);
    last = a.result.id;
    inAnswerOrder.push_back(a.text);
  }
  EXPECT_EQ(texts(await(store->Waiting(chat, 0, 2 * answered.size(), 1 << 30))), inAnswerOrder);
  EXPECT_EQ(sessionsUsed(admin), 2);
}

TEST(PgOverlap, ACommitRefusedTakesBackTheBatchBehindItAndRefusesOnlyItsOwn) {
  auto store = open();
  ASSERT_TRUE(store);
  queue::PgConnection admin(pg_driver::Env("PG_TCP_URL"));
  ASSERT_FALSE(admin.Connect());
  // Checked at COMMIT, so the refusal comes while the next batch runs in the other session.
  for (const char* sql : {
           "CREATE FUNCTION notify_relay.refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN IF NEW.text LIKE 'refused%' THEN RAISE EXCEPTION 'refused at commit by the "
           "test'; END IF; RETURN NEW; END $$",
           "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON notify_relay.items "
           "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "
           "notify_relay.refuse_at_commit()",
       }) {
    const queue::PgRows r = admin.Exec(sql);
    ASSERT_FALSE(r.error) << r.error->message;
  }
  const std::string chat = "overlap-refused";
  const auto refused = [](int c, int n) { return c == 3 && n % 7 == 2; };
  const auto textOf = [&](int c, int n) {
    return std::string(refused(c, n) ? "refused " : "kept ") + std::to_string(c) + "." +
           std::to_string(n);
  };
  const std::vector<Answered> answered = flow(*store, chat, 24, 30, textOf);
  ASSERT_FALSE(admin.Exec("DROP FUNCTION notify_relay.refuse_at_commit() CASCADE").error);
  std::vector<std::string> stored;
  std::vector<std::string> refusedTexts;
  for (const Answered& a : answered) {
    SCOPED_TRACE(a.text);
    if (a.text.starts_with("refused")) {
      ASSERT_TRUE(a.result.error);
      EXPECT_NE(a.result.error->message.find("refused at commit by the test"), std::string::npos)
          << a.result.error->message;
      refusedTexts.push_back(a.text);
      continue;
    }
    ASSERT_FALSE(a.result.error) << a.result.error->message;
    EXPECT_FALSE(a.result.duplicate);
    stored.push_back(a.text);
  }
  EXPECT_EQ(refusedTexts.size(), 4u);
  EXPECT_EQ(texts(await(store->Waiting(chat, 0, 2 * answered.size(), 1 << 30))), stored);

  // Sent again, the refused are stored: their claims went back with them.
  for (const std::string& text : refusedTexts) {
    SCOPED_TRACE(text);
    const queue::AddResult again = await(store->Add(item(chat, text, text)));
    ASSERT_FALSE(again.error) << again.error->message;
    EXPECT_FALSE(again.duplicate);
    stored.push_back(text);
  }
  EXPECT_EQ(texts(await(store->Waiting(chat, 0, 2 * answered.size(), 1 << 30))), stored);
}

}  // namespace
