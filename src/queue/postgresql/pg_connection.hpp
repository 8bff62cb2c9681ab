// pg_connection.hpp -- one libpq connection: a bounded connect, statements sent with parameters
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace queue {

// What a statement answered: its rows as text (a NULL as nullopt), how many
// rows it changed, or why it failed.
struct PgRows {
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::int64_t changed = 0;
  MaybeError error;
};

// Every call blocks, so the connection belongs to a thread that may wait (the
// store's). Each failure's words come from libpq with the string's secrets
// hidden, so they may go to the log as they are.
//
// No statement waits past its deadline: the relay's callers have answers to
// give (Rundeck gives up after 15 s), and a server may hold a statement as
// long as it likes (a COMMIT waiting for a standby that is gone waits for
// ever). Once the deadline passes the server is asked to cancel the
// statement; one that does not answer that either loses its connection.
class PgConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // Without connect_timeout in `conninfo`, connecting gives up after this.
  static constexpr int kDefaultConnectSeconds = 10;
  // A statement without a deadline of its caller's gets this long.
  static constexpr std::chrono::seconds kStatementLimit{3};
  // How long a cancelled statement may take to say how it ended.
  static constexpr std::chrono::seconds kCancelGrace{1};
  // Past a shared deadline, a statement still gets a moment, and all of
  // them together a second: the writes of a transaction that come after one
  // that waited for a lock (a row's renewal, a delivery's mark) take
  // milliseconds, and still go in with it.
  static constexpr std::chrono::milliseconds kLateEach{250};
  static constexpr std::chrono::seconds kLateAll{1};

  explicit PgConnection(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  // Opens the connection, closing any earlier one first; also the way back
  // after a failure.
  MaybeError Connect();
  bool Ok() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // Inside a transaction block, failed or not; false too when the connection is gone.
  bool InTransaction() const {
    if (!conn_) return false;
    const PGTransactionStatusType t = PQtransactionStatus(conn_.get());
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
  }
  // A statement of the open transaction failed: COMMIT would only end it.
  bool TransactionFailed() const {
    return conn_ && PQtransactionStatus(conn_.get()) == PQTRANS_INERROR;
  }
  // The connection string as the log may show it.
  std::string Shown() const;

  // Statements from now on end by `until` together (none: each gets
  // kStatementLimit of its own).
  void ShareDeadline(std::optional<Clock::time_point> until) { until_ = until; }
  std::optional<Clock::time_point> SharedDeadline() const { return until_; }
  // The last statement ran past its deadline: whatever it was doing may or
  // may not have happened (a COMMIT cancelled while it waits for a standby
  // stands on this server).
  bool Overdue() const { return overdue_; }
  // Why the connection was closed for not answering a cancel, once; none when it was not.
  MaybeError TakeLoss() { return std::exchange(loss_, std::nullopt); }

  // Runs `sql`, a constant of the code, with `args` as $1, $2, ... (text,
  // integers, or an empty optional for NULL); never spliced into its text.
  template <typename... Args>
  PgRows Exec(const char* sql, const Args&... args) {
    std::vector<std::optional<std::string>> params;
    params.reserve(sizeof...(args));
    (params.push_back(param(args)), ...);
    return exec(sql, params);
  }

 private:
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  static std::optional<std::string> param(std::string_view v) { return std::string(v); }
  static std::optional<std::string> param(const std::string& v) { return v; }
  static std::optional<std::string> param(const char* v) { return std::string(v); }
  static std::optional<std::string> param(std::int64_t v) { return std::to_string(v); }
  static std::optional<std::string> param(std::nullopt_t) { return std::nullopt; }
  static std::optional<std::string> param(const std::optional<std::string>& v) { return v; }

  PgRows exec(const char* sql, const std::vector<std::optional<std::string>>& params);
  // Waits until the statement sent has all its results, or `until`; false on a failure or the
  // deadline.
  bool awaitResults(Clock::time_point until, PgRows& out);
  // Takes every result still to come, up to the end of them.
  bool drain(Clock::time_point until, PgRows& out);
  // `given`: how long the statement had.
  void cancel(Clock::duration given, PgRows& out);

  std::string conninfo_;
  std::unique_ptr<PGconn, Finish> conn_;
  std::optional<Clock::time_point> until_;
  bool overdue_ = false;
  MaybeError loss_;
};

}  // namespace queue
