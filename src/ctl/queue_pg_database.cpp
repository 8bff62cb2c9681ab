// queue_pg_database.cpp -- the relays' shared PostgreSQL queue, connected to for a command
#include <libpq-fe.h>

#include <memory>

#include "ctl/queue_database.hpp"
#include "queue/postgresql/pg_url.hpp"

namespace ctl {
namespace {

// Reaches the relays' PostgreSQL queue over libpq, with values going in and coming back as text.
// OpenPgQueue turns the URL into connection options, connects, and hands out a PgQueue only after
// a first statement has shown that the items table exists; on failure it returns null with the
// reason in `error`. Begin, Run, Commit and Rollback share that one connection, so a transaction
// covers whatever is run between them. The two deleters free the connection and each result on
// early returns too, and libpq's own messages pass through SafeMessage before they are reported.
struct ConnClose {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};

class PgQueue final : public QueueDatabase {
 public:
  PgQueue(std::unique_ptr<PGconn, ConnClose> conn, std::string url)
      : conn_(std::move(conn)), url_(std::move(url)) {}

  // Sends `sql` as it stands: {items} is not replaced here, so a caller passes the statement
  // through Named first.
  std::variant<Rows, Error> Run(const std::string& sql, const Values& values) override {
    // These pointers borrow from `values`, which outlives the call.
    std::vector<const char*> params;
    for (const std::string& v : values) params.push_back(v.c_str());
    // With no types given, the server infers them from the statement. The final 0 asks for text
    // results, so a boolean comes back as "t" or "f".
    std::unique_ptr<PGresult, ResultClear> r(PQexecParams(conn_.get(), sql.c_str(),
                                                          static_cast<int>(params.size()), nullptr,
                                                          params.data(), nullptr, nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    // PGRES_COMMAND_OK is how a statement without rows, such as BEGIN, succeeds; it yields empty
    // Rows.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      return Error{Called() + ": " +
                   queue::SafeMessage(
                       r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_.get()), url_)};
    }
    Rows rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      Row& row = rows.emplace_back();
      for (int c = 0; c < PQnfields(r.get()); ++c) {
        // PQgetvalue gives an empty string for NULL as well, so only this test keeps the two
        // apart.
        if (PQgetisnull(r.get(), i, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(r.get(), i, c),
                                       static_cast<std::size_t>(PQgetlength(r.get(), i, c))));
        }
      }
    }
    return rows;
  }

  MaybeError Begin() override { return exec("BEGIN"); }
  MaybeError Commit() override { return exec("COMMIT"); }
  void Rollback() override {
    // A failed statement leaves its transaction open in an error state, which is not idle either,
    // so it is ended here too.
    if (PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) exec("ROLLBACK");
  }
  std::string Called() const override { return queue::ShownConnection(url_); }
  std::string ItemsTable() const override { return "notify_relay.items"; }

 private:
  MaybeError exec(const char* sql) {
    auto r = Run(sql, {});
    if (auto* e = std::get_if<Error>(&r)) return *e;
    return std::nullopt;
  }

  std::unique_ptr<PGconn, ConnClose> conn_;
  std::string url_;
};

}  // namespace

std::unique_ptr<QueueDatabase> OpenPgQueue(const std::string& url, std::string& error) {
  const queue::PgSettings settings = queue::ReadConnection(url);
  if (settings.error) {
    error = settings.error->message;
    return nullptr;
  }
  // Both arrays point into `settings`, which must live until the connect call returns.
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  bool timed = false;
  for (const queue::PgOption& o : settings.options) {
    keywords.push_back(o.keyword.c_str());
    values.push_back(o.value.c_str());
    timed = timed || o.keyword == "connect_timeout";
  }
  if (!timed) {  // a command must not wait as long as the network would
    keywords.push_back("connect_timeout");
    values.push_back("10");
  }
  // libpq finds the end of the two arrays by a null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, ConnClose> conn(PQconnectdbParams(keywords.data(), values.data(), 0));
  // A failed connect still yields an object, which carries the message; null means that none could
  // be allocated.
  if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
    error = "connecting to " + queue::ShownConnection(url) + ": " +
            (conn ? queue::SafeMessage(PQerrorMessage(conn.get()), url) : "out of memory");
    return nullptr;
  }
  // libpq would otherwise print the server's notices to stderr, amid the command's output.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  auto queue = std::make_unique<PgQueue>(std::move(conn), url);
  // to_regclass gives NULL for a missing table instead of failing, so one row with one value comes
  // back either way.
  auto found = queue->Run("SELECT to_regclass('notify_relay.items') IS NOT NULL", {});
  if (auto* e = std::get_if<Error>(&found)) {
    error = e->message;
    return nullptr;
  }
  if (std::get<Rows>(found).at(0).at(0) != "t") {
    error = queue->Called() + ": the database holds no notification queue yet";
    return nullptr;
  }
  return queue;
}

}  // namespace ctl
