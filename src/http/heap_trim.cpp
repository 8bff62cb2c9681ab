// heap_trim.cpp -- memory that finished connections left free goes back to the system

#include "http/heap_trim.hpp"

#include <malloc.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Gives free heap memory back to the system after a quiet second. Each connection end on a marked
// thread stamps `lastEnd`, but only the call that flips `waiting` starts a timer. That flag and
// stamp are shared by all loop threads; the mark is per thread.
constexpr auto kQuiet = std::chrono::seconds(1);

std::atomic<Clock::rep> lastEnd{0};
std::atomic<bool> waiting{false};
thread_local bool serverLoop = false;

void waitForQuiet(std::shared_ptr<asio::steady_timer> timer) {
  const Clock::time_point quietFrom = Clock::time_point(Clock::duration(lastEnd.load())) + kQuiet;
  timer->expires_at(quietFrom);
  timer->async_wait([timer](boost::system::error_code ec) {
    if (ec) return;
    // Ends at 0.0 s and 0.6 s: the timer fires at 1.0 s and is set again for 1.6 s.
    if (Clock::now() < Clock::time_point(Clock::duration(lastEnd.load())) + kQuiet) {
      waitForQuiet(timer);  // connections went on ending
      return;
    }
    // Cleared before the trim, so a connection ending while it runs can start a new wait.
    waiting.store(false);
    malloc_trim(0);
  });
}

}  // namespace

void TrimHeapOnceQuiet(const asio::any_io_executor& loop) {
  if (!serverLoop) return;
  lastEnd.store(Clock::now().time_since_epoch().count());
  if (waiting.exchange(true)) return;
  waitForQuiet(std::make_shared<asio::steady_timer>(loop));
}

HeapTrimOnThisThread::HeapTrimOnThisThread() { serverLoop = true; }

HeapTrimOnThisThread::~HeapTrimOnThisThread() { serverLoop = false; }

}  // namespace http
