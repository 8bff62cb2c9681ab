// kept_file.hpp -- the local file that holds notifications while the queue database cannot take
// them
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "queue/store.hpp"
#include "queue/store_health.hpp"

namespace queue {

// A notification as it was kept: its items, composed, each with the copy key
// it goes to the database with, and the outcome its job's streak counts.
struct KeptNotification {
  std::int64_t id = 0;  // oldest first
  std::vector<NewItem> items;
  std::optional<StreakUpdate> streak;
};

struct KeptResult {
  std::vector<KeptNotification> kept;
  MaybeError error;
};

// A queue file of the SQLite store's own format, whose items are not
// delivered from it: each notification waits there whole until it is taken
// into the database. Its calls run on a store thread of its own, with the
// same group commit, so a 202 for a kept notification means it is on disk.
class KeptFile {
 public:
  // Opens or creates the file at `path`; fails as Store::Open does.
  static std::variant<std::unique_ptr<KeptFile>, Error> Open(const std::string& path);

  KeptFile() = default;
  virtual ~KeptFile() = default;
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  // Every item has its copy key in `executionKey`; `streak`, if any, too.
  virtual boost::asio::awaitable<AddAllResult> Keep(std::vector<NewItem> items,
                                                    std::optional<StreakUpdate> streak) = 0;
  // Up to `limit` kept notifications, oldest first.
  virtual boost::asio::awaitable<KeptResult> Oldest(std::size_t limit) = 0;
  // The notification is in the database now.
  virtual boost::asio::awaitable<WriteResult> Forget(std::int64_t id) = 0;
  virtual boost::asio::awaitable<WriteResult> ProbeWrite() = 0;
  // How many notifications it held when it opened.
  virtual std::int64_t KeptAtOpen() const = 0;
  virtual StoreHealth Health() const = 0;
  virtual bool WaitUntilWritten(std::chrono::milliseconds limit) = 0;
};

}  // namespace queue
