// log_tails_asked.cpp -- the log lines of executions asked for lately, so that a summary that goes
// to several chats asks Rundeck once
#include "queue/log_tails_asked.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace queue {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Long past the time the lanes of one notification take to reach their
// items, and short enough that the lines kept stay few.
constexpr std::chrono::minutes kKeptFor{5};
constexpr std::size_t kMostKept = 256;

}  // namespace

void AskedLogTails::forgetOld(Clock::time_point now) {
  for (auto it = asked_.begin(); it != asked_.end();) {
    if (!it->second->asking && (now - it->second->at > kKeptFor || asked_.size() > kMostKept)) {
      it = asked_.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<rundeck::LogTail> AskedLogTails::Get(const std::string& execution, const Ask& ask) {
  const Clock::time_point now = Clock::now();
  forgetOld(now);
  if (auto found = asked_.find(execution); found != asked_.end()) {
    const std::shared_ptr<Asked> other = found->second;
    if (other->asking) {
      co_await other->done->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (other->tail) co_return *other->tail;
    // The lane that asked stopped before Rundeck answered: this one asks.
  }
  auto mine = std::make_shared<Asked>();
  mine->done.emplace(co_await asio::this_coro::executor, Clock::time_point::max());
  mine->at = now;
  asked_[execution] = mine;
  // Whatever ends the asking, the lanes that wait for it go on.
  struct Wake {
    Asked& asked;
    ~Wake() {
      asked.asking = false;
      asked.done->cancel();
    }
  } wake{*mine};
  rundeck::LogTail tail = co_await ask();
  mine->tail = tail;
  mine->at = Clock::now();
  co_return tail;
}

}  // namespace queue
