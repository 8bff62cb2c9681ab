// store_on.hpp -- the queue's calls on one kind of database, each kind defining them for its own
#pragma once

#include <chrono>
#include <memory>

#include "queue/intake.hpp"
#include "queue/store.hpp"
#include "queue/store_thread.hpp"

namespace queue {

// How much text a call stores, for the store thread's account of failed writes.
inline std::int64_t TextBytes(const std::vector<NewItem>& items) {
  std::int64_t bytes = 0;
  for (const NewItem& item : items) bytes += static_cast<std::int64_t>(item.text.size());
  return bytes;
}

// One intake call as the store thread runs it: its claims go ahead of the
// batch's first write, with those of the other calls in the batch, and it
// runs whole again should it go alone after its batch failed.
template <typename Impl>
struct IntakeWork {
  Impl* impl;
  std::vector<NewItem> items;
  std::optional<StreakUpdate> streak;
  ComposeItem compose;
  void Ahead() { AskClaimsAhead(*impl, items, !streak); }
  // A streak reads its job's count, which the batch before may be writing:
  // a first outcome's row, not yet committed there, would read as none.
  bool MayOverlap() const { return !streak; }
  AddAllResult operator()() { return TakeInRows(*impl, items, streak, compose); }
};

// The calls of Store on the database that `Impl` holds (its connection, its
// StoreThread `thread` and its SQL). Each kind of database defines the
// members declared here for its own Impl in its own file, where Impl is
// complete, and is the only place that makes one; what every kind does alike
// (intake, through the pieces of IntakeRows that Impl gives; the waits) is
// defined here once.
template <typename Impl>
class StoreOn : public Store {
 public:
  explicit StoreOn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Made only where Impl is complete, so the default can destroy it.
  ~StoreOn() override = default;

  boost::asio::awaitable<AddResult> Add(NewItem item) override {
    const auto bytes = static_cast<std::int64_t>(item.text.size());
    struct One {
      IntakeWork<Impl> intake;
      void Ahead() { intake.Ahead(); }
      bool MayOverlap() const { return intake.MayOverlap(); }
      AddResult operator()() {
        AddAllResult r = intake();
        if (r.error) return AddResult{0, {}, std::move(r.error)};
        return std::move(r.added.front());
      }
    };
    std::vector<NewItem> one;
    one.push_back(std::move(item));
    return impl_->thread.template Call<AddResult>(
        StoreJob::Kind::Write, bytes, One{{impl_.get(), std::move(one), std::nullopt, {}}});
  }
  boost::asio::awaitable<AddAllResult> AddAll(std::vector<NewItem> items,
                                              std::optional<StreakUpdate> streak,
                                              ComposeItem compose) override {
    const std::int64_t bytes = TextBytes(items);
    return impl_->thread.template Call<AddAllResult>(
        StoreJob::Kind::Write, bytes,
        IntakeWork<Impl>{impl_.get(), std::move(items), std::move(streak), std::move(compose)});
  }
  boost::asio::awaitable<ChatsResult> WaitingChats() override;
  boost::asio::awaitable<ItemsResult> Waiting(std::string chatId, std::int64_t afterId,
                                              std::size_t limit, std::size_t maxBytes) override;
  boost::asio::awaitable<WriteResult> Delivered(std::vector<std::int64_t> ids,
                                                std::optional<SentMessageRecord> sent) override;
  boost::asio::awaitable<WriteResult> Edited(std::int64_t id, std::int64_t messageId) override;
  boost::asio::awaitable<WriteResult> LogTailKept(std::int64_t id, std::string text,
                                                  std::optional<std::string> reply) override;
  boost::asio::awaitable<WriteResult> Deferred(std::vector<std::int64_t> ids,
                                               std::int64_t nextAttemptAt,
                                               std::string error) override;
  boost::asio::awaitable<WriteResult> GivenUp(std::vector<std::int64_t> ids,
                                              std::string error) override;
  boost::asio::awaitable<WriteResult> ChatMoved(std::string from, std::string to) override;
  boost::asio::awaitable<WriteResult> Sent(std::string chatId, std::int64_t sentAt) override;
  boost::asio::awaitable<SendsResult> SentSince(std::int64_t since) override;
  boost::asio::awaitable<CountsResult> Counts() override;
  boost::asio::awaitable<WriteResult> ProbeWrite() override;
  bool WaitUntilWritten(std::chrono::milliseconds limit) override {
    return impl_->thread.WaitUntilWritten(limit);
  }
  std::uint64_t Commits() const override { return impl_->thread.Commits(); }
  StoreHealth Health() const override { return impl_->thread.Health(); }

 protected:
  std::unique_ptr<Impl> impl_;
};

}  // namespace queue
