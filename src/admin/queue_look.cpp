// queue_look.cpp -- what /healthz and /metrics say of the queue, without waiting behind its writes
//
// A question to the store goes to its thread and waits behind whatever is
// being written there. One of each kind (a probe, a count) is under way at a
// time, however many checks come, and every check that comes while it runs
// takes its answer: load balancers that poll without pause add no work.
#include "admin/queue_look.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <mutex>

namespace admin {
namespace {

constexpr std::chrono::milliseconds kLookAgain{5};

// The last answer of one kind of question, and whether one is under way.
template <typename Result>
struct Question {
  bool asking = false;
  std::uint64_t answers = 0;
  std::optional<Result> last;
};

}  // namespace

struct QueueLook::Asked {
  std::mutex lock;
  Question<queue::WriteResult> probe;
  Question<queue::CountsResult> counts;
};

QueueLook::QueueLook(queue::Store& store) : store_(store), asked_(std::make_shared<Asked>()) {}

namespace {

// Asks unless the question is under way; the count of answers so far, to
// tell a new one by.
template <typename Result, typename Ask>
std::uint64_t ask(const boost::asio::any_io_executor& executor,
                  const std::shared_ptr<QueueLook::Asked>& asked,
                  Question<Result> QueueLook::Asked::*which, Ask ask) {
  std::lock_guard guard(asked->lock);
  Question<Result>& q = (*asked).*which;
  if (!q.asking) {
    q.asking = true;
    boost::asio::co_spawn(
        executor,
        [asked, which, ask]() -> boost::asio::awaitable<void> {
          Result r = co_await ask();
          std::lock_guard guard(asked->lock);
          Question<Result>& q = (*asked).*which;
          q.asking = false;
          ++q.answers;
          q.last = std::move(r);
        },
        boost::asio::detached);
  }
  return q.answers;
}

}  // namespace

boost::asio::awaitable<QueueLook::Seen> QueueLook::Look(bool counts) {
  const auto executor = co_await boost::asio::this_coro::executor;
  queue::Store& store = store_;
  const std::uint64_t probes =
      ask(executor, asked_, &Asked::probe, [&store] { return store.ProbeWrite(); });
  const std::uint64_t countings =
      counts ? ask(executor, asked_, &Asked::counts, [&store] { return store.Counts(); }) : 0;
  const auto answered = [&](bool& probed, bool& counted) {
    std::lock_guard guard(asked_->lock);
    probed = asked_->probe.answers > probes;
    counted = !counts || asked_->counts.answers > countings;
  };
  boost::asio::steady_timer pause(executor);
  const auto until = std::chrono::steady_clock::now() + kAnswerWithin;
  bool probed = false;
  bool counted = false;
  for (answered(probed, counted); !(probed && counted); answered(probed, counted)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    pause.expires_after(std::min<std::chrono::steady_clock::duration>(kLookAgain, until - now));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }

  Seen seen;
  const queue::StoreHealth health = store_.Health();
  std::lock_guard guard(asked_->lock);
  if (probed && asked_->probe.last->error) {
    seen.writable = false;
    seen.why = asked_->probe.last->error->message;
  } else if (health.Stuck()) {
    seen.writable = false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(health.busyFor);
    seen.why = "a write under way has not ended in " + std::to_string(seconds.count()) + " s";
  } else if (!probed && health.writeFailing) {
    seen.writable = false;
    seen.why = health.failure;
  }
  if (counts) {
    seen.counts = asked_->counts.last;
    seen.countsRead = counted;
  }
  co_return seen;
}

}  // namespace admin
