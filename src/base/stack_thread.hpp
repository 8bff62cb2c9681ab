// stack_thread.hpp -- threads with a stack of the relay's own size

#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

// A thread whose stack size the relay sets itself. A new thread otherwise gets the
// soft stack limit (`ulimit -s`), and a document nested 10,000 deep needs more
// than a small limit gives: reading it must not depend on how the relay is started.
class StackThread {
 public:
  // Large enough for every reader at its deepest; only the pages touched are used.
  static constexpr size_t kStackBytes = 32 * 1024 * 1024;

  explicit StackThread(std::function<void()> body);
  ~StackThread() { Join(); }
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;

  void Join();

 private:
  static void* run(void* self);

  std::function<void()> body_;
  pthread_t thread_{};
  bool joinable_ = false;
};
