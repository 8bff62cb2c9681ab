// pg_kept_connection.cpp -- the store's connection to PostgreSQL, made again after each loss
#include "queue/postgresql/pg_kept_connection.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace queue {
namespace {

constexpr std::chrono::seconds kFirstPause{1};
// Short: while the relay cannot reach the database it refuses every
// notification, and Rundeck never sends one again.
constexpr std::chrono::seconds kLongestPause{4};

}  // namespace

MaybeError PgKeptConnection::Connect() {
  if (MaybeError e = db_.Connect()) return e;
  // Each commit waits for the server's disk, whatever the server's default:
  // a 202 promises that the item is there.
  if (MaybeError e = db_.Exec("SET synchronous_commit = on").error) return e;
  // A relay that stops in the middle of a transaction (frozen, or cut off
  // without its socket closing) holds rows that the others wait for: the
  // server ends its transaction, and a wait for a row gives up in time. The
  // server says so before the relay's own deadline would cancel the wait,
  // so that such a write fails alone, for a reason the log can name, and
  // the others of its transaction still have time to go.
  if (MaybeError e = db_.Exec("SET idle_in_transaction_session_timeout = '60s'").error) return e;
  return db_.Exec("SET lock_timeout = '2500ms'").error;
}

MaybeError PgKeptConnection::Reachable() {
  if (db_.Ok()) return std::nullopt;
  const Clock::time_point now = Clock::now();
  // A server that answered neither a statement nor its cancel is not asked
  // again at once, as one that refused a connection is not.
  if (MaybeError silent = db_.TakeLoss(); silent && !lastFailure_) {
    lastFailure_ = silent;
    nextTry_ = now + pause_;
    pause_ = std::min(pause_ * 2, kLongestPause);
  }
  if (lastFailure_ && now < nextTry_) return lastFailure_;
  if (MaybeError e = Connect()) {
    lastFailure_ = e;
    nextTry_ = now + pause_;
    pause_ = std::min(pause_ * 2, kLongestPause);
    return e;
  }
  if (lastFailure_) logger::Print("\U0001F50C The queue database is back: " + db_.Shown());
  lastFailure_.reset();
  pause_ = kFirstPause;
  return std::nullopt;
}

}  // namespace queue
