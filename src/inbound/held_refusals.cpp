// held_refusals.cpp -- the thread that writes held-back refusals once they fall due

#include "inbound/held_refusals.hpp"

#include <algorithm>

namespace inbound {

// Keeps the refusal logs and the one thread that writes what they hold back. A log reports a due
// time to heldUntil, which starts the thread when first needed and keeps the earliest time in
// due_. The thread sleeps until then, has each log write, and takes the next due time from their
// answers. lock_ guards the list and due_, and is released while logs write, since their callback
// takes it too.
RefusalLogs::~RefusalLogs() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::shared_ptr<RefusalLog> RefusalLogs::Add(std::string what) {
  auto log = std::make_shared<RefusalLog>(
      std::move(what), [this](RefusalLog::Clock::time_point at) { heldUntil(at); });
  const std::lock_guard guard(lock_);
  logs_.push_back(log);
  return log;
}

void RefusalLogs::WriteAllHeldBack() {
  std::vector<std::shared_ptr<RefusalLog>> logs;
  {
    const std::lock_guard guard(lock_);
    logs = logs_;
  }
  for (const auto& log : logs) log->WriteAllHeldBack();
}

void RefusalLogs::heldUntil(RefusalLog::Clock::time_point at) {
  const std::lock_guard guard(lock_);
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](const std::stop_token& stopping) { run(stopping); });
  }
  if (!due_ || at < *due_) {
    due_ = at;
    wake_.notify_one();
  }
}

void RefusalLogs::run(const std::stop_token& stopping) {
  std::unique_lock held(lock_);
  while (!stopping.stop_requested()) {
    if (!due_) {
      wake_.wait(held, stopping, [this] { return due_.has_value(); });
      continue;
    }
    const auto at = *due_;
    if (RefusalLog::Clock::now() < at) {
      // Woken early only by a refusal due sooner.
      wake_.wait_until(held, stopping, at, [this, at] { return !due_ || *due_ < at; });
      continue;
    }
    // Cleared before the logs write, so a refusal held back meanwhile records its own time; the
    // merge below keeps the earlier one.
    due_.reset();
    const std::vector<std::shared_ptr<RefusalLog>> logs = logs_;
    held.unlock();
    std::optional<RefusalLog::Clock::time_point> next;
    for (const auto& log : logs) {
      if (const auto later = log->WriteHeldBack()) next = next ? std::min(*next, *later) : *later;
    }
    held.lock();
    if (next && (!due_ || *next < *due_)) due_ = next;
  }
}

}  // namespace inbound
