// store_thread_test.cpp -- the group commit across two sessions, on a database that answers at once
//
// While one batch's COMMIT is on its way in one session, the next batch's
// statements go out in the other. The callers of the batch before must hear
// back as soon as its commit is answered, not once the server has also
// worked through the batch behind it.
#include "queue/store_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Two sessions whose statements all succeed at once.
struct TwoSessions final : queue::StoreTransactions {
  MaybeError Begin() override { return std::nullopt; }
  MaybeError Savepoint() override { return std::nullopt; }
  bool UndoSavepoint() override { return true; }
  MaybeError ReleaseSavepoint() override { return std::nullopt; }
  MaybeError Commit() override { return std::nullopt; }
  void Rollback() override {}
  int Sessions() const override { return 2; }
  bool SendCommit() override {
    commitsSent.fetch_add(1);
    return true;
  }
  MaybeError AwaitCommit() override { return std::nullopt; }
  std::atomic<int> commitsSent{0};
};

class Latch {
 public:
  void Set() {
    {
      std::lock_guard guard(lock_);
      set_ = true;
    }
    changed_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

struct Done {
  MaybeError error;
};

// A write that may run while the batch before it commits.
struct OverlappingWrite {
  std::function<void()> body;
  bool MayOverlap() const { return true; }
  Done operator()() {
    body();
    return {};
  }
};

TEST(StoreThread, ABatchIsAnsweredBeforeTheBatchBehindItRuns) {
  TwoSessions db;
  queue::StoreThread thread(db);
  thread.Start();
  boost::asio::io_context io;
  auto busy = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  Latch firstRunning, secondSent, firstAnswered;
  bool answeredBeforeSecondRan = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await thread.Call<Done>(queue::StoreJob::Kind::Write, 0, OverlappingWrite{[&] {
                                     firstRunning.Set();
                                     secondSent.WaitFor(5s);
                                     // The second is queued moments after it is sent, so
                                     // that this batch ends with a batch waiting behind it.
                                     std::this_thread::sleep_for(100ms);
                                   }});
        firstAnswered.Set();
      },
      boost::asio::detached);
  ASSERT_TRUE(firstRunning.WaitFor(5s));
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        secondSent.Set();
        co_await thread.Call<Done>(queue::StoreJob::Kind::Write, 0, OverlappingWrite{[&] {
                                     answeredBeforeSecondRan = firstAnswered.WaitFor(5s);
                                   }});
      },
      boost::asio::detached);
  ASSERT_TRUE(thread.WaitUntilWritten(20s));
  busy.reset();
  loop.join();
  thread.Stop();

  ASSERT_EQ(db.commitsSent.load(), 1) << "the first batch should have committed behind the second";
  EXPECT_TRUE(answeredBeforeSecondRan);
}

}  // namespace
