// store_thread.cpp -- the store's own thread: calls queued, written together, answered apart
//
// Group commit: the thread takes everything that arrived while the last
// transaction ran and writes it in one, so a burst of notifications costs a
// few fsyncs rather than one each. Sharing a transaction must not mean sharing
// a fate: each write runs in a savepoint of its own, and one whose statements
// fail takes back only its own. When the transaction as a whole is lost (its
// COMMIT fails, or SQLite ended it after an I/O error), each write that had
// not failed on its own goes again alone, so those that fit still land and
// only those that do not are refused. Before the first write runs, each may
// send what it will ask, so that the batch's questions share one wait for
// their answers. Reads run after the batch's writes and see them; the write
// probe always goes alone, so it can fail nobody else.
//
// A COMMIT that got no answer may stand or not. Its writes are refused all
// the same (a 202 promises the item is kept) but never written again alone,
// since one that stood would then stand twice: a later read finds it, and a
// copy key makes the sender's retry harmless. Once one transaction's outcome
// is unknown, the batch's other writes fail with it rather than each wait
// for the database in turn: a call queued behind a stuck one waits for that
// one and its own, never for every call ahead of it.
#include "queue/store_thread.hpp"

#include <algorithm>

namespace queue {

void StoreThread::Start() {
  thread_ = std::thread([this] { run(); });
}

void StoreThread::Stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool StoreThread::WaitUntilWritten(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  return written_.wait_for(guard, limit, [&] { return waiting_.empty() && !writing_; });
}

void StoreThread::submit(std::unique_ptr<StoreJob> job) {
  {
    std::lock_guard guard(lock_);
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void StoreThread::run() {
  std::optional<Batch> flying;  // committing in its session while the next batch runs
  for (;;) {
    std::vector<std::unique_ptr<StoreJob>> jobs;
    {
      std::unique_lock guard(lock_);
      if (!flying) wake_.wait(guard, [&] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty() && !flying) return;  // stopping, with nothing left to write
      jobs.swap(waiting_);
      writing_ = true;
    }
    if (!flying) {
      busySince_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
    }
    flying = write(std::move(jobs), std::move(flying));
    if (flying) continue;
    busySince_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard guard(lock_);
      writing_ = false;
    }
    written_.notify_all();
  }
}

bool StoreThread::moreWaiting() {
  std::lock_guard guard(lock_);
  return !waiting_.empty();
}

bool StoreThread::mayOverlap(const Batch& b) {
  return !b.writes.empty() && std::all_of(b.writes.begin(), b.writes.end(),
                                          [](const StoreJob* job) { return job->MayOverlap(); });
}

// Two batches at most are under way, in two sessions: the one before only
// waits for its COMMIT, which went out before this batch's first statement.
// Its commit is answered as soon as this batch's questions are on their
// way, so that its callers hear back while the server works on them, and
// before this one's COMMIT is sent, so that batches commit in the order they
// ran and a chat's items become visible in the order of their ids, as with
// one session. Should the one before fail, this batch's transaction is taken
// back before that one's writes go again alone (they would wait for its
// claims), and it runs again after them, as it does when it did not hold
// together in its session.
std::optional<StoreThread::Batch> StoreThread::write(std::vector<std::unique_ptr<StoreJob>> jobs,
                                                     std::optional<Batch> flying) {
  Batch next;
  next.jobs = std::move(jobs);
  for (auto& job : next.jobs) {
    if (job->kind == StoreJob::Kind::Write) next.writes.push_back(job.get());
  }
  if (flying && !mayOverlap(next)) {
    database_.UseSession(flying->session);
    answer(*flying, database_.AwaitCommit());
    flying.reset();
  }
  if (flying) next.session = 1 - flying->session;
  database_.UseSession(next.session);
  beginTogether(next);
  if (flying) {
    database_.UseSession(flying->session);
    const MaybeError failure = database_.AwaitCommit();
    if (failure) {
      database_.UseSession(next.session);
      database_.Rollback();
      database_.UseSession(flying->session);
      next.together = false;
    }
    answer(*flying, failure);
    database_.UseSession(next.session);
    database_.Resume();
  }
  if (next.together) runWrites(next);
  // Run again in the session that has just answered: the other may be the
  // reason the batch did not hold together (its connection lost, say).
  if (flying && !next.together) {
    database_.Rollback();
    next.session = flying->session;
    database_.UseSession(next.session);
    runTogether(next);
  }
  if (!next.together) {
    answer(next, std::nullopt);
    return std::nullopt;
  }
  if (database_.Sessions() > 1 && mayOverlap(next) && moreWaiting()) {
    if (database_.SendCommit()) return next;
    answer(next, database_.AwaitCommit());
    return std::nullopt;
  }
  answer(next, database_.Commit());
  return std::nullopt;
}

void StoreThread::runTogether(Batch& b) {
  beginTogether(b);
  runWrites(b);
}

void StoreThread::beginTogether(Batch& b) {
  b.ownFailure.assign(b.writes.size(), std::nullopt);
  b.together = !b.writes.empty() && !database_.Begin();
  if (b.together) {
    for (StoreJob* job : b.writes) job->SendAhead();
    database_.SendAsked();
  }
}

void StoreThread::runWrites(Batch& b) {
  for (size_t i = 0; b.together && i < b.writes.size(); ++i) {
    if (database_.Savepoint()) {
      b.together = false;
      break;
    }
    MaybeError failure = b.writes[i]->Run();
    if (failure) {
      b.together = database_.UndoSavepoint();
      if (b.together) b.ownFailure[i] = std::move(failure);
    }
    b.together = b.together && !database_.ReleaseSavepoint();
  }
}

void StoreThread::answer(Batch& b, const MaybeError& commitFailure) {
  const MaybeError unknown = settle(b, commitFailure);
  for (auto& job : b.jobs) {
    if (job->kind == StoreJob::Kind::Probe) {
      job->Finish(noted(*job, unknown ? unknown : writeAlone(*job)));
    }
  }
  for (auto& job : b.jobs) {
    if (job->kind == StoreJob::Kind::Read) {
      job->Run();
      job->Finish(std::nullopt);
    }
  }
}

MaybeError StoreThread::settle(Batch& b, const MaybeError& commitFailure) {
  const std::vector<StoreJob*>& jobs = b.writes;
  std::vector<MaybeError>& ownFailure = b.ownFailure;
  if (jobs.empty()) return std::nullopt;
  if (b.together && !commitFailure) {
    commits_.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i]->Finish(noted(*jobs[i], ownFailure[i]));
    return std::nullopt;
  }
  database_.Rollback();
  MaybeError unknown;
  if (b.together && database_.OutcomeUnknown()) {
    unknown = commitFailure;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (!ownFailure[i]) ownFailure[i] = commitFailure;
    }
  } else {
    unknown = writeEachAlone(jobs, ownFailure);
  }
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i]->Finish(noted(*jobs[i], ownFailure[i]));
  return unknown;
}

MaybeError StoreThread::writeEachAlone(const std::vector<StoreJob*>& jobs,
                                       std::vector<MaybeError>& ownFailure) {
  MaybeError unknown;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (ownFailure[i]) continue;
    ownFailure[i] = unknown ? unknown : writeAlone(*jobs[i]);
    if (ownFailure[i] && database_.OutcomeUnknown()) unknown = ownFailure[i];
  }
  return unknown;
}

MaybeError StoreThread::writeAlone(StoreJob& job) {
  MaybeError failure = database_.Begin();
  if (!failure) failure = job.Run();
  if (!failure) failure = database_.Commit();
  if (failure) {
    database_.Rollback();
  } else {
    commits_.fetch_add(1, std::memory_order_relaxed);
  }
  return failure;
}

StoreHealth StoreThread::Health() const {
  StoreHealth h;
  const std::int64_t since = busySince_.load(std::memory_order_relaxed);
  if (since != 0) {
    const std::chrono::steady_clock::time_point began{std::chrono::steady_clock::duration(since)};
    h.busyFor = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
  }
  std::lock_guard guard(healthLock_);
  h.writeFailing = shownFailing_;
  h.failure = shownFailure_;
  return h;
}

// Keeps how the last write fared, for the probe and the figures; passes the
// outcome on.
const MaybeError& StoreThread::noted(const StoreJob& job, const MaybeError& outcome) {
  if (outcome) {
    writeFailing_ = true;
    failedBytes_ = std::max(failedBytes_, job.bytes);
  } else {
    writeFailing_ = false;
    // A small write can fit where a summary did not: the probe stays as large
    // as what failed until something that large, or the probe itself, fits.
    if (job.kind == StoreJob::Kind::Probe || job.bytes >= failedBytes_) failedBytes_ = 0;
  }
  std::lock_guard guard(healthLock_);
  shownFailing_ = writeFailing_;
  shownFailure_ = outcome ? outcome->message : std::string();
  return outcome;
}

}  // namespace queue
