/*
 * Runs the queue store against real SQLite files and checks what its callers get back and what the
 * file holds afterwards. The fixture gives each test a directory of its own, opens stores in it
 * and runs their coroutines on a short-lived loop, so a test body reads as plain sequential calls.
 * Free helpers and rows() look at the same file through separate connections, past the store, to
 * check versions and rows or to set up older and foreign files. Faults are made by capping the
 * file size of the process, which needs the store's files to exist before the cap is measured.
 */
#include "queue/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/streak_steps.hpp"

namespace {

namespace fs = std::filesystem;

// A file size limit (`ulimit -f`), a real fault an unprivileged process can
// have: writes past it fail, so the queue file can grow only by `room` bytes.
// SIGXFSZ is ignored meanwhile so that the write fails instead of the process.
class FileSizeLimit {
 public:
  // The limit holds for the whole process and for each file by itself, so it is measured from the
  // largest file directly in `dir`. With a largest file of 40960 bytes and a room of 4096, no file
  // can pass 45056; a smaller file may still grow up to that size. Make the object after the store
  // has written its files, or there is nothing to measure.
  FileSizeLimit(const fs::path& dir, std::uintmax_t room) {
    std::uintmax_t largest = 0;
    for (const auto& entry : fs::directory_iterator(dir))
      largest = std::max(largest, entry.file_size());
    getrlimit(RLIMIT_FSIZE, &before_);
    rlimit tight = before_;
    // Only the soft limit is lowered. The hard one keeps its value from before_, which is what
    // lets an unprivileged process raise the soft limit again in Lift().
    tight.rlim_cur = largest + room;
    // The signal is ignored before the limit is tightened, and Lift() undoes the two in reverse,
    // so there is no moment when a write past the limit could kill the test process.
    previous_ = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &tight);
  }
  // A failed ASSERT leaves the test body early, before any call to Lift(). Lifting here keeps the
  // limit from reaching the tests that follow in the same process.
  ~FileSizeLimit() { Lift(); }
  void Lift() {
    // Tests call Lift() themselves when they need room again, and the destructor calls it once
    // more; the second call must do nothing.
    if (lifted_) return;
    lifted_ = true;
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit before_{};
  // Holds the handler that signal() returned, so that Lift() puts back whatever was installed
  // before and not simply the default.
  sighandler_t previous_ = SIG_DFL;
  bool lifted_ = false;
};

std::int64_t pragma(const std::string& file, const char* name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &st, nullptr);
  const std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

void run(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  char* message = nullptr;
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(message, nullptr) << message;
  // The message is allocated by SQLite and has to go back through its own free function, which
  // accepts null when there was no error.
  sqlite3_free(message);
  sqlite3_close(db);
}

class QueueStore : public testing::Test {
 protected:
  // The process id and the test name together keep tests apart when several test processes run at
  // once under the same temporary directory.
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("queue-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory under the same process id; old queue files
    // in it would shift the item ids that the tests expect.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Stores are locals of the test bodies, so they are closed by the time their files are removed
  // here.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name = "queue.db") const { return (dir_ / name).string(); }

  // Queues `count` items for chat -100 and returns their results by index. Item i has the text
  // "summary i" and the time 1700000000 + i, so in a fresh file the item with id 3 is "summary 2".
  static std::vector<queue::AddResult> addAll(queue::Store& store, int count) {
    boost::asio::io_context io;
    // Sized up front, since the completion handlers write into it by index through a reference.
    std::vector<queue::AddResult> results(count);
    for (int i = 0; i < count; ++i) {
      boost::asio::co_spawn(
          io, store.Add({"-100", "success", "summary " + std::to_string(i), 1700000000 + i}),
          [&results, i](std::exception_ptr, queue::AddResult r) { results[i] = r; });
    }
    // All the adds are spawned before the loop runs, so they are under way together. Awaiting them
    // one by one would give the store nothing to group into one commit.
    io.run();
    return results;
  }

  // Rows as the sqlite3 tool would show them: "id|chat|trigger|text|state".
  std::vector<std::string> rows() const {
    // A connection of its own sees only what has been committed, so these rows are what another
    // process would find, not what the store holds in memory.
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
        // The id is an integer column; asking for it as text makes SQLite convert it, so all five
        // columns can be joined the same way.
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
    // run() returns once the operation has completed, so the calling test thread waits here and
    // consecutive await() calls never overlap. Tests that need writes in flight together spawn
    // them on one shared loop instead.
    boost::asio::io_context io;
    Result out;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, Result r) { out = r; });
    io.run();
    return out;
  }

  // Opens a store that is expected to open. On an error the message is recorded first, then
  // std::get throws because the variant holds no store, which ends the test with the cause already
  // reported.
  static std::unique_ptr<queue::Store> open(const std::string& file) {
    auto opened = queue::Store::Open(file);
    if (auto* e = std::get_if<Error>(&opened)) ADD_FAILURE() << e->message;
    return std::get<std::unique_ptr<queue::Store>>(std::move(opened));
  }

  // Keeps the order of the result, so comparing with a list of ids checks the order of a window as
  // well as its content.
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
  // The second argument is the id after which the window starts, itself excluded, and the third is
  // the most items it may hold. After id 0 come 1 to 4; after id 4 only 5 and 6 are left.
  EXPECT_EQ(ids(await(store->Waiting("-100", 0, 4))), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(ids(await(store->Waiting("-100", 4, 4))), (std::vector<std::int64_t>{5, 6}));
  EXPECT_TRUE(await(store->Waiting("-7", 0, 4)).items.empty());

  ASSERT_FALSE(await(store->Delivered({1, 2})).error);
  ASSERT_FALSE(
      await(store->Deferred({3}, 1700000123456, "telegram responded with status: 502")).error);
  // A second deferral of item 3 adds to its attempts and replaces its time and error, which the
  // checks below read as 2, 1700000200000 and "again".
  ASSERT_FALSE(await(store->Deferred({3}, 1700000200000, "again")).error);
  ASSERT_FALSE(await(store->GivenUp({4}, "Bad Request: chat not found")).error);

  const queue::ItemsResult left = await(store->Waiting("-100", 0, 10));
  // Items 1 and 2 were delivered and 4 was given up. Item 3 was only deferred, so it still waits
  // and keeps its place ahead of 5 and 6, even with a later next attempt.
  EXPECT_EQ(ids(left), (std::vector<std::int64_t>{3, 5, 6}));
  EXPECT_EQ(left.items[0].attempts, 2);
  EXPECT_EQ(left.items[0].nextAttemptAt, 1700000200000);
  EXPECT_EQ(left.items[0].lastError, "again");
  EXPECT_EQ(left.items[0].text, "summary 2");
  // A delivered item loses its row, while one given up keeps it under another state; hence 4 is
  // listed here although it no longer waits.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "3|-100|success|summary 2|pending", "4|-100|success|summary 3|given_up",
                        "5|-100|success|summary 4|pending", "6|-100|success|summary 5|pending"}));
}

TEST_F(QueueStore, CountsAreTotalledAndGivenForEachChatThatHasItems) {
  auto store = open(path());
  // The ids follow the order of this list: 1 and 3 belong to -100123, 2 to @channel and 4 to -7.
  // The calls below rely on that when they name items 4 and 2.
  for (const queue::NewItem& item :
       {queue::NewItem{"-100123", "failure", "a", 30},
        queue::NewItem{"@channel", "failure", "b", 10},
        queue::NewItem{"-100123", "failure", "c", 20}, queue::NewItem{"-7", "failure", "d", 5}}) {
    ASSERT_FALSE(await(store->Add(item)).error);
  }
  ASSERT_FALSE(await(store->GivenUp({4}, "Bad Request: chat not found")).error);
  ASSERT_FALSE(await(store->Delivered({2})).error);  // @channel has none left

  const queue::CountsResult counts = await(store->Counts());
  ASSERT_FALSE(counts.error);
  EXPECT_EQ(counts.pending, 2);
  EXPECT_EQ(counts.givenUp, 1);
  // Only pending items count for the oldest time. The times 5 and 10 are earlier, but belong to
  // the item given up and to the one delivered, which leaves 20 from item 3.
  EXPECT_EQ(counts.oldestQueuedAt, 20);
  // @channel has no row left and so no entry. Chat -7 keeps one for its item given up, but without
  // an oldest time, as nothing there is pending.
  ASSERT_EQ(counts.chats.size(), 2u);
  EXPECT_EQ(counts.chats[0].chatId, "-100123");
  EXPECT_EQ(counts.chats[0].pending, 2);
  EXPECT_EQ(counts.chats[0].givenUp, 0);
  EXPECT_EQ(counts.chats[0].oldestQueuedAt, 20);
  EXPECT_EQ(counts.chats[1].chatId, "-7");
  EXPECT_EQ(counts.chats[1].pending, 0);
  EXPECT_EQ(counts.chats[1].givenUp, 1);
  EXPECT_FALSE(counts.chats[1].oldestQueuedAt);
}

TEST_F(QueueStore, AWindowIsBoundedByBytesYetAlwaysHoldsTheOldestItem) {
  auto store = open(path());
  addAll(*store, 4);  // texts of 9 bytes each: "summary 0" ...
  // With 9 bytes per text, a bound of 17 has room for one item and 18 for two; 35 stops at three
  // and 36 takes all four. Bounds of 0 and 8 are too small for even one text, yet item 1 is
  // returned, since otherwise a long text would block its chat for good. `more` says whether items
  // were left behind the window.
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
    // The count limit of 10 is above the 4 items stored, so only the byte bound can cut the
    // window.
    const queue::ItemsResult r = await(store->Waiting("-100", 0, 10, c.maxBytes));
    EXPECT_EQ(ids(r), c.ids);
    EXPECT_EQ(r.more, c.more);
  }
}

TEST_F(QueueStore, SendsOfTheLastMinuteOutliveTheStoreAndOlderOnesAreForgotten) {
  constexpr std::int64_t t0 = 1700000000000;
  {
    auto store = open(path());
    // The last send puts the cutoff at 90000 - 61000 = 29000 ms after t0, which drops the sends at
    // 0 and 500 and keeps the other three. The one at 500 is for chat 42, while the sends after it
    // are for -100, so forgetting is not limited to the chat being sent to.
    for (std::int64_t at : {t0, t0 + 500, t0 + 61000, t0 + 61001, t0 + 90000}) {
      ASSERT_FALSE(await(store->Sent(at == t0 + 500 ? "42" : "-100", at)).error);
    }
  }
  // Opened after the first store has closed, so what follows comes from the file.
  auto store = open(path());
  const queue::SendsResult all = await(store->SentSince(0));
  std::vector<std::string> seen;
  for (const auto& r : all.sends) seen.push_back(r.chatId + "@" + std::to_string(r.sentAt - t0));
  // The last send, at +90 s, forgot what was over 61 s older than itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"-100@61000", "-100@61001", "-100@90000"}));
  // The bound is inclusive: the send at exactly 61001 counts along with the one at 90000.
  EXPECT_EQ(await(store->SentSince(t0 + 61001)).sends.size(), 2u);
}

TEST_F(QueueStore, AMovedChatTakesItsWaitingItemsAndEveryLaterOneAcrossRestarts) {
  {
    auto store = open(path());
    addAll(*store, 2);
    ASSERT_FALSE(await(store->GivenUp({1}, "refused")).error);
    ASSERT_FALSE(await(store->ChatMoved("-100", "-1009")).error);
    // The result names the chat the item was really stored for, which after a move differs from
    // the one asked for.
    EXPECT_EQ(await(store->Add({"-100", "start", "later", 1})).chatId, "-1009");
  }
  auto store = open(path());
  EXPECT_EQ(await(store->Add({"-100", "start", "after restart", 2})).chatId, "-1009");
  // Item 2 was waiting when the chat moved, 3 was added after the move and 4 after the reopening.
  // Item 1 is absent because it had been given up before the move.
  EXPECT_EQ(ids(await(store->Waiting("-1009", 0, 10))), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_TRUE(await(store->Waiting("-100", 0, 10)).items.empty());
  // Given-up items stay where they were refused.
  EXPECT_EQ(rows()[0], "1|-100|success|summary 0|given_up");
  // Moving back does not make a loop.
  ASSERT_FALSE(await(store->ChatMoved("-1009", "-100")).error);
  // Had the move from -100 to -1009 stayed in force next to its reverse, each chat would lead to
  // the other. Both names now end at -100.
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
      // Ids follow the order in which the adds were spawned, even though many of them share a
      // transaction.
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
    // The table makes SQLite write a valid database to disk; a connection that writes nothing
    // would leave an empty file behind.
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
  // The three cases fail in different ways: content that SQLite cannot read, a readable database
  // that is not a queue, and a path whose directory does not exist, which SQLite will not create.
  for (const auto& c : cases) {
    auto opened = queue::Store::Open(c.file);
    ASSERT_TRUE(std::holds_alternative<Error>(opened)) << c.file;
    EXPECT_EQ(std::get<Error>(opened).message, c.error);
  }
}

TEST_F(QueueStore, ANewFileIsMadeAtTheCurrentSchemaVersion) {
  open(path());
  EXPECT_GE(queue::Store::SchemaVersion(), 1);
  EXPECT_EQ(pragma(path(), "user_version"), queue::Store::SchemaVersion());
  // The same number as the 1314016337 that the older schema in the next test sets in decimal.
  EXPECT_EQ(pragma(path(), "application_id"), 0x4E524C51);
}

// Files as the relay made them before the schema had a version: its write
// probe left the field at 0 or 1.
TEST_F(QueueStore, AnOlderFileIsBroughtUpToDateWithItsItems) {
  // Leaves one pending item, id 1, one given up, id 2, and a move from -7 to -100. The checks
  // below depend on these rows: the next id is 3, and an add for -7 must land in -100.
  const char* firstSchema = R"sql(
    CREATE TABLE items (
      id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL, trigger TEXT NOT NULL,
      text TEXT NOT NULL, queued_at INTEGER NOT NULL, state TEXT NOT NULL DEFAULT 'pending',
      attempts INTEGER NOT NULL DEFAULT 0, next_attempt_at INTEGER NOT NULL DEFAULT 0,
      last_error TEXT);
    CREATE INDEX items_waiting ON items (state, chat_id, id);
    CREATE TABLE chat_moves (from_chat TEXT PRIMARY KEY, to_chat TEXT NOT NULL);
    PRAGMA application_id = 1314016337;
    PRAGMA journal_mode = WAL;
    INSERT INTO items (chat_id, trigger, text, queued_at) VALUES ('-100', 'start', 'kept', 1);
    INSERT INTO items (chat_id, trigger, text, queued_at, state)
      VALUES ('-100', 'failure', 'refused', 2, 'given_up');
    INSERT INTO chat_moves VALUES ('-7', '-100');
  )sql";
  const struct {
    const char *file, *version;
  } cases[] = {{"version-0.db", "PRAGMA user_version = 0"},
               {"version-1.db", "PRAGMA user_version = 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string file = path(c.file);
    // The version statement is appended to the script, so the two files differ in nothing but that
    // field.
    run(file, std::string(firstSchema) + c.version);
    {
      auto store = open(file);
      ASSERT_TRUE(store);
      const queue::ItemsResult waiting = await(store->Waiting("-100", 0, 10));
      ASSERT_EQ(waiting.items.size(), 1u);
      EXPECT_EQ(waiting.items[0].text, "kept");
      const queue::CountsResult counts = await(store->Counts());
      EXPECT_EQ(counts.givenUp, 1);
      // Exercises two things carried over at once: the numbering goes on at 3, and the old move
      // still sends -7 to -100.
      const queue::AddResult added = await(store->Add({"-7", "success", "later", 3}));
      EXPECT_EQ(added.id, 3);
      EXPECT_EQ(added.chatId, "-100");
      EXPECT_FALSE(await(store->ProbeWrite()).error);
      EXPECT_FALSE(await(store->Sent("-100", 1700000000000)).error);  // the table of version 2
      EXPECT_EQ(await(store->SentSince(0)).sends.size(), 1u);
      queue::NewItem routed{"-100", "start", "routed", 4};
      routed.target = queue::ItemTarget{7, true, "db"};
      EXPECT_FALSE(await(store->Add(routed)).error);  // the table of version 3
      // The routed item has id 4, so a window that starts after 3 has it first. at() throws if the
      // window is empty, which fails the test instead of reading past the end.
      EXPECT_TRUE(await(store->Waiting("-100", 3, 10)).items.at(0).target);
    }
    EXPECT_EQ(pragma(file, "user_version"), queue::Store::SchemaVersion());
  }
}

TEST_F(QueueStore, ItemsOfOneNotificationAreStoredTogetherWithTheirTargets) {
  auto store = open(path());
  std::vector<queue::NewItem> items = {{"-1", "failure", "to one", 5},
                                       {"-2", "failure", "to two", 5}};
  items[1].target = queue::ItemTarget{7, true, "db-failures"};
  const queue::AddAllResult added = await(store->AddAll(items));
  ASSERT_FALSE(added.error);
  ASSERT_EQ(added.added.size(), 2u);
  EXPECT_EQ(added.added[1].chatId, "-2");

  EXPECT_FALSE(await(store->Waiting("-1", 0, 10)).items.at(0).target);  // follows "telegram"
  const queue::StoredItem two = await(store->Waiting("-2", 0, 10)).items.at(0);
  ASSERT_TRUE(two.target);
  EXPECT_EQ(two.target->threadId, 7);
  EXPECT_TRUE(two.target->silent);
  EXPECT_EQ(two.target->route, "db-failures");

  // The target goes with its item, so a later item of the same number cannot inherit it.
  ASSERT_FALSE(await(store->Delivered({added.added[1].id})).error);
  // Makes SQLite forget the highest id it has handed out. It then numbers from the largest id
  // still in the table, which is 1, so the next item gets the id 2 of the one just delivered. A
  // target row left behind under 2 would now show up on the new item.
  run(path(), "DELETE FROM sqlite_sequence");
  const queue::AddResult again = await(store->Add({"-2", "start", "new", 6}));
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.id, added.added[1].id);
  EXPECT_FALSE(await(store->Waiting("-2", 0, 10)).items.at(0).target);
}

TEST_F(QueueStore, AnItemKeepsItsButtonsAndAFileOfTheVersionBeforeThemGetsTheirColumn) {
  const std::string markup =
      R"({"inline_keyboard":[[{"text":"Open","url":"https://r.example/e/1"}]]})";
  { open(path()); }
  // Turns a file of the current version into one of version 3 by taking the column away and
  // setting the number back, so that the next open has to add the column again.
  run(path(), "ALTER TABLE items DROP COLUMN reply_markup; PRAGMA user_version = 3");
  auto store = open(path());
  ASSERT_TRUE(store);
  EXPECT_EQ(pragma(path(), "user_version"), queue::Store::SchemaVersion());
  queue::NewItem with{"-1", "failure", "with buttons", 5};
  with.replyMarkup = markup;
  ASSERT_FALSE(await(store->AddAll({with, {"-1", "failure", "without", 6}})).error);
  // Assigning the new store directly would open it while the old one still had the file; the reset
  // closes the old one first.
  store.reset();
  store = open(path());  // kept across a restart
  const queue::ItemsResult waiting = await(store->Waiting("-1", 0, 10));
  ASSERT_EQ(waiting.items.size(), 2u);
  EXPECT_EQ(waiting.items[0].replyMarkup, markup);
  EXPECT_EQ(waiting.items[1].replyMarkup, "");
}

TEST_F(QueueStore, ItemsOfOneNotificationAreAllStoredOrNone) {
  auto store = open(path());
  addAll(*store, 1);
  // Made after the first add, so the store's files exist and are measured. With a room of 0 no
  // file may outgrow the largest of them.
  FileSizeLimit limit(dir_, 0);
  std::vector<queue::NewItem> items = {{"-1", "failure", "small", 5},
                                       {"-2", "failure", std::string(1 << 20, 'x'), 5}};
  const queue::AddAllResult added = await(store->AddAll(items));
  limit.Lift();
  ASSERT_TRUE(added.error);
  EXPECT_TRUE(added.added.empty());
  EXPECT_TRUE(await(store->Waiting("-1", 0, 10)).items.empty());
}

TEST_F(QueueStore, TheMessageOfAnExecutionIsRememberedForItsLaterNotifications) {
  // The second argument makes the store remember sent messages and job outcomes, which is off in
  // the tests that leave it out.
  auto opened = queue::Store::Open(path(), true);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<queue::Store>>(opened));
  auto store = std::get<std::unique_ptr<queue::Store>>(std::move(opened));
  // Each item uses its trigger as its text too, and only a failure asks for a reply besides the
  // edit.
  const auto item = [](const char* trigger, std::int64_t execution, std::int64_t thread) {
    queue::NewItem n{"-100", trigger, trigger, 10};
    n.run = queue::ItemRun{execution, thread, std::nullopt, 0, 0};
    // The string_view compares characters; comparing the two pointers would not be reliable.
    if (std::string_view(trigger) == "failure") n.run->reply = "status";
    return n;
  };
  const queue::AddAllResult added =
      await(store->AddAll({item("start", 41, 0), item("failure", 41, 0), item("success", 41, 9),
                           item("start", 42, 0)}));
  ASSERT_FALSE(added.error);
  // Before the start is sent, nothing is known to edit.
  for (const auto& w : await(store->Waiting("-100", 0, 10)).items) EXPECT_EQ(w.run->messageId, 0);

  const std::int64_t start = added.added[0].id;
  // Delivering the start records message 7001 for execution 41 in chat -100, topic 0, sent at 1000
  // and kept for 600. Items 2 to 4 were queued before that, so the message id is looked up when a
  // window is read and not fixed when an item is added.
  ASSERT_FALSE(
      await(store->Delivered({start}, queue::SentMessageRecord{41, "-100", 0, 7001, 1000, 600}))
          .error);
  const auto waiting = await(store->Waiting("-100", 0, 10)).items;
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].run->messageId, 7001);  // the failure: same execution, same topic
  EXPECT_EQ(waiting[0].run->reply, "status");
  EXPECT_EQ(waiting[1].run->messageId, 0);  // another topic has a message of its own
  EXPECT_EQ(waiting[2].run->messageId, 0);  // another execution

  // After its edit the failure still waits, since its reply has yet to be sent, and it now carries
  // 7001 as the message to reply to.
  ASSERT_FALSE(await(store->Edited(waiting[0].id, 7001)).error);
  EXPECT_EQ(await(store->Waiting("-100", 0, 1)).items.at(0).run->replyTo, 7001);

  // Remembered messages older than their keep are forgotten with the next one remembered.
  ASSERT_FALSE(await(store->Delivered({waiting[2].id},
                                      queue::SentMessageRecord{42, "-100", 0, 7002, 1601, 600}))
                   .error);
  // The record just added was sent at 1601 with a keep of 600, so what was sent before 1001 is
  // dropped. Message 7001, sent at 1000, is just past that, and the failure of execution 41 has
  // nothing left to edit.
  EXPECT_EQ(await(store->Waiting("-100", 0, 1)).items.at(0).run->messageId, 0);
}

TEST_F(QueueStore, AJobsFailuresInARowAreCountedAsItsOutcomesAreQueued) {
  auto store = std::get<std::unique_ptr<queue::Store>>(queue::Store::Open(path(), true));
  // `before` is the number of failures in a row ahead of the step. For job j the failures at 100
  // and 102 make 2, which the success at 104 still sees before it ends the streak, so the one at
  // 105 sees 0. A start neither adds to the streak nor ends it, and job k is counted apart.
  const struct {
    const char* job;
    const char* trigger;
    std::int64_t at;
    std::int64_t before;
  } steps[] = {
      {"j", "failure", 100, 0},
      {"j", "start", 101, 1},
      {"j", "failure", 102, 1},
      {"k", "failure", 103, 0},
      {"j", "success", 104, 2},
      {"j", "success", 105, 0},
      {"k", "failure", 106, 1},
      // Outcomes are forgotten after 30 days.
      {"j", "failure", 200, 0},
      {"j", "failure", 200 + 30 * 86400 + 1, 0},
  };
  for (const auto& step : steps) {
    // No real count is negative, so -1 remaining here would show that the callback was never
    // called.
    std::int64_t seen = -1;
    // The items are passed with an empty text; what the callback returns is stored in its place,
    // once the count is known. The check after the loop reads that text back from the first item.
    const queue::AddAllResult added = await(store->AddAll(
        {{"-100", step.trigger, "", step.at}}, queue::StreakUpdate{step.job, step.trigger, step.at},
        [&seen](std::size_t, std::int64_t before) {
          seen = before;
          return "failures before: " + std::to_string(before);
        }));
    ASSERT_FALSE(added.error);
    EXPECT_EQ(seen, step.before) << step.job << " " << step.trigger << " at " << step.at;
  }
  EXPECT_EQ(await(store->Waiting("-100", 0, 1)).items.at(0).text, "failures before: 0");
}

TEST_F(QueueStore, AnOutcomeThatARouteDropsCountsInItsJobsStreak) {
  auto store = std::get<std::unique_ptr<queue::Store>>(queue::Store::Open(path(), true));
  streak_steps::ExpectDroppedOutcomesCount(*store, "-100", "job-dropped");
}

TEST_F(QueueStore, OnlyAFileThatRemembersGetsTheTablesForIt) {
  open(path());
  // Every table and index takes at least one page of its own, so a table added for all files would
  // raise this number. A deliberate change to the basic schema has to change it too.
  EXPECT_EQ(pragma(path(), "page_count"), 9);  // no more than before routes and edits
  auto store = std::get<std::unique_ptr<queue::Store>>(queue::Store::Open(path(), true));
  // Opened again with remembering on, the same file must have gained the tables. No item is
  // delivered here; the call only has a message to record.
  ASSERT_FALSE(await(store->Delivered({}, queue::SentMessageRecord{1, "-1", 0, 2, 3, 4})).error);
}

TEST_F(QueueStore, AFileOfANewerVersionIsRefusedAndLeftAsItIs) {
  open(path());
  const int newer = queue::Store::SchemaVersion() + 1;
  // One above the version this build knows, so the test stays valid when the schema moves on.
  run(path(), "PRAGMA user_version = " + std::to_string(newer));
  auto opened = queue::Store::Open(path());
  ASSERT_TRUE(std::holds_alternative<Error>(opened));
  EXPECT_EQ(std::get<Error>(opened).message,
            path() + ": the queue file is of a newer version (" + std::to_string(newer) +
                ") than this relay knows (" + std::to_string(queue::Store::SchemaVersion()) + ")");
  // The refusal must come before any migration step, or the newer file would have been marked with
  // the older version.
  EXPECT_EQ(pragma(path(), "user_version"), newer);
}

// One notification too large for the room left must fail alone: the others
// that share its transaction, and the reads and probes beside it, land.
TEST_F(QueueStore, AWriteThatDoesNotFitFailsAloneInItsBatch) {
  const struct {
    const char* name;
    size_t bytes;  // within the page cache, it fails at COMMIT; beyond, while inserting
  } cases[] = {{"fails at commit", 1u << 20}, {"fails while inserting", 4u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path((std::to_string(c.bytes) + ".db").c_str());
    auto store = open(file);
    ASSERT_FALSE(await(store->Add({"-100", "start", "before", 1})).error);
    // 512 KiB holds all the small items but neither large text. Being declared after the store,
    // the limit is also lifted before the store closes if an ASSERT leaves the loop early.
    FileSizeLimit limit(dir_, 512 * 1024);

    boost::asio::io_context io;
    // Indexes 0 to 12 give twelve small items with the large one at 4, so the batch has items both
    // before and after the one that fails.
    constexpr int kSmall = 12, kBig = 4;
    std::vector<queue::AddResult> added(kSmall + 1);
    queue::CountsResult counts;
    queue::WriteResult probe;
    for (int i = 0; i <= kSmall; ++i) {
      std::string text = "small ";
      text += std::to_string(i);
      if (i == kBig) text.assign(c.bytes, 'x');
      boost::asio::co_spawn(io, store->Add({"-100", "success", std::move(text), i}),
                            [&added, i](std::exception_ptr, queue::AddResult r) { added[i] = r; });
      // The read and the probe are queued right behind the large item, to sit in the middle of the
      // writes around the failure.
      if (i == kBig + 1) {
        boost::asio::co_spawn(io, store->Counts(),
                              [&](std::exception_ptr, queue::CountsResult r) { counts = r; });
        boost::asio::co_spawn(io, store->ProbeWrite(),
                              [&](std::exception_ptr, queue::WriteResult r) { probe = r; });
      }
    }
    io.run();

    ASSERT_TRUE(added[kBig].error);
    EXPECT_EQ(added[kBig].error->message.find("fail"), std::string::npos)
        << added[kBig].error->message;
    // Hides the fixture's ids() for the rest of the loop body.
    std::vector<std::int64_t> ids;
    for (int i = 0; i <= kSmall; ++i) {
      if (i == kBig) continue;
      EXPECT_FALSE(added[i].error) << i << ": " << added[i].error->message;
      ids.push_back(added[i].id);
    }
    EXPECT_FALSE(counts.error);
    EXPECT_FALSE(probe.error) << probe.error->message;
    limit.Lift();
    const queue::ItemsResult waiting = await(store->Waiting("-100", 0, 100));
    // The twelve small items and the one added before the limit make 13. The longest small text
    // has 8 bytes, so the length check below would catch the large one.
    ASSERT_EQ(waiting.items.size(), static_cast<size_t>(kSmall) + 1);
    for (const auto& item : waiting.items) EXPECT_LT(item.text.size(), 100u);
    // adjacent_find compares neighbours only, so equal ids have to be brought together first. Each
    // caller must be told the id its item finally has, even if the batch had to be taken back in
    // part.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id given twice";
  }
}

// What a failed write left in the log is given back once a write lands.
TEST_F(QueueStore, TheFirstWriteAfterAFailureEmptiesTheLog) {
  auto store = open(path());
  ASSERT_FALSE(await(store->Add({"-100", "start", "before", 1})).error);
  // SQLite keeps its write-ahead log beside the database, under the same name with "-wal" added.
  const fs::path log = path("queue.db-wal");
  const auto grown = fs::file_size(log);
  EXPECT_GT(grown, 0u);
  {
    // The text of 64 KiB is far larger than the 4096 bytes of room. The block ends the limit right
    // after the failed add.
    FileSizeLimit limit(dir_, 4096);
    ASSERT_TRUE(await(store->Add({"-100", "start", std::string(64 * 1024, 'x'), 2})).error);
  }
  EXPECT_GE(fs::file_size(log), grown);
  ASSERT_FALSE(await(store->ProbeWrite()).error);
  // The probe stores no item, yet its success is enough to cut the log from at least `grown` bytes
  // to nothing.
  EXPECT_EQ(fs::file_size(log), 0u);
  ASSERT_FALSE(await(store->Add({"-100", "start", "after", 3})).error);
  EXPECT_GT(fs::file_size(log), 0u) << "a write that follows one that worked keeps the log";
  ASSERT_FALSE(await(store->Add({"-100", "start", "later", 4})).error);
  // "before", "after" and "later" are waiting. The add that failed and the probe left no item.
  EXPECT_EQ(await(store->Counts()).pending, 3);
}

TEST_F(QueueStore, AFailedWriteIsReportedUntilAnyWriteSucceeds) {
  auto store = open(path());
  ASSERT_FALSE(await(store->Add({"-100", "start", "before", 1})).error);
  EXPECT_FALSE(await(store->Counts()).writeFailing);
  FileSizeLimit limit(dir_, 0);

  const queue::AddResult first = await(store->Add({"-100", "start", "no room", 2}));
  ASSERT_TRUE(first.error);
  const queue::AddResult second = await(store->Add({"-100", "start", "no room", 3}));
  ASSERT_TRUE(second.error);
  // Each failure tells its own cause, not the one before it.
  EXPECT_EQ(second.error->message, first.error->message);
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // message begins with "commit: ". So small an item still fits in the page cache, and the lack of
  // room shows only at the commit.
  EXPECT_EQ(first.error->message.rfind("commit: ", 0), 0u) << first.error->message;
  EXPECT_TRUE(await(store->ProbeWrite()).error);
  EXPECT_TRUE(await(store->ChatMoved("-100", "-1009")).error);
  const queue::CountsResult counts = await(store->Counts());
  EXPECT_FALSE(counts.error) << "reads go on while writes fail";
  // The flag and the error are separate: the counts themselves were read correctly, while the last
  // write had failed.
  EXPECT_TRUE(counts.writeFailing);
  EXPECT_EQ(counts.pending, 1);

  limit.Lift();
  // A probe is enough to clear the flag, so recovery can be noticed without a new item to store.
  EXPECT_FALSE(await(store->ProbeWrite()).error);
  EXPECT_FALSE(await(store->Counts()).writeFailing);
  // The move that failed left nothing behind, on disk or in memory.
  const queue::AddResult after = await(store->Add({"-100", "start", "room again", 4}));
  ASSERT_FALSE(after.error) << after.error->message;
  EXPECT_EQ(after.chatId, "-100");
  // The two adds that failed used up no ids, because the rollback also undid their numbering; the
  // next item after 1 is 2.
  EXPECT_EQ(after.id, 2);
}

}  // namespace
