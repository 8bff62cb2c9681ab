#include "queue/store.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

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
  queued_at       INTEGER NOT NULL,
  state           TEXT    NOT NULL DEFAULT 'pending',  -- pending, done, given_up
  attempts        INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0,
  last_error      TEXT
);
CREATE INDEX items_waiting ON items (state, chat_id, id);
)sql";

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
  return std::nullopt;
}

}  // namespace

struct Store::Impl {
  struct Pending {
    NewItem item;
    std::unique_ptr<ResultSink<AddResult>> done;
  };

  explicit Impl(sqlite3* database) : db(database) {}

  ~Impl() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }

  void run() {
    for (;;) {
      std::vector<Pending> batch;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return stopping || !waiting.empty(); });
        if (waiting.empty()) return;  // stopping, with nothing left to write
        batch.swap(waiting);
      }
      commit(batch);
    }
  }

  // One transaction for everything that arrived while the last one ran.
  void commit(std::vector<Pending>& batch) {
    std::vector<std::int64_t> ids;
    MaybeError failure = exec(db, "BEGIN IMMEDIATE", "begin");
    for (size_t i = 0; !failure && i < batch.size(); ++i) {
      const NewItem& it = batch[i].item;
      sqlite3_reset(insert);
      sqlite3_bind_text(insert, 1, it.chatId.data(), static_cast<int>(it.chatId.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, it.trigger.data(), static_cast<int>(it.trigger.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, it.text.data(), static_cast<int>(it.text.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, it.queuedAt);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        failure = Error{describe(db, "insert")};
      } else {
        ids.push_back(sqlite3_last_insert_rowid(db));
      }
    }
    if (!failure) failure = exec(db, "COMMIT", "commit");
    if (failure) {
      exec(db, "ROLLBACK", "rollback");
      for (Pending& p : batch) p.done->Deliver({0, failure});
      return;
    }
    commits.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done->Deliver({ids[i], std::nullopt});
  }

  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::thread thread;
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<Pending> waiting;
  std::atomic<std::uint64_t> commits{0};
};

std::variant<std::unique_ptr<Store>, Error> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  auto impl = std::make_unique<Impl>(db);
  if (opened != SQLITE_OK) return Error{describe(db, "open " + path)};
  if (MaybeError e = prepareFile(db, path)) return *e;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO items (chat_id, trigger, text, queued_at) "
                         "VALUES (?1, ?2, ?3, ?4)",
                         -1, &impl->insert, nullptr) != SQLITE_OK) {
    return Error{describe(db, path)};
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

boost::asio::awaitable<AddResult> Store::Add(NewItem item) {
  return AwaitWorker<AddResult>(
      [this, item = std::move(item)](std::unique_ptr<ResultSink<AddResult>> done) mutable {
        {
          std::lock_guard guard(impl_->lock);
          impl_->waiting.push_back({std::move(item), std::move(done)});
        }
        impl_->wake.notify_one();
      });
}

std::uint64_t Store::Commits() const { return impl_->commits.load(std::memory_order_relaxed); }

}  // namespace queue
