// local_keep.cpp -- the queue database with a local file for what it cannot take, and its forwarder
#include "queue/local_keep.hpp"

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>
#include <thread>

#include "base/log.hpp"
#include "queue/kept_file.hpp"

namespace queue {
namespace {

namespace asio = boost::asio;

// How often the forwarder tries the database while the file keeps anything.
constexpr std::chrono::seconds kForwardAgain{1};
// Notifications read from the file at a time.
constexpr std::size_t kForwardBatch = 64;

// A notification without an execution is a copy of nothing, but its kept
// items must still go into the database once, should the relay stop between
// their commit there and their delete here: a key of their own, random and
// of another shape than any execution id.
std::string ownKey() {
  std::random_device random;
  char key[40];
  std::snprintf(key, sizeof key, "own-%08x%08x%08x%08x", random(), random(), random(), random());
  return key;
}

class KeepingStore final : public Store {
 public:
  KeepingStore(std::unique_ptr<Store> database, std::string path)
      : database_(std::move(database)), path_(std::move(path)) {
    auto opened = KeptFile::Open(path_);
    if (auto* e = std::get_if<Error>(&opened)) {
      logger::Print("Queue error: " + e->message +
                    "; notifications the queue database cannot take are refused until the file "
                    "opens");
    } else {
      file_ = std::move(std::get<std::unique_ptr<KeptFile>>(opened));
      kept_ = file_->KeptAtOpen();
      keeping_ = kept_ > 0;
    }
    asio::co_spawn(io_, forward(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~KeepingStore() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // Their threads hand what they still finish to the loop, which must outlive them.
    file_.reset();
    database_.reset();
  }

  boost::asio::awaitable<AddResult> Add(NewItem item) override {
    return database_->Add(std::move(item));
  }
  boost::asio::awaitable<AddAllResult> AddAll(std::vector<NewItem> items,
                                              std::optional<StreakUpdate> streak,
                                              ComposeItem compose) override {
    giveOwnKey(items, streak);
    std::string why;
    if (keptNow() == 0) {
      // Named copies, kept should the database fail: GCC 12 may destroy the
      // temporaries of a co_await twice.
      std::vector<NewItem> offered = items;
      std::optional<StreakUpdate> counted = streak;
      ComposeItem composing = compose;
      AddAllResult r =
          co_await database_->AddAll(std::move(offered), std::move(counted), std::move(composing));
      if (!r.error) co_return r;
      why = r.error->message;
    }
    co_return co_await keep(std::move(items), std::move(streak), compose, std::move(why));
  }

  boost::asio::awaitable<ChatsResult> WaitingChats() override { return database_->WaitingChats(); }
  boost::asio::awaitable<ItemsResult> Waiting(std::string chatId, std::int64_t afterId,
                                              std::size_t limit, std::size_t maxBytes) override {
    return database_->Waiting(std::move(chatId), afterId, limit, maxBytes);
  }
  boost::asio::awaitable<WriteResult> Delivered(std::vector<std::int64_t> ids,
                                                std::optional<SentMessageRecord> sent) override {
    return database_->Delivered(std::move(ids), std::move(sent));
  }
  boost::asio::awaitable<WriteResult> Edited(std::int64_t id, std::int64_t messageId) override {
    return database_->Edited(id, messageId);
  }
  boost::asio::awaitable<WriteResult> LogTailKept(std::int64_t id, std::string text,
                                                  std::optional<std::string> reply) override {
    return database_->LogTailKept(id, std::move(text), std::move(reply));
  }
  boost::asio::awaitable<WriteResult> Deferred(std::vector<std::int64_t> ids,
                                               std::int64_t nextAttemptAt,
                                               std::string error) override {
    return database_->Deferred(std::move(ids), nextAttemptAt, std::move(error));
  }
  boost::asio::awaitable<WriteResult> GivenUp(std::vector<std::int64_t> ids,
                                              std::string error) override {
    return database_->GivenUp(std::move(ids), std::move(error));
  }
  boost::asio::awaitable<WriteResult> ChatMoved(std::string from, std::string to) override {
    return database_->ChatMoved(std::move(from), std::move(to));
  }
  boost::asio::awaitable<WriteResult> Sent(std::string chatId, std::int64_t sentAt) override {
    return database_->Sent(std::move(chatId), sentAt);
  }
  boost::asio::awaitable<SendsResult> SentSince(std::int64_t since) override {
    return database_->SentSince(since);
  }
  boost::asio::awaitable<CountsResult> Counts() override { return database_->Counts(); }

  // Intake is taken while either can be written: the database, or the file
  // that keeps what the database cannot take.
  boost::asio::awaitable<WriteResult> ProbeWrite() override {
    WriteResult r = co_await database_->ProbeWrite();
    if (!r.error) {
      if (keptNow() == 0) setWhy({});
      co_return r;
    }
    setWhy(r.error->message);
    KeptFile* file = openFile(r);
    if (file == nullptr) co_return r;
    WriteResult local = co_await file->ProbeWrite();
    if (local.error) r.error->message += "; nor can it be kept locally: " + local.error->message;
    co_return local.error ? r : local;
  }
  bool WaitUntilWritten(std::chrono::milliseconds limit) override {
    const auto until = std::chrono::steady_clock::now() + limit;
    const bool database = database_->WaitUntilWritten(limit);
    KeptFile* file = fileIfOpen();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return (file == nullptr || file->WaitUntilWritten(std::max(left, {}))) && database;
  }
  StoreHealth Health() const override {
    StoreHealth h = database_->Health();
    KeptFile* file = fileIfOpen();
    if (!(h.writeFailing || h.Stuck()) || file == nullptr) return h;
    const StoreHealth local = file->Health();
    return local.writeFailing || local.Stuck() ? h : local;
  }
  std::uint64_t Commits() const override { return database_->Commits(); }

  bool Shared() const override { return database_->Shared(); }
  const char* Called() const override { return database_->Called(); }
  std::optional<KeptAside> KeptElsewhere() const override {
    std::lock_guard guard(lock_);
    return KeptAside{kept_, why_};
  }
  boost::asio::awaitable<LeasesResult> HoldChats(std::vector<Turn> chats,
                                                 std::chrono::seconds lease) override {
    return database_->HoldChats(std::move(chats), lease);
  }
  boost::asio::awaitable<WriteResult> ReleaseChats(std::vector<std::string> chats) override {
    return database_->ReleaseChats(std::move(chats));
  }
  boost::asio::awaitable<SlotResult> TakeSendSlot(Turn turn) override {
    return database_->TakeSendSlot(std::move(turn));
  }

 private:
  static void giveOwnKey(std::vector<NewItem>& items, std::optional<StreakUpdate>& streak) {
    const bool keyed = items.empty() ? (!streak || streak->executionKey) : !!items[0].executionKey;
    if (keyed) return;
    const std::string key = ownKey();
    for (NewItem& item : items) item.executionKey = key;
    if (streak) streak->executionKey = key;
  }

  std::int64_t keptNow() const {
    std::lock_guard guard(lock_);
    return kept_;
  }
  void setWhy(std::string why) {
    std::lock_guard guard(lock_);
    why_ = std::move(why);
  }
  KeptFile* fileIfOpen() const {
    std::lock_guard guard(lock_);
    return file_.get();
  }
  // The file, opened now if it was not; none, with the reason in `failed`.
  template <typename Result>
  KeptFile* openFile(Result& failed) {
    std::lock_guard guard(lock_);
    if (file_) return file_.get();
    auto opened = KeptFile::Open(path_);
    if (auto* e = std::get_if<Error>(&opened)) {
      std::string message =
          failed.error ? failed.error->message + "; nor can it be kept locally: " : std::string();
      failed.error = Error{message + e->message};
      return nullptr;
    }
    file_ = std::move(std::get<std::unique_ptr<KeptFile>>(opened));
    return file_.get();
  }

  // The text is composed now, without the streak's line, which needs the
  // database's count; the outcome itself is counted there once forwarded.
  boost::asio::awaitable<AddAllResult> keep(std::vector<NewItem> items,
                                            std::optional<StreakUpdate> streak,
                                            const ComposeItem& compose, std::string why) {
    // Behind others kept already, it was not offered to the database; their reason is its own.
    if (why.empty()) why = KeptElsewhere()->why;
    AddAllResult failed{{}, why.empty() ? std::nullopt : MaybeError(Error{why})};
    KeptFile* file = openFile(failed);
    if (file == nullptr) co_return failed;
    if (streak && compose) {
      for (std::size_t i = 0; i < items.size(); ++i) items[i].text = compose(i, 0);
    }
    {
      std::lock_guard guard(lock_);
      ++kept_;  // from now on, later notifications wait behind this one
      if (!why.empty()) why_ = why;
    }
    AddAllResult r = co_await file->Keep(std::move(items), std::move(streak));
    std::lock_guard guard(lock_);
    if (r.error) {
      --kept_;
      if (!why.empty())
        r.error->message = why + "; nor can it be kept locally: " + r.error->message;
      co_return r;
    }
    for (AddResult& one : r.added) one.keptAside = true;
    if (!keeping_) {
      keeping_ = true;
      logger::Print("\U0001F4BE The queue database cannot take notifications; keeping them in " +
                    path_ + " until it can: " + (why_.empty() ? std::string("busy") : why_));
    }
    co_return r;
  }

  // Moves the file's notifications into the database, oldest first. One that
  // went there but is still in the file (a delete that failed, or a stop in
  // between) goes again and is taken as the copy it is.
  boost::asio::awaitable<void> forward() {
    asio::steady_timer pause(io_);
    bool again = false;
    for (;;) {
      if (!again) {
        pause.expires_after(kForwardAgain);
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      again = false;
      KeptFile* file = fileIfOpen();
      if (file == nullptr || keptNow() == 0) continue;
      KeptResult batch = co_await file->Oldest(kForwardBatch);
      if (batch.error) continue;
      bool stopped = false;
      for (KeptNotification& n : batch.kept) {
        // Named, not a temporary of the co_await: GCC 12 destroys those twice.
        std::vector<std::string> texts;
        for (const NewItem& item : n.items) texts.push_back(item.text);
        ComposeItem asKept = [texts = std::move(texts)](std::size_t item, std::int64_t) {
          return texts[item];
        };
        AddAllResult r =
            co_await database_->AddAll(std::move(n.items), std::move(n.streak), std::move(asKept));
        if (r.error) {
          setWhy(r.error->message);
          stopped = true;
          break;
        }
        // What the database has, later ones may follow; the file forgets it
        // next time, when it goes again as a copy.
        const WriteResult gone = co_await file->Forget(n.id);
        if (gone.error) {
          stopped = true;
          continue;
        }
        std::lock_guard guard(lock_);
        --kept_;
        ++forwarded_;
      }
      std::lock_guard guard(lock_);
      if (stopped) continue;
      again = kept_ > 0 && !batch.kept.empty();
      if (kept_ == 0 && keeping_) {
        logger::Print("\U0001F4BE The queue database takes notifications again: " +
                      std::to_string(forwarded_) + " kept in " + path_ + " were forwarded to it");
        keeping_ = false;
        forwarded_ = 0;
        why_.clear();
      }
    }
  }

  std::unique_ptr<Store> database_;
  const std::string path_;
  mutable std::mutex lock_;  // for what follows, which intake and the forwarder share
  std::unique_ptr<KeptFile> file_;
  std::int64_t kept_ = 0;  // in the file, or on their way there
  bool keeping_ = false;   // since the entry that says so, until the one that ends it
  std::int64_t forwarded_ = 0;
  std::string why_;  // the database's last failure, while it lasts
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Store> KeepLocally(std::unique_ptr<Store> database, std::string path) {
  return std::make_unique<KeepingStore>(std::move(database), std::move(path));
}

}  // namespace queue
