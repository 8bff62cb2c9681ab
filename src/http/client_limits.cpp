// client_limits.cpp -- the deadlines of each loop, kept by one timer, and the count of open
// connections
#include "http/client_limits.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <cstdint>

namespace http {
namespace {

std::atomic<unsigned> limitedConnections{0};

}  // namespace

// The running deadlines of one loop, earliest first. Almost every deadline
// started is later than all before it, so keeping the order costs a step or two.
struct DeadlineLoop {
  explicit DeadlineLoop(boost::asio::io_context& loop) : timer(loop) {}

  void add(Deadline& d) {
    auto at = running.end();
    while (at != running.begin() && std::prev(at)->at_ > d.at_) --at;
    running.insert(at, d);
    arm();
  }

  // The timer waits for the earliest deadline; a wait it replaced ends unheeded.
  void arm() {
    if (running.empty() || (armed && armedFor <= running.front().at_)) return;
    armed = true;
    armedFor = running.front().at_;
    timer.expires_at(armedFor);
    timer.async_wait([this, wait = ++waits](boost::system::error_code ec) {
      if (ec || wait != waits) return;
      armed = false;
      expire();
    });
  }

  void expire() {
    const auto now = std::chrono::steady_clock::now();
    while (!running.empty() && running.front().at_ <= now) {
      Deadline& d = running.front();
      running.pop_front();
      d.passed_ = true;
      boost::system::error_code ignored;
      d.socket_.cancel(ignored);
    }
    arm();
  }

  boost::intrusive::list<Deadline,
                         boost::intrusive::member_hook<Deadline, Deadline::Hook, &Deadline::hook_>,
                         boost::intrusive::constant_time_size<false>>
      running;
  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point armedFor;
  std::uint64_t waits = 0;
  bool armed = false;
};

namespace {
thread_local DeadlineLoop* deadlineLoop = nullptr;
}  // namespace

void Deadline::Start(std::chrono::steady_clock::time_point at) {
  hook_.unlink();
  passed_ = false;
  at_ = at;
  if (deadlineLoop != nullptr) deadlineLoop->add(*this);
}

DeadlinesOnThisThread::DeadlinesOnThisThread(boost::asio::io_context& loop)
    : loop_(std::make_unique<DeadlineLoop>(loop)) {
  deadlineLoop = loop_.get();
}

DeadlinesOnThisThread::~DeadlinesOnThisThread() {
  deadlineLoop = nullptr;
  loop_->running.clear();
}

std::string DeadlineText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                               : std::to_string(d.count()) + " ms";
}

unsigned LimitedConnectionsOpen() { return limitedConnections.load(std::memory_order_relaxed); }

CountedConnection::CountedConnection() {
  limitedConnections.fetch_add(1, std::memory_order_relaxed);
}

CountedConnection::~CountedConnection() {
  limitedConnections.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace http
