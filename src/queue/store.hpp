#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "error.hpp"

namespace queue {

// A composed summary waiting for delivery.
struct NewItem {
  std::string chatId;
  std::string trigger;
  std::string text;
  std::int64_t queuedAt = 0;  // Unix seconds
};

struct AddResult {
  std::int64_t id = 0;  // the item's number in the queue file
  MaybeError error;
};

// The queue file: SQLite in WAL mode with synchronous=FULL, written by a thread
// of its own, since its calls block and an event loop must never wait on the
// disk. Items that arrive while a commit runs go into the next one (group
// commit), so a burst costs a few fsyncs rather than one per item.
class Store {
 public:
  // Opens the file or creates it. Fails when it cannot be opened for writing,
  // is not a database, or is a database of something else.
  static std::variant<std::unique_ptr<Store>, Error> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Resumes on the caller's executor once the item is committed and synced.
  boost::asio::awaitable<AddResult> Add(NewItem item);

  // Transactions committed so far.
  std::uint64_t Commits() const;

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace queue
