// pg_connection.hpp -- one libpq connection: a bounded connect, statements sent with parameters
#pragma once

#include <libpq-fe.h>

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
class PgConnection {
 public:
  // Without connect_timeout in `conninfo`, connecting gives up after this.
  static constexpr int kDefaultConnectSeconds = 10;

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

  std::string conninfo_;
  std::unique_ptr<PGconn, Finish> conn_;
};

}  // namespace queue
