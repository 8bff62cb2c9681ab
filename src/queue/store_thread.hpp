// store_thread.hpp -- the store's own thread: calls queued, written together, answered apart
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cross_thread_result.hpp"
#include "base/error.hpp"
#include "queue/store_health.hpp"

namespace queue {

// One call to the store thread. Its outcome is its own: a job that fails
// leaves the others that share its transaction as they were.
struct StoreJob {
  enum class Kind {
    Read,   // runs after the batch's writes, outside any write transaction
    Write,  // joins the batch's transaction, in a savepoint of its own
    Probe,  // a write in a transaction of its own, so it cannot fail another's
  };
  StoreJob(Kind k, std::int64_t b) : kind(k), bytes(b) {}
  virtual ~StoreJob() = default;
  // Before any write of its batch runs: sends what this one will ask the
  // database, so that the batch's questions share one round trip. Run asks
  // for itself whatever was not sent.
  virtual void SendAhead() {}
  virtual MaybeError Run() = 0;
  // Whether it may run while the batch before it commits in another session:
  // it reads nothing that batch writes but what a unique index makes it wait for.
  virtual bool MayOverlap() const { return false; }
  // `failure`, when set, replaces what Run produced: its work did not last.
  virtual void Finish(const MaybeError& failure) = 0;
  const Kind kind;
  const std::int64_t bytes;  // how much text the job stores
};

// What the group commit needs of the database under it. What the calls keep
// in memory beside the database goes back with the writes that are undone, so
// Begin and Savepoint also take note of it.
class StoreTransactions {
 public:
  virtual MaybeError Begin() = 0;
  virtual MaybeError Savepoint() = 0;
  // Takes back the writes since the savepoint; false when the transaction
  // itself is gone (the database may end it after an I/O error).
  virtual bool UndoSavepoint() = 0;
  virtual MaybeError ReleaseSavepoint() = 0;
  virtual MaybeError Commit() = 0;
  // The last Commit failed without an answer: its writes may stand or not.
  virtual bool OutcomeUnknown() const { return false; }
  // Takes back the whole transaction, if one is still open.
  virtual void Rollback() = 0;
  // After each write of the batch sent ahead what it will ask: sends what
  // they gathered, for a database that asks it all in one go, and puts it on
  // its way, so that the server works on it while this thread answers the
  // batch before.
  virtual void SendAsked() {}

  // How many sessions can hold a transaction at once. With two, a batch's
  // writes run in one while the batch before it commits in the other; the
  // calls above then act in the session UseSession chose.
  virtual int Sessions() const { return 1; }
  virtual void UseSession(int) {}
  // Sends COMMIT without waiting for it: true once it has all gone out, so
  // that nothing of it waits for this thread. AwaitCommit then answers for it
  // as Commit would, whatever this returned.
  virtual bool SendCommit() { return false; }
  virtual MaybeError AwaitCommit() { return Commit(); }
  // Back at this session's batch after answering the one before: its
  // statements' time is counted from now, not from its Begin, so that
  // waiting for another batch's commit does not use it up.
  virtual void Resume() {}

 protected:
  ~StoreTransactions() = default;
};

// The write probe's room: a summary is a few KiB. After one failed to fit,
// the probe writes well more than it did, up to a limit: a write that failed
// half way leaves log space behind that a write of the same size could take
// without the disk having room.
inline std::int64_t ProbeRoom(std::int64_t failedBytes) {
  constexpr std::int64_t kProbeRoomLimit = 64 * 1024;
  constexpr std::int64_t kProbeMargin = 16 * 1024;
  if (failedBytes == 0) return 0;
  return std::min(2 * failedBytes + kProbeMargin, kProbeRoomLimit);
}

// No flood limit looks further back than this.
inline constexpr std::int64_t kSendsKeptMs = 61000;

class StoreThread {
 public:
  explicit StoreThread(StoreTransactions& database) : database_(database) {}
  ~StoreThread() { Stop(); }
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  void Start();
  // Writes what still waits, then ends the thread.
  void Stop();

  // Runs `work()` on the thread; the caller resumes on its own executor with
  // its result once that is committed and synced. `bytes`: the text it stores.
  template <typename Result, typename Work>
  boost::asio::awaitable<Result> Call(StoreJob::Kind kind, std::int64_t bytes, Work work);

  // Waits, at most `limit`, until nothing is waiting to be written and no
  // transaction is running; true when that was reached.
  bool WaitUntilWritten(std::chrono::milliseconds limit);
  // Transactions committed so far.
  std::uint64_t Commits() const { return commits_.load(std::memory_order_relaxed); }

  // On the store thread only: whether the last write failed, and the most
  // text that writes failed to store since the last one that succeeded.
  bool WriteFailing() const { return writeFailing_; }
  std::int64_t FailedBytes() const { return failedBytes_; }
  // From any thread, at once.
  StoreHealth Health() const;

 private:
  template <typename Result, typename Work>
  struct JobFor;
  // A batch on its way: its writes run in `session`'s transaction.
  struct Batch {
    std::vector<std::unique_ptr<StoreJob>> jobs;
    std::vector<StoreJob*> writes;
    std::vector<MaybeError> ownFailure;  // of each write
    bool together = false;               // the writes still share their transaction
    int session = 0;
  };

  void submit(std::unique_ptr<StoreJob> job);
  void run();
  bool moreWaiting();
  // Writes `jobs`; the batch whose COMMIT is still on its way, if it is left so.
  std::optional<Batch> write(std::vector<std::unique_ptr<StoreJob>> jobs,
                             std::optional<Batch> flying);
  // Whether the batch's writes may go while the one before them commits.
  static bool mayOverlap(const Batch& b);
  void runTogether(Batch& b);
  // Begins the batch's transaction and sends what its writes will ask.
  void beginTogether(Batch& b);
  // Runs the writes, each in its savepoint, once beginTogether has.
  void runWrites(Batch& b);
  // Answers the batch's writes once `commitFailure` (of a batch still
  // together) is known, then runs its probes and reads.
  void answer(Batch& b, const MaybeError& commitFailure);
  // The failure of a commit whose outcome is unknown, if there was one.
  MaybeError settle(Batch& b, const MaybeError& commitFailure);
  MaybeError writeAlone(StoreJob& job);
  MaybeError writeEachAlone(const std::vector<StoreJob*>& jobs,
                            std::vector<MaybeError>& ownFailure);
  const MaybeError& noted(const StoreJob& job, const MaybeError& outcome);

  StoreTransactions& database_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable written_;  // a transaction has ended
  bool stopping_ = false;
  bool writing_ = false;
  bool writeFailing_ = false;
  std::int64_t failedBytes_ = 0;
  std::vector<std::unique_ptr<StoreJob>> waiting_;
  std::atomic<std::uint64_t> commits_{0};
  // Steady-clock nanoseconds at which the batch under way began; 0: none.
  std::atomic<std::int64_t> busySince_{0};
  mutable std::mutex healthLock_;  // for the two below, which other threads read
  bool shownFailing_ = false;
  std::string shownFailure_;
};

template <typename Result, typename Work>
struct StoreThread::JobFor final : StoreJob {
  JobFor(Kind k, std::int64_t b, Work w, std::unique_ptr<ResultSink<Result>> s)
      : StoreJob(k, b), work(std::move(w)), sink(std::move(s)) {}
  void SendAhead() override {
    if constexpr (requires { work.Ahead(); }) work.Ahead();
  }
  bool MayOverlap() const override {
    if constexpr (requires { work.MayOverlap(); }) {
      return work.MayOverlap();
    } else {
      return false;
    }
  }
  MaybeError Run() override {
    result = work();
    return result.error;
  }
  void Finish(const MaybeError& failure) override {
    if (failure) {
      result = Result();
      result.error = failure;
    }
    sink->Deliver(std::move(result));
  }
  Work work;
  std::unique_ptr<ResultSink<Result>> sink;
  Result result;
};

template <typename Result, typename Work>
boost::asio::awaitable<Result> StoreThread::Call(StoreJob::Kind kind, std::int64_t bytes,
                                                 Work work) {
  return AwaitWorker<Result>([this, kind, bytes, work = std::move(work)](
                                 std::unique_ptr<ResultSink<Result>> done) mutable {
    submit(std::make_unique<JobFor<Result, Work>>(kind, bytes, std::move(work), std::move(done)));
  });
}

}  // namespace queue
