// pg_kept_connection.hpp -- the store's connection to PostgreSQL, made again after each loss
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "queue/postgresql/pg_connection.hpp"

namespace queue {

// A PgConnection that is made again when a call finds it lost, but no sooner
// than a pause that doubles from 1 s up to 4 s, so that a database that is
// down is not hammered by every call; until then each call fails at once with
// the last failure.
class PgKeptConnection {
 public:
  explicit PgKeptConnection(std::string conninfo) : db_(std::move(conninfo)) {}

  // Connects now; also what the first connection at start uses.
  MaybeError Connect();
  // The connection, made again when it was lost and the pause has passed.
  MaybeError Reachable();
  PgConnection& Db() { return db_; }

 private:
  using Clock = std::chrono::steady_clock;
  PgConnection db_;
  MaybeError lastFailure_;  // why the last connect failed; none once connected
  Clock::time_point nextTry_;
  std::chrono::seconds pause_{1};
};

}  // namespace queue
