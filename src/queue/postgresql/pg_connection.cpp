// pg_connection.cpp -- one libpq connection: a bounded connect, statements sent with parameters
#include "queue/postgresql/pg_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "queue/postgresql/pg_url.hpp"

namespace queue {

MaybeError PgConnection::Connect() {
  conn_.reset();
  // The string is read here rather than by libpq's connect, so that a
  // connect_timeout of our own can stand beside what it sets, and a string
  // libpq cannot read is refused without its complaint, which quotes it.
  const PgSettings settings = ReadConnection(conninfo_);
  if (settings.error) return settings.error;
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const PgOption& o : settings.options) {
    keywords.push_back(o.keyword.c_str());
    values.push_back(o.value.c_str());
  }
  // libpq's own defaults wait as long as the network does, which for a
  // server that vanished without a word is a quarter of an hour or more; the
  // store thread must come back to say that the database cannot be reached.
  // What the string sets itself stands.
  const std::string seconds = std::to_string(kDefaultConnectSeconds);
  const std::pair<const char*, const char*> bounds[] = {
      {"connect_timeout", seconds.c_str()},
      {"tcp_user_timeout", "10000"},  // ms that sent data may go unacknowledged
      {"keepalives_idle", "10"},
      {"keepalives_interval", "5"},
      {"keepalives_count", "3"},
  };
  for (const auto& bound : bounds) {
    const bool given = std::any_of(settings.options.begin(), settings.options.end(),
                                   [&](const PgOption& o) { return o.keyword == bound.first; });
    if (given) continue;
    keywords.push_back(bound.first);
    values.push_back(bound.second);
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  conn_.reset(PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/0));
  if (!conn_) return Error{"connecting to " + Shown() + ": out of memory"};
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    Error e{"connecting to " + Shown() + ": " +
            SafeMessage(PQerrorMessage(conn_.get()), conninfo_)};
    conn_.reset();
    return e;
  }
  // libpq prints the server's notices on stderr, which is the log: they would
  // stand there without a stamp. None of them changes what the store does.
  PQsetNoticeProcessor(
      conn_.get(), [](void*, const char*) {}, nullptr);
  // Sending must not block either, so that the deadline holds while a
  // server takes no more of a long statement.
  if (PQsetnonblocking(conn_.get(), 1) != 0) {
    Error e{"connecting to " + Shown() + ": " +
            SafeMessage(PQerrorMessage(conn_.get()), conninfo_)};
    conn_.reset();
    return e;
  }
  return std::nullopt;
}

std::string PgConnection::Shown() const { return ShownConnection(conninfo_); }

bool PgConnection::awaitResults(Clock::time_point until, PgRows& out) {
  PGconn* c = conn_.get();
  for (;;) {
    const int unsent = PQflush(c);
    if (unsent < 0 || PQconsumeInput(c) == 0) {
      out.error = Error{SafeMessage(PQerrorMessage(c), conninfo_)};
      return false;
    }
    if (unsent == 0 && PQisBusy(c) == 0) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      overdue_ = true;
      return false;
    }
    pollfd socket{PQsocket(c), static_cast<short>(POLLIN | (unsent == 1 ? POLLOUT : 0)), 0};
    if (poll(&socket, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      out.error = Error{std::string("waiting for the database: ") + std::strerror(errno)};
      return false;
    }
  }
}

bool PgConnection::drain(Clock::time_point until, PgRows& out) {
  for (;;) {
    if (!awaitResults(until, out)) return false;
    PGresult* r = PQgetResult(conn_.get());
    if (r == nullptr) return true;
    PQclear(r);
  }
}

// PQcancel connects to the server afresh and has no bound of its own on
// that: it goes on a thread of its own, which ends by itself, while this one
// waits for the statement's end only as long as the grace. What the server
// answered after the cancel is not what the caller asked for, so the
// statement fails either way.
void PgConnection::cancel(Clock::duration given, PgRows& out) {
  const auto waited = std::chrono::ceil<std::chrono::seconds>(given);
  out.error = Error{"no answer from the database within " + std::to_string(waited.count()) +
                    " s, so the statement was cancelled"};
  if (PGcancel* request = PQgetCancel(conn_.get())) {
    std::thread([request] {
      char ignored[256];
      PQcancel(request, ignored, sizeof ignored);
      PQfreeCancel(request);
    }).detach();
  }
  PgRows ignored;
  if (drain(Clock::now() + kCancelGrace, ignored) && PQstatus(conn_.get()) == CONNECTION_OK) {
    overdue_ = true;
    return;
  }
  // The server answers neither: what this connection was doing is unknown,
  // so it is not used again.
  conn_.reset();
  loss_ = Error{out.error->message + ", and the cancel was not answered either"};
}

PgRows PgConnection::exec(const char* sql, const std::vector<std::optional<std::string>>& params) {
  PgRows out;
  if (!conn_) {
    out.error = Error{"not connected to " + Shown()};
    return out;
  }
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    // libpq takes a text parameter up to its first NUL byte, so it would
    // store less than it was given; PostgreSQL's text cannot hold one anyway.
    if (p && p->find('\0') != std::string::npos) {
      out.error = Error{"a parameter holds a NUL byte, which PostgreSQL text cannot store"};
      return out;
    }
    values.push_back(p ? p->c_str() : nullptr);
  }
  overdue_ = false;
  const Clock::time_point asked = Clock::now();
  Clock::time_point until = until_.value_or(asked + kStatementLimit);
  if (until_ && asked >= until) until = std::min(asked + kLateEach, *until_ + kLateAll);
  if (asked >= until) {
    overdue_ = true;
    out.error = Error{"the statements before it in its transaction used up the time it had"};
    return out;
  }
  if (PQsendQueryParams(conn_.get(), sql, static_cast<int>(values.size()), nullptr, values.data(),
                        nullptr, nullptr, /*resultFormat=*/0) == 0) {
    out.error = Error{SafeMessage(PQerrorMessage(conn_.get()), conninfo_)};
    return out;
  }
  if (!awaitResults(until, out)) {
    if (overdue_) cancel(until - asked, out);
    return out;
  }
  // One statement, one result, then the end of them, which may come apart.
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQgetResult(conn_.get()), &PQclear);
  if (!drain(until, out)) {
    if (overdue_) cancel(until - asked, out);
    return out;
  }
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string said = SafeMessage(PQresultErrorMessage(result.get()), conninfo_);
    out.error = Error{said.empty() ? PQresStatus(status) : said};
    return out;
  }
  const int rows = PQntuples(result.get());
  const int columns = PQnfields(result.get());
  out.rows.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    auto& row = out.rows[static_cast<std::size_t>(r)];
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                     static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
      }
    }
  }
  out.changed = std::strtoll(PQcmdTuples(result.get()), nullptr, 10);
  return out;
}

}  // namespace queue
