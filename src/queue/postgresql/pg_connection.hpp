// pg_connection.hpp -- one libpq connection: a bounded connect, prepared statements in a pipeline
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
// store's). Each statement is prepared on its first use on a connection and
// named from then on, so the server parses and plans it once; statements
// whose answer nobody waits for (Defer) go out with the next one that is
// waited for, in one pipeline, and cost no round trip of their own. Each failure's words come from
// libpq with the string's secrets hidden, so they may go to the log as they are.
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
  // Inside a transaction block, failed or not; false too when the connection
  // is gone. Reads what deferred statements answered first.
  bool InTransaction() {
    settle();
    if (!conn_) return false;
    const PGTransactionStatusType t = PQtransactionStatus(conn_.get());
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
  }
  // A statement of the open transaction failed: COMMIT would only end it.
  // Not yet known while deferred statements wait for the next one, which
  // then fails for them.
  bool TransactionFailed() const {
    return conn_ && owed_.empty() && PQtransactionStatus(conn_.get()) == PQTRANS_INERROR;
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
  // The last Exec failed for a statement deferred before it, not for its own.
  bool DeferredFailed() const { return deferredFailed_; }
  // Why the connection was closed for not answering a cancel, once; none when it was not.
  MaybeError TakeLoss() { return std::exchange(loss_, std::nullopt); }

  // Runs `sql`, a constant of the code, with `args` as $1, $2, ... (text,
  // integers, or an empty optional for NULL); never spliced into its text.
  template <typename... Args>
  PgRows Exec(const char* sql, const Args&... args) {
    return exec(sql, paramsOf(args...));
  }

  // Sends `sql` as Exec does, to run before the next Exec, which answers for
  // it: the first failure of the two is the one it gives. Fails now only
  // when the connection cannot take it.
  template <typename... Args>
  MaybeError Defer(const char* sql, const Args&... args) {
    return defer(sql, paramsOf(args...), Owed::Deferred);
  }

  // Sends `sql` as Defer does, but keeps its rows: several statements whose
  // answers are all wanted share one round trip this way. TakeAsked gives
  // their answers in the order they were sent.
  template <typename... Args>
  MaybeError Ask(const char* sql, const Args&... args) {
    return defer(sql, paramsOf(args...), Owed::Kept);
  }
  // Ends what was sent with a sync and puts all of it on the wire, waiting
  // only for the socket to take it (kStatementLimit at most): what the
  // server is to run meanwhile then waits for nothing of this thread. True
  // once all has gone; TakeAsked reads the answers either way.
  bool SendAll();
  // The answer of the earliest statement sent by Ask and not taken yet,
  // waiting for it if it has not come; an error when none is owed.
  PgRows TakeAsked();
  // Drops the answers that nobody took.
  void ForgetAsked() {
    settle();
    asked_.clear();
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
  template <typename... Args>
  static std::vector<std::optional<std::string>> paramsOf(const Args&... args) {
    std::vector<std::optional<std::string>> params;
    params.reserve(sizeof...(args));
    (params.push_back(param(args)), ...);
    return params;
  }

  // What the pipeline still owes an answer for, in the order sent.
  enum class Owed {
    Preparing,  // a statement's first use: its name stands once this succeeds
    Deferred,   // a statement whose rows nobody reads
    Kept,       // a statement whose rows wait for TakeAsked
    Asked,      // the statement Exec waits for
    Sync,       // the end of what Exec sent
  };
  struct Answer {
    std::unique_ptr<PGresult, decltype(&PQclear)> asked{nullptr, &PQclear};
    MaybeError failure;           // the first statement of the pipeline that failed
    bool deferredFailed = false;  // that statement was a deferred one
  };

  PgRows exec(const char* sql, const std::vector<std::optional<std::string>>& params);
  MaybeError defer(const char* sql, const std::vector<std::optional<std::string>>& params,
                   Owed owed);
  // When what is sent now must be answered: the shared deadline, or a moment
  // past it; none (with `out.error`) when even that is gone.
  std::optional<Clock::time_point> deadline(Clock::time_point asked, PgRows& out);
  // Ends what was sent with a sync and reads every answer, cancelling the
  // statement under way at `until`; false on a failure of the connection.
  bool await(Clock::time_point asked, Clock::time_point until, Answer& answer, PgRows& out);
  static void readRows(const PGresult* result, PgRows& out);
  // What a statement sent by Ask answered, or why it gave nothing.
  void keep(const PGresult* result, const Answer& answer);
  // libpq's view of the parameters; false (with `out.error`) for one it cannot send whole.
  static bool values(const std::vector<std::optional<std::string>>& params,
                     std::vector<const char*>& to, PgRows& out);
  // Reads what deferred statements answered, leaving their failures to the transaction's state.
  void settle();
  bool sendFailed(PgRows& out);
  // Queues `sql` (preparing it on its first use) with `values`.
  bool send(const char* sql, const std::vector<const char*>& values, Owed owed, PgRows& out);
  // Waits until a result can be read without blocking, or `until`; false on a failure or the
  // deadline.
  bool awaitResults(Clock::time_point until, PgRows& out);
  // Reads every answer owed, through the last sync.
  bool collect(Clock::time_point until, Answer& answer, PgRows& out);
  bool drain(Clock::time_point until, PgRows& out);
  // Gives the connection up: what the pipeline owed cannot come any more.
  void drop();
  // `given`: how long the statement had.
  void cancel(Clock::duration given, PgRows& out);

  std::string conninfo_;
  std::unique_ptr<PGconn, Finish> conn_;
  std::optional<Clock::time_point> until_;
  std::unordered_map<std::string, std::string> prepared_;  // statement -> its name here
  std::uint64_t named_ = 0;                                // names given so far
  struct Due {
    Owed owed;
    bool deferred;          // sent by Defer, or prepared for a statement that was
    std::string statement;  // the one being prepared
  };
  std::deque<Due> owed_;
  std::deque<PgRows> asked_;  // answers of Ask that nobody took yet
  bool deferredFailed_ = false;
  bool overdue_ = false;
  MaybeError loss_;
};

}  // namespace queue
