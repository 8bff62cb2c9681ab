#include "queue/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class QueueStore : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("queue-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name = "queue.db") const { return (dir_ / name).string(); }

  static std::vector<queue::AddResult> addAll(queue::Store& store, int count) {
    boost::asio::io_context io;
    std::vector<queue::AddResult> results(count);
    for (int i = 0; i < count; ++i) {
      boost::asio::co_spawn(
          io, store.Add({"-100", "success", "summary " + std::to_string(i), 1700000000 + i}),
          [&results, i](std::exception_ptr, queue::AddResult r) { results[i] = r; });
    }
    io.run();
    return results;
  }

  // Rows as the sqlite3 tool would show them: "id|chat|trigger|text|state".
  std::vector<std::string> rows() const {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, chat_id, trigger, text, state FROM items ORDER BY id", -1,
                       &st, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < 5; ++c) {
        if (c) row += "|";
        row += reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  // Runs one store call to completion on a loop of the test's own.
  template <typename Result>
  static Result await(boost::asio::awaitable<Result> op) {
    boost::asio::io_context io;
    Result out;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, Result r) { out = r; });
    io.run();
    return out;
  }

  static std::unique_ptr<queue::Store> open(const std::string& file) {
    auto opened = queue::Store::Open(file);
    if (auto* e = std::get_if<Error>(&opened)) ADD_FAILURE() << e->message;
    return std::get<std::unique_ptr<queue::Store>>(std::move(opened));
  }

  static std::vector<std::int64_t> ids(const queue::ItemsResult& r) {
    std::vector<std::int64_t> out;
    for (const auto& item : r.items) out.push_back(item.id);
    return out;
  }

  fs::path dir_;
};

TEST_F(QueueStore, TheDeliverySideReadsWindowsAndRecordsOutcomes) {
  auto store = open(path());
  addAll(*store, 6);  // items 1..6, all for chat -100
  EXPECT_EQ(await(store->WaitingChats()).chatIds, std::vector<std::string>{"-100"});
  EXPECT_EQ(ids(await(store->Waiting("-100", 0, 4))), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(ids(await(store->Waiting("-100", 4, 4))), (std::vector<std::int64_t>{5, 6}));
  EXPECT_TRUE(await(store->Waiting("-7", 0, 4)).items.empty());

  ASSERT_FALSE(await(store->Delivered({1, 2})).error);
  ASSERT_FALSE(
      await(store->Deferred({3}, 1700000123456, "telegram responded with status: 502")).error);
  ASSERT_FALSE(await(store->Deferred({3}, 1700000200000, "again")).error);
  ASSERT_FALSE(await(store->GivenUp({4}, "Bad Request: chat not found")).error);

  const queue::ItemsResult left = await(store->Waiting("-100", 0, 10));
  EXPECT_EQ(ids(left), (std::vector<std::int64_t>{3, 5, 6}));
  EXPECT_EQ(left.items[0].attempts, 2);
  EXPECT_EQ(left.items[0].nextAttemptAt, 1700000200000);
  EXPECT_EQ(left.items[0].lastError, "again");
  EXPECT_EQ(left.items[0].text, "summary 2");
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "3|-100|success|summary 2|pending", "4|-100|success|summary 3|given_up",
                        "5|-100|success|summary 4|pending", "6|-100|success|summary 5|pending"}));
}

TEST_F(QueueStore, AWindowIsBoundedByBytesYetAlwaysHoldsTheOldestItem) {
  auto store = open(path());
  addAll(*store, 4);  // texts of 9 bytes each: "summary 0" ...
  struct Case {
    std::size_t maxBytes;
    std::vector<std::int64_t> ids;
    bool more;
  } cases[] = {
      {0, {1}, true},
      {8, {1}, true},
      {9, {1}, true},
      {17, {1}, true},
      {18, {1, 2}, true},
      {35, {1, 2, 3}, true},
      {36, {1, 2, 3, 4}, false},
      {SIZE_MAX, {1, 2, 3, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxBytes);
    const queue::ItemsResult r = await(store->Waiting("-100", 0, 10, c.maxBytes));
    EXPECT_EQ(ids(r), c.ids);
    EXPECT_EQ(r.more, c.more);
  }
}

TEST_F(QueueStore, SendsOfTheLastMinuteOutliveTheStoreAndOlderOnesAreForgotten) {
  constexpr std::int64_t t0 = 1700000000000;
  {
    auto store = open(path());
    for (std::int64_t at : {t0, t0 + 500, t0 + 61000, t0 + 61001, t0 + 90000}) {
      ASSERT_FALSE(await(store->Sent(at == t0 + 500 ? "42" : "-100", at)).error);
    }
  }
  auto store = open(path());
  const queue::SendsResult all = await(store->SentSince(0));
  std::vector<std::string> seen;
  for (const auto& r : all.sends) seen.push_back(r.chatId + "@" + std::to_string(r.sentAt - t0));
  // The last send, at +90 s, forgot what was over 61 s older than itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"-100@61000", "-100@61001", "-100@90000"}));
  EXPECT_EQ(await(store->SentSince(t0 + 61001)).sends.size(), 2u);
}

TEST_F(QueueStore, AMovedChatTakesItsWaitingItemsAndEveryLaterOneAcrossRestarts) {
  {
    auto store = open(path());
    addAll(*store, 2);
    ASSERT_FALSE(await(store->GivenUp({1}, "refused")).error);
    ASSERT_FALSE(await(store->ChatMoved("-100", "-1009")).error);
    EXPECT_EQ(await(store->Add({"-100", "start", "later", 1})).chatId, "-1009");
  }
  auto store = open(path());
  EXPECT_EQ(await(store->Add({"-100", "start", "after restart", 2})).chatId, "-1009");
  EXPECT_EQ(ids(await(store->Waiting("-1009", 0, 10))), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_TRUE(await(store->Waiting("-100", 0, 10)).items.empty());
  // Given-up items stay where they were refused.
  EXPECT_EQ(rows()[0], "1|-100|success|summary 0|given_up");
  // Moving back does not make a loop.
  ASSERT_FALSE(await(store->ChatMoved("-1009", "-100")).error);
  EXPECT_EQ(await(store->Add({"-100", "start", "back", 3})).chatId, "-100");
  EXPECT_EQ(await(store->Add({"-1009", "start", "back", 3})).chatId, "-100");
}

TEST_F(QueueStore, ItemsAreCommittedTogetherAndOutliveTheStore) {
  {
    auto opened = queue::Store::Open(path());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<queue::Store>>(opened));
    auto& store = *std::get<std::unique_ptr<queue::Store>>(opened);
    const auto results = addAll(store, 200);
    for (int i = 0; i < 200; ++i) {
      ASSERT_FALSE(results[i].error) << results[i].error->message;
      EXPECT_EQ(results[i].id, i + 1);
    }
    // The adds that arrive while a commit runs share the next one.
    EXPECT_LT(store.Commits(), 200u);
    std::printf("200 items in %llu commit(s)\n", static_cast<unsigned long long>(store.Commits()));
  }
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.front(), "1|-100|success|summary 0|pending");
  // Reopened, the same file goes on numbering after what it holds.
  auto reopened = queue::Store::Open(path());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<queue::Store>>(reopened));
  EXPECT_EQ(addAll(*std::get<std::unique_ptr<queue::Store>>(reopened), 1)[0].id, 201);
}

TEST_F(QueueStore, FilesThatAreNotAQueueAreRefused) {
  { std::ofstream(path("garbage.db")) << std::string(4096, 'x'); }
  {
    sqlite3* db = nullptr;
    sqlite3_open(path("other.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const struct {
    std::string file, error;
  } cases[] = {
      {path("garbage.db"), path("garbage.db") + ": file is not a database"},
      {path("other.db"),
       path("other.db") + ": the file is a database, but not a notification queue"},
      {path("missing-dir/queue.db"),
       "open " + path("missing-dir/queue.db") + ": unable to open database file"},
  };
  for (const auto& c : cases) {
    auto opened = queue::Store::Open(c.file);
    ASSERT_TRUE(std::holds_alternative<Error>(opened)) << c.file;
    EXPECT_EQ(std::get<Error>(opened).message, c.error);
  }
}

}  // namespace
