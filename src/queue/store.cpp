#include "queue/store.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "cross_thread_result.hpp"

namespace queue {
namespace {

// Marks the file as this relay's queue ("NRLQ"), so that another program's
// database is refused rather than written into.
constexpr int kApplicationId = 0x4E524C51;

constexpr const char* kSchema = R"sql(
CREATE TABLE items (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  chat_id         TEXT    NOT NULL,
  trigger         TEXT    NOT NULL,
  text            TEXT    NOT NULL,
  queued_at       INTEGER NOT NULL,                    -- Unix seconds
  state           TEXT    NOT NULL DEFAULT 'pending',  -- pending or given_up
  attempts        INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0,          -- Unix milliseconds
  last_error      TEXT
);
CREATE INDEX items_waiting ON items (state, chat_id, id);
CREATE TABLE chat_moves (
  from_chat TEXT PRIMARY KEY,
  to_chat   TEXT NOT NULL
);
)sql";

// The requests of the last minute, for the flood limits.
constexpr const char* kSends = R"sql(
CREATE TABLE IF NOT EXISTS sends (
  chat_id TEXT    NOT NULL,
  sent_at INTEGER NOT NULL  -- Unix milliseconds
);
CREATE INDEX IF NOT EXISTS sends_by_time ON sends (sent_at);
)sql";

// No flood limit looks further back than this.
constexpr std::int64_t kSendsKeptMs = 61000;

std::string describe(sqlite3* db, std::string_view doing) {
  return std::string(doing) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

MaybeError exec(sqlite3* db, const char* sql, std::string_view doing) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  Error e{std::string(doing) + ": " + (message ? message : sqlite3_errmsg(db))};
  sqlite3_free(message);
  return e;
}

// The single value a PRAGMA or count query answers.
template <typename T>
std::optional<T> queryOne(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::optional<T> v;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    if constexpr (std::is_integral_v<T>) {
      v = sqlite3_column_int64(st, 0);
    } else {
      v = T(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
  }
  sqlite3_finalize(st);
  return v;
}

MaybeError prepareFile(sqlite3* db, const std::string& path) {
  // Reading the schema first is what finds a file that is not a database.
  const auto tables = queryOne<std::int64_t>(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables) return Error{describe(db, path)};
  const auto id = queryOne<std::int64_t>(db, "PRAGMA application_id");
  if (*tables > 0 && id != kApplicationId) {
    return Error{path + ": the file is a database, but not a notification queue"};
  }
  if (queryOne<std::string>(db, "PRAGMA journal_mode=WAL") != "wal") {
    return Error{describe(db, path + ": write-ahead log")};
  }
  if (MaybeError e = exec(db, "PRAGMA synchronous=FULL", path)) return e;
  if (*tables == 0) {
    const std::string create = "BEGIN IMMEDIATE;" + std::string(kSchema) +
                               "PRAGMA application_id=" + std::to_string(kApplicationId) +
                               ";COMMIT;";
    if (MaybeError e = exec(db, create.c_str(), path)) return e;
  }
  if (MaybeError e = exec(db, kSends, path)) return e;
  // A file that opens may still be damaged further in; better to find out now.
  const auto check = queryOne<std::string>(db, "PRAGMA quick_check");
  if (check != "ok") return Error{path + ": the file is damaged (" + check.value_or("") + ")"};
  return std::nullopt;
}

void bindOne(sqlite3_stmt* st, int at, std::int64_t v) { sqlite3_bind_int64(st, at, v); }
void bindOne(sqlite3_stmt* st, int at, std::string_view v) {
  sqlite3_bind_text(st, at, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

std::string columnText(sqlite3_stmt* st, int at) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, at));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(st, at))) : "";
}

// One request to the store thread: its statements run inside the batch's
// transaction, and its caller hears of it only once that is committed.
struct Job {
  virtual ~Job() = default;
  virtual MaybeError Run(Store::Impl& store) = 0;
  virtual void Finish(const MaybeError& failure) = 0;
};

template <typename Result, typename Work>
struct JobFor final : Job {
  JobFor(Work w, std::unique_ptr<ResultSink<Result>> s) : work(std::move(w)), sink(std::move(s)) {}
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
  explicit Impl(sqlite3* database) : db(database) {}

  ~Impl() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    sqlite3_close(db);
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

  // One transaction for everything that arrived while the last one ran.
  void commit(std::vector<std::unique_ptr<Job>>& batch) {
    MaybeError failure = exec(db, "BEGIN IMMEDIATE", "begin");
    const auto movesBefore = moves;
    addsInBatch = false;
    for (size_t i = 0; !failure && i < batch.size(); ++i) failure = batch[i]->Run(*this);
    if (!failure) failure = exec(db, "COMMIT", "commit");
    if (failure) {
      exec(db, "ROLLBACK", "rollback");
      moves = movesBefore;
    } else {
      commits.fetch_add(1, std::memory_order_relaxed);
    }
    if (addsInBatch) {
      std::lock_guard guard(lock);
      lastAddFailure = failure;
    }
    for (auto& job : batch) job->Finish(failure);
  }

  // Runs `sql` with `args` bound in order, calling `row` for each row it yields.
  template <typename Row, typename... Args>
  MaybeError query(const char* sql, Row&& row, const Args&... args) {
    sqlite3_stmt*& st = statements[sql];
    if (st == nullptr &&
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      return Error{describe(db, "prepare")};
    }
    sqlite3_reset(st);
    int at = 0;
    (bindOne(st, ++at, args), ...);
    int step = 0;
    while ((step = sqlite3_step(st)) == SQLITE_ROW) row(st);
    if (step != SQLITE_DONE) return Error{describe(db, "write")};
    return std::nullopt;
  }
  template <typename... Args>
  MaybeError change(const char* sql, const Args&... args) {
    return query(
        sql, [](sqlite3_stmt*) {}, args...);
  }

  // Each id goes through the same statement; batches are a few dozen at most.
  template <typename... Args>
  MaybeError forEach(const std::vector<std::int64_t>& ids, const char* sql, const Args&... args) {
    for (std::int64_t id : ids) {
      if (MaybeError e = change(sql, id, args...)) return e;
    }
    return std::nullopt;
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

  sqlite3* db = nullptr;
  std::map<const char*, sqlite3_stmt*> statements;
  std::unordered_map<std::string, std::string> moves;  // from chat -> to chat
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable written;  // a transaction has ended
  bool stopping = false;
  bool writing = false;
  bool addsInBatch = false;   // on the store thread only
  MaybeError lastAddFailure;  // under `lock`: how the last items to be stored fared
  std::vector<std::unique_ptr<Job>> waiting;
  std::atomic<std::uint64_t> commits{0};
};

namespace {

template <typename Result, typename Work>
boost::asio::awaitable<Result> submit(Store::Impl& store, Work work) {
  return AwaitWorker<Result>(
      [&store, work = std::move(work)](std::unique_ptr<ResultSink<Result>> done) mutable {
        {
          std::lock_guard guard(store.lock);
          store.waiting.push_back(
              std::make_unique<JobFor<Result, Work>>(std::move(work), std::move(done)));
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
  if (opened != SQLITE_OK) return Error{describe(db, "open " + path)};
  if (MaybeError e = prepareFile(db, path)) return *e;
  if (MaybeError e = impl->query(
          "SELECT from_chat, to_chat FROM chat_moves",
          [&](sqlite3_stmt* st) { impl->moves[columnText(st, 0)] = columnText(st, 1); })) {
    return Error{path + ": " + e->message};
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

boost::asio::awaitable<AddResult> Store::Add(NewItem item) {
  return submit<AddResult>(*impl_, [item = std::move(item)](Impl& s) {
    AddResult r;
    s.addsInBatch = true;
    r.chatId = s.followMoves(item.chatId);
    r.error =
        s.change("INSERT INTO items (chat_id, trigger, text, queued_at) VALUES (?1, ?2, ?3, ?4)",
                 std::string_view(r.chatId), std::string_view(item.trigger),
                 std::string_view(item.text), item.queuedAt);
    if (!r.error) r.id = sqlite3_last_insert_rowid(s.db);
    return r;
  });
}

boost::asio::awaitable<ChatsResult> Store::WaitingChats() {
  return submit<ChatsResult>(*impl_, [](Impl& s) {
    ChatsResult r;
    r.error = s.query("SELECT DISTINCT chat_id FROM items WHERE state = 'pending'",
                      [&](sqlite3_stmt* st) { r.chatIds.push_back(columnText(st, 0)); });
    return r;
  });
}

boost::asio::awaitable<ItemsResult> Store::Waiting(std::string chatId, std::int64_t afterId,
                                                   std::size_t limit, std::size_t maxBytes) {
  return submit<ItemsResult>(
      *impl_, [chatId = std::move(chatId), afterId, limit, maxBytes](Impl& s) {
        ItemsResult r;
        std::size_t bytes = 0;
        r.error = s.query(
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
              r.items.push_back({sqlite3_column_int64(st, 0), columnText(st, 1), columnText(st, 2),
                                 sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4),
                                 sqlite3_column_int64(st, 5), columnText(st, 6)});
            },
            std::string_view(chatId), afterId, static_cast<std::int64_t>(limit));
        return r;
      });
}

boost::asio::awaitable<WriteResult> Store::Delivered(std::vector<std::int64_t> ids) {
  return submit<WriteResult>(*impl_, [ids = std::move(ids)](Impl& s) {
    return WriteResult{s.forEach(ids, "DELETE FROM items WHERE id = ?1")};
  });
}

boost::asio::awaitable<WriteResult> Store::Deferred(std::vector<std::int64_t> ids,
                                                    std::int64_t nextAttemptAt, std::string error) {
  return submit<WriteResult>(
      *impl_, [ids = std::move(ids), nextAttemptAt, error = std::move(error)](Impl& s) {
        return WriteResult{s.forEach(ids,
                                     "UPDATE items SET attempts = attempts + 1, "
                                     "next_attempt_at = ?2, last_error = ?3 WHERE id = ?1",
                                     nextAttemptAt, std::string_view(error))};
      });
}

boost::asio::awaitable<WriteResult> Store::GivenUp(std::vector<std::int64_t> ids,
                                                   std::string error) {
  return submit<WriteResult>(*impl_, [ids = std::move(ids), error = std::move(error)](Impl& s) {
    return WriteResult{
        s.forEach(ids, "UPDATE items SET state = 'given_up', last_error = ?2 WHERE id = ?1",
                  std::string_view(error))};
  });
}

boost::asio::awaitable<WriteResult> Store::ChatMoved(std::string from, std::string to) {
  return submit<WriteResult>(*impl_, [from = std::move(from), to = std::move(to)](Impl& s) {
    if (from == to) return WriteResult{};
    WriteResult r{s.change("INSERT OR REPLACE INTO chat_moves (from_chat, to_chat) VALUES (?1, ?2)",
                           std::string_view(from), std::string_view(to))};
    if (!r.error) {
      r.error = s.change("UPDATE items SET chat_id = ?2 WHERE state = 'pending' AND chat_id = ?1",
                         std::string_view(from), std::string_view(to));
    }
    if (!r.error) {
      s.moves[from] = to;
      // A move back would otherwise make a cycle.
      s.moves.erase(to);
      r.error = s.change("DELETE FROM chat_moves WHERE from_chat = ?1", std::string_view(to));
    }
    return r;
  });
}

boost::asio::awaitable<WriteResult> Store::Sent(std::string chatId, std::int64_t sentAt) {
  return submit<WriteResult>(*impl_, [chatId = std::move(chatId), sentAt](Impl& s) {
    WriteResult r{s.change("INSERT INTO sends (chat_id, sent_at) VALUES (?1, ?2)",
                           std::string_view(chatId), sentAt)};
    if (!r.error) r.error = s.change("DELETE FROM sends WHERE sent_at < ?1", sentAt - kSendsKeptMs);
    return r;
  });
}

boost::asio::awaitable<SendsResult> Store::SentSince(std::int64_t since) {
  return submit<SendsResult>(*impl_, [since](Impl& s) {
    SendsResult r;
    r.error = s.query(
        "SELECT chat_id, sent_at FROM sends WHERE sent_at >= ?1 ORDER BY sent_at, rowid",
        [&](sqlite3_stmt* st) {
          r.sends.push_back({columnText(st, 0), sqlite3_column_int64(st, 1)});
        },
        since);
    return r;
  });
}

boost::asio::awaitable<CountsResult> Store::Counts() {
  return submit<CountsResult>(*impl_, [](Impl& s) {
    CountsResult r;
    r.error = s.query("SELECT state, count(*), min(queued_at) FROM items GROUP BY state",
                      [&](sqlite3_stmt* st) {
                        const std::string state = columnText(st, 0);
                        if (state == "pending") {
                          r.pending = sqlite3_column_int64(st, 1);
                          r.oldestQueuedAt = sqlite3_column_int64(st, 2);
                        } else if (state == "given_up") {
                          r.givenUp = sqlite3_column_int64(st, 1);
                        }
                      });
    return r;
  });
}

boost::asio::awaitable<WriteResult> Store::ProbeWrite() {
  // Rewriting the file's header field makes the transaction a real write.
  return submit<WriteResult>(*impl_, [](Impl& s) {
    if (MaybeError e = exec(s.db, "PRAGMA user_version = 1", "write")) return WriteResult{e};
    std::lock_guard guard(s.lock);
    if (s.lastAddFailure)
      return WriteResult{
          Error{"storing the last notification failed: " + s.lastAddFailure->message}};
    return WriteResult{};
  });
}

bool Store::WaitUntilWritten(std::chrono::milliseconds limit) {
  std::unique_lock guard(impl_->lock);
  return impl_->written.wait_for(guard, limit,
                                 [&] { return impl_->waiting.empty() && !impl_->writing; });
}

std::uint64_t Store::Commits() const { return impl_->commits.load(std::memory_order_relaxed); }

}  // namespace queue
