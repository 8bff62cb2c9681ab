// stack_thread.cpp -- threads with a stack of the relay's own size

#include "base/stack_thread.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

// Starts a thread with a fixed stack size that runs the stored function; the new thread holds a
// pointer to this object, which must therefore outlive it, and the destructor's Join sees to that.
StackThread::StackThread(std::function<void()> body) : body_(std::move(body)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  const int err = pthread_create(&thread_, &attr, &StackThread::run, this);
  pthread_attr_destroy(&attr);
  if (err != 0) throw std::runtime_error(std::string("thread: ") + std::strerror(err));
  // Reached only when the thread exists, so Join has something to wait for.
  joinable_ = true;
}

void StackThread::Join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

void* StackThread::run(void* self) {
  static_cast<StackThread*>(self)->body_();
  return nullptr;
}
