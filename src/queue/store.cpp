#include "queue/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/cross_thread_result.hpp"
#include "queue/sqlite_file.hpp"
#include "queue/store_schema.hpp"

namespace queue {
namespace {

constexpr const char* kProbeWrite =
    "INSERT OR REPLACE INTO write_probe (id, room) VALUES (1, zeroblob(?1))";
// A summary is a few KiB. After one failed to fit, the probe writes well more
// than it did, up to a limit: a write that failed half way leaves log space
// behind that a write of the same size could take without the disk having room.
constexpr std::int64_t kProbeRoomLimit = 64 * 1024;
constexpr std::int64_t kProbeMargin = 16 * 1024;

std::int64_t probeRoom(std::int64_t failedBytes) {
  if (failedBytes == 0) return 0;
  return std::min(2 * failedBytes + kProbeMargin, kProbeRoomLimit);
}

// No flood limit looks further back than this.
constexpr std::int64_t kSendsKeptMs = 61000;

// One request to the store thread. Its outcome is its own: a job that fails
// leaves the others that share its transaction as they were.
struct Job {
  enum class Kind {
    Read,   // runs after the batch's writes, outside any write transaction
    Write,  // joins the batch's transaction, in a savepoint of its own
    Probe,  // a write in a transaction of its own, so it cannot fail another's
  };
  Job(Kind k, std::int64_t b) : kind(k), bytes(b) {}
  virtual ~Job() = default;
  virtual MaybeError Run(Store::Impl& store) = 0;
  // `failure`, when set, replaces what Run produced: its work did not last.
  virtual void Finish(const MaybeError& failure) = 0;
  const Kind kind;
  const std::int64_t bytes;  // how much text the job stores
};

template <typename Result, typename Work>
struct JobFor final : Job {
  JobFor(Kind k, std::int64_t b, Work w, std::unique_ptr<ResultSink<Result>> s)
      : Job(k, b), work(std::move(w)), sink(std::move(s)) {}
  MaybeError Run(Store::Impl& store) override {
    result = work(store);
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

}  // namespace

struct Store::Impl {
  explicit Impl(sqlite3* db) : file(db) {}

  ~Impl() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Job>> batch;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return stopping || !waiting.empty(); });
        if (waiting.empty()) return;  // stopping, with nothing left to write
        batch.swap(waiting);
        writing = true;
      }
      commit(batch);
      {
        std::lock_guard guard(lock);
        writing = false;
      }
      written.notify_all();
    }
  }

  // Everything that arrived while the last transaction ran.
  void commit(std::vector<std::unique_ptr<Job>>& batch) {
    std::vector<Job*> writes;
    for (auto& job : batch) {
      if (job->kind == Job::Kind::Write) writes.push_back(job.get());
    }
    writeTogether(writes);
    for (auto& job : batch) {
      if (job->kind == Job::Kind::Probe) job->Finish(noted(*job, writeAlone(*job)));
    }
    for (auto& job : batch) {
      if (job->kind == Job::Kind::Read) {
        job->Run(*this);
        job->Finish(std::nullopt);
      }
    }
  }

  // One transaction for all, each job in a savepoint, so that a job whose
  // statements fail takes back only its own. When the transaction itself is
  // lost (COMMIT fails, or SQLite ended it after an I/O error), every job that
  // had not failed on its own goes again in a transaction of its own, so that
  // those that fit still land.
  void writeTogether(const std::vector<Job*>& jobs) {
    if (jobs.empty()) return;
    std::vector<MaybeError> ownFailure(jobs.size());
    const auto movesBefore = moves;
    bool together = !file.Exec("BEGIN IMMEDIATE", "begin");
    for (size_t i = 0; together && i < jobs.size(); ++i) {
      const auto movesAtJob = moves;
      if (file.Exec("SAVEPOINT job", "savepoint")) {
        together = false;
        break;
      }
      MaybeError failure = jobs[i]->Run(*this);
      if (failure) {
        moves = movesAtJob;
        together = file.InTransaction() && !file.Exec("ROLLBACK TO job", "rollback");
        if (together) ownFailure[i] = std::move(failure);
      }
      together = together && !file.Exec("RELEASE job", "release");
    }
    together = together && !file.Exec("COMMIT", "commit");
    if (together) {
      commits.fetch_add(1, std::memory_order_relaxed);
      for (size_t i = 0; i < jobs.size(); ++i) jobs[i]->Finish(noted(*jobs[i], ownFailure[i]));
      return;
    }
    if (file.InTransaction()) file.Exec("ROLLBACK", "rollback");
    moves = movesBefore;
    for (size_t i = 0; i < jobs.size(); ++i) {
      MaybeError failure = ownFailure[i] ? ownFailure[i] : writeAlone(*jobs[i]);
      jobs[i]->Finish(noted(*jobs[i], failure));
    }
  }

  MaybeError writeAlone(Job& job) {
    const auto movesBefore = moves;
    MaybeError failure = file.Exec("BEGIN IMMEDIATE", "begin");
    if (!failure) failure = job.Run(*this);
    if (!failure) failure = file.Exec("COMMIT", "commit");
    if (failure) {
      if (file.InTransaction()) file.Exec("ROLLBACK", "rollback");
      moves = movesBefore;
    } else {
      commits.fetch_add(1, std::memory_order_relaxed);
    }
    return failure;
  }

  // Keeps how the last write fared, for the probe and the figures; passes
  // the outcome on.
  const MaybeError& noted(const Job& job, const MaybeError& outcome) {
    if (outcome) {
      writeFailing = true;
      failedBytes = std::max(failedBytes, job.bytes);
    } else {
      writeFailing = false;
      // A small write can fit where a summary did not: the probe stays as large
      // as what failed until something that large, or the probe itself, fits.
      if (job.kind == Job::Kind::Probe || job.bytes >= failedBytes) failedBytes = 0;
    }
    return outcome;
  }

  std::string followMoves(std::string chat) const {
    // A chain of moves ends; a cycle cannot form, but the bound keeps that a fact.
    for (int hops = 0; hops < 16; ++hops) {
      auto it = moves.find(chat);
      if (it == moves.end()) break;
      chat = it->second;
    }
    return chat;
  }

  SqliteFile file;
  std::unordered_map<std::string, std::string> moves;  // from chat -> to chat
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable written;  // a transaction has ended
  bool stopping = false;
  bool writing = false;
  // On the store thread only: whether the last write failed, and the most
  // text that writes failed to store since the last one that succeeded.
  bool writeFailing = false;
  std::int64_t failedBytes = 0;
  std::vector<std::unique_ptr<Job>> waiting;
  std::atomic<std::uint64_t> commits{0};
};

namespace {

template <typename Result, typename Work>
boost::asio::awaitable<Result> submit(Store::Impl& store, Job::Kind kind, Work work,
                                      std::int64_t bytes = 0) {
  return AwaitWorker<Result>([&store, kind, bytes, work = std::move(work)](
                                 std::unique_ptr<ResultSink<Result>> done) mutable {
    {
      std::lock_guard guard(store.lock);
      store.waiting.push_back(
          std::make_unique<JobFor<Result, Work>>(kind, bytes, std::move(work), std::move(done)));
    }
    store.wake.notify_one();
  });
}

}  // namespace

std::variant<std::unique_ptr<Store>, Error> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  auto impl = std::make_unique<Impl>(db);
  if (opened != SQLITE_OK) return Error{impl->file.Describe("open " + path)};
  if (MaybeError e = PrepareFile(impl->file, path)) return *e;
  if (MaybeError e = impl->file.Query(
          "SELECT from_chat, to_chat FROM chat_moves",
          [&](sqlite3_stmt* st) { impl->moves[ColumnText(st, 0)] = ColumnText(st, 1); })) {
    return Error{path + ": " + e->message};
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

int Store::SchemaVersion() { return StoreSchemaVersion(); }

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

boost::asio::awaitable<AddResult> Store::Add(NewItem item) {
  const auto bytes = static_cast<std::int64_t>(item.text.size());
  return submit<AddResult>(
      *impl_, Job::Kind::Write,
      [item = std::move(item)](Impl& s) {
        AddResult r;
        r.chatId = s.followMoves(item.chatId);
        r.error = s.file.Change(
            "INSERT INTO items (chat_id, trigger, text, queued_at) VALUES (?1, ?2, ?3, ?4)",
            std::string_view(r.chatId), std::string_view(item.trigger), std::string_view(item.text),
            item.queuedAt);
        if (!r.error) r.id = s.file.LastRowId();
        return r;
      },
      bytes);
}

boost::asio::awaitable<ChatsResult> Store::WaitingChats() {
  return submit<ChatsResult>(*impl_, Job::Kind::Read, [](Impl& s) {
    ChatsResult r;
    r.error = s.file.Query("SELECT DISTINCT chat_id FROM items WHERE state = 'pending'",
                           [&](sqlite3_stmt* st) { r.chatIds.push_back(ColumnText(st, 0)); });
    return r;
  });
}

boost::asio::awaitable<ItemsResult> Store::Waiting(std::string chatId, std::int64_t afterId,
                                                   std::size_t limit, std::size_t maxBytes) {
  return submit<ItemsResult>(
      *impl_, Job::Kind::Read, [chatId = std::move(chatId), afterId, limit, maxBytes](Impl& s) {
        ItemsResult r;
        std::size_t bytes = 0;
        r.error = s.file.Query(
            "SELECT id, trigger, text, queued_at, attempts, next_attempt_at, last_error FROM items "
            "WHERE state = 'pending' AND chat_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3",
            [&](sqlite3_stmt* st) {
              if (r.more) return;
              const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 2));
              if (!r.items.empty() && (size > maxBytes || bytes > maxBytes - size)) {
                r.more = true;
                return;
              }
              bytes += size;
              r.items.push_back({sqlite3_column_int64(st, 0), ColumnText(st, 1), ColumnText(st, 2),
                                 sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4),
                                 sqlite3_column_int64(st, 5), ColumnText(st, 6)});
            },
            std::string_view(chatId), afterId, static_cast<std::int64_t>(limit));
        return r;
      });
}

boost::asio::awaitable<WriteResult> Store::Delivered(std::vector<std::int64_t> ids) {
  return submit<WriteResult>(*impl_, Job::Kind::Write, [ids = std::move(ids)](Impl& s) {
    return WriteResult{s.file.ForEach(ids, "DELETE FROM items WHERE id = ?1")};
  });
}

boost::asio::awaitable<WriteResult> Store::Deferred(std::vector<std::int64_t> ids,
                                                    std::int64_t nextAttemptAt, std::string error) {
  return submit<WriteResult>(
      *impl_, Job::Kind::Write,
      [ids = std::move(ids), nextAttemptAt, error = std::move(error)](Impl& s) {
        return WriteResult{s.file.ForEach(ids,
                                          "UPDATE items SET attempts = attempts + 1, "
                                          "next_attempt_at = ?2, last_error = ?3 WHERE id = ?1",
                                          nextAttemptAt, std::string_view(error))};
      });
}

boost::asio::awaitable<WriteResult> Store::GivenUp(std::vector<std::int64_t> ids,
                                                   std::string error) {
  return submit<WriteResult>(
      *impl_, Job::Kind::Write, [ids = std::move(ids), error = std::move(error)](Impl& s) {
        return WriteResult{s.file.ForEach(
            ids, "UPDATE items SET state = 'given_up', last_error = ?2 WHERE id = ?1",
            std::string_view(error))};
      });
}

boost::asio::awaitable<WriteResult> Store::ChatMoved(std::string from, std::string to) {
  return submit<WriteResult>(
      *impl_, Job::Kind::Write, [from = std::move(from), to = std::move(to)](Impl& s) {
        if (from == to) return WriteResult{};
        WriteResult r{
            s.file.Change("INSERT OR REPLACE INTO chat_moves (from_chat, to_chat) VALUES (?1, ?2)",
                          std::string_view(from), std::string_view(to))};
        if (!r.error) {
          r.error = s.file.Change(
              "UPDATE items SET chat_id = ?2 WHERE state = 'pending' AND chat_id = ?1",
              std::string_view(from), std::string_view(to));
        }
        if (!r.error) {
          s.moves[from] = to;
          // A move back would otherwise make a cycle.
          s.moves.erase(to);
          r.error =
              s.file.Change("DELETE FROM chat_moves WHERE from_chat = ?1", std::string_view(to));
        }
        return r;
      });
}

boost::asio::awaitable<WriteResult> Store::Sent(std::string chatId, std::int64_t sentAt) {
  return submit<WriteResult>(
      *impl_, Job::Kind::Write, [chatId = std::move(chatId), sentAt](Impl& s) {
        WriteResult r{s.file.Change("INSERT INTO sends (chat_id, sent_at) VALUES (?1, ?2)",
                                    std::string_view(chatId), sentAt)};
        if (!r.error)
          r.error = s.file.Change("DELETE FROM sends WHERE sent_at < ?1", sentAt - kSendsKeptMs);
        return r;
      });
}

boost::asio::awaitable<SendsResult> Store::SentSince(std::int64_t since) {
  return submit<SendsResult>(*impl_, Job::Kind::Read, [since](Impl& s) {
    SendsResult r;
    r.error = s.file.Query(
        "SELECT chat_id, sent_at FROM sends WHERE sent_at >= ?1 ORDER BY sent_at, rowid",
        [&](sqlite3_stmt* st) {
          r.sends.push_back({ColumnText(st, 0), sqlite3_column_int64(st, 1)});
        },
        since);
    return r;
  });
}

boost::asio::awaitable<CountsResult> Store::Counts() {
  return submit<CountsResult>(*impl_, Job::Kind::Read, [](Impl& s) {
    CountsResult r;
    r.error = s.file.Query("SELECT state, count(*), min(queued_at) FROM items GROUP BY state",
                           [&](sqlite3_stmt* st) {
                             const std::string state = ColumnText(st, 0);
                             if (state == "pending") {
                               r.pending = sqlite3_column_int64(st, 1);
                               r.oldestQueuedAt = sqlite3_column_int64(st, 2);
                             } else if (state == "given_up") {
                               r.givenUp = sqlite3_column_int64(st, 1);
                             }
                           });
    r.writeFailing = s.writeFailing;
    return r;
  });
}

boost::asio::awaitable<WriteResult> Store::ProbeWrite() {
  return submit<WriteResult>(*impl_, Job::Kind::Probe, [](Impl& s) {
    return WriteResult{s.file.Change(kProbeWrite, probeRoom(s.failedBytes))};
  });
}

bool Store::WaitUntilWritten(std::chrono::milliseconds limit) {
  std::unique_lock guard(impl_->lock);
  return impl_->written.wait_for(guard, limit,
                                 [&] { return impl_->waiting.empty() && !impl_->writing; });
}

std::uint64_t Store::Commits() const { return impl_->commits.load(std::memory_order_relaxed); }

}  // namespace queue
