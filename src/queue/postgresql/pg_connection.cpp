// pg_connection.cpp -- one libpq connection: a bounded connect, prepared statements in a pipeline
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
  drop();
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
  // In a pipeline a statement goes out behind those deferred before it, with
  // no wait for their answers in between.
  if (PQsetnonblocking(conn_.get(), 1) != 0 || PQenterPipelineMode(conn_.get()) != 1) {
    Error e{"connecting to " + Shown() + ": " +
            SafeMessage(PQerrorMessage(conn_.get()), conninfo_)};
    conn_.reset();
    return e;
  }
  return std::nullopt;
}

std::string PgConnection::Shown() const { return ShownConnection(conninfo_); }

void PgConnection::drop() {
  conn_.reset();
  prepared_.clear();
  owed_.clear();
  asked_.clear();
}

bool PgConnection::awaitResults(Clock::time_point until, PgRows& out) {
  PGconn* c = conn_.get();
  for (;;) {
    const int unsent = PQflush(c);
    // A pipeline's answers mostly come in one read: what it holds already is
    // taken without asking the socket again.
    if (unsent == 0 && PQisBusy(c) == 0) return true;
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

// Each statement's results end with a null; a sync's one result has none
// after it. After a failure the server skips the rest up to the sync, each
// skipped statement answering PGRES_PIPELINE_ABORTED, so the first failure
// read is the one that counts.
bool PgConnection::collect(Clock::time_point until, Answer& answer, PgRows& out) {
  PGconn* c = conn_.get();
  bool begun = false;  // the front entry has given a result
  while (!owed_.empty()) {
    if (!awaitResults(until, out)) return false;
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQgetResult(c), &PQclear);
    const Owed owed = owed_.front().owed;
    if (owed == Owed::Sync || (r == nullptr && begun)) {
      if (owed == Owed::Sync && PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
        // Only a connection that is gone ends a pipeline otherwise.
        out.error = Error{SafeMessage(PQerrorMessage(c), conninfo_)};
        drop();
        return false;
      }
      owed_.pop_front();
      begun = false;
      continue;
    }
    if (r == nullptr) {
      out.error = Error{SafeMessage(PQerrorMessage(c), conninfo_)};
      drop();
      return false;
    }
    begun = true;
    const ExecStatusType status = PQresultStatus(r.get());
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok && owed == Owed::Preparing) prepared_.erase(owed_.front().statement);
    if (!ok && status != PGRES_PIPELINE_ABORTED && !answer.failure) {
      const std::string said = SafeMessage(PQresultErrorMessage(r.get()), conninfo_);
      answer.failure = Error{said.empty() ? PQresStatus(status) : said};
      answer.deferredFailed = owed_.front().deferred;
    }
    if (ok && owed == Owed::Asked) answer.asked = std::move(r);
    if (owed == Owed::Kept) keep(r.get(), answer);
  }
  return true;
}

void PgConnection::keep(const PGresult* result, const Answer& answer) {
  PgRows& kept = asked_.emplace_back();
  const ExecStatusType status = PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    readRows(result, kept);
  } else if (status == PGRES_PIPELINE_ABORTED && answer.failure) {
    kept.error = answer.failure;  // skipped for the statement that failed before it
  } else {
    const std::string said = SafeMessage(PQresultErrorMessage(result), conninfo_);
    kept.error = Error{said.empty() ? PQresStatus(status) : said};
  }
}

bool PgConnection::drain(Clock::time_point until, PgRows& out) {
  Answer ignored;
  return collect(until, ignored, out);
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
  drop();
  loss_ = Error{out.error->message + ", and the cancel was not answered either"};
}

bool PgConnection::sendFailed(PgRows& out) {
  out.error = Error{SafeMessage(PQerrorMessage(conn_.get()), conninfo_)};
  // What went out before cannot be told apart from what did not.
  if (PQstatus(conn_.get()) == CONNECTION_OK) drop();
  owed_.clear();
  return false;
}

bool PgConnection::send(const char* sql, const std::vector<const char*>& values, Owed owed,
                        PgRows& out) {
  PGconn* c = conn_.get();
  const int count = static_cast<int>(values.size());
  auto [named, first] = prepared_.try_emplace(sql);
  if (first) {
    // Named at once, so that a second use before the answer comes uses it;
    // a failed prepare takes the name back when its answer is read.
    named->second = std::string("s").append(std::to_string(++named_));
    if (PQsendPrepare(c, named->second.c_str(), sql, count, nullptr) == 0) {
      prepared_.erase(named);
      return sendFailed(out);
    }
    owed_.push_back({Owed::Preparing, owed != Owed::Asked, sql});
  }
  if (PQsendQueryPrepared(c, named->second.c_str(), count, values.data(), nullptr, nullptr,
                          /*resultFormat=*/0) == 0) {
    return sendFailed(out);
  }
  owed_.push_back({owed, owed != Owed::Asked, {}});
  return true;
}

bool PgConnection::values(const std::vector<std::optional<std::string>>& params,
                          std::vector<const char*>& to, PgRows& out) {
  to.reserve(params.size());
  for (const auto& p : params) {
    // libpq takes a text parameter up to its first NUL byte, so it would
    // store less than it was given; PostgreSQL's text cannot hold one anyway.
    if (p && p->find('\0') != std::string::npos) {
      out.error = Error{"a parameter holds a NUL byte, which PostgreSQL text cannot store"};
      return false;
    }
    to.push_back(p ? p->c_str() : nullptr);
  }
  return true;
}

MaybeError PgConnection::defer(const char* sql,
                               const std::vector<std::optional<std::string>>& params, Owed owed) {
  if (!conn_) return Error{"not connected to " + Shown()};
  PgRows out;
  std::vector<const char*> given;
  if (values(params, given, out)) send(sql, given, owed, out);
  return out.error;
}

void PgConnection::settle() {
  if (!conn_ || owed_.empty()) return;
  PgRows out;
  if (PQpipelineSync(conn_.get()) == 0) {
    sendFailed(out);
    return;
  }
  owed_.push_back({Owed::Sync, false, {}});
  const Clock::time_point asked = Clock::now();
  const Clock::time_point until = asked + kStatementLimit;
  if (!drain(until, out) && overdue_) cancel(until - asked, out);
}

std::optional<PgConnection::Clock::time_point> PgConnection::deadline(Clock::time_point asked,
                                                                      PgRows& out) {
  overdue_ = false;
  deferredFailed_ = false;
  Clock::time_point until = until_.value_or(asked + kStatementLimit);
  if (until_ && asked >= until) until = std::min(asked + kLateEach, *until_ + kLateAll);
  if (asked >= until) {
    overdue_ = true;
    out.error = Error{"the statements before it in its transaction used up the time it had"};
    return std::nullopt;
  }
  return until;
}

bool PgConnection::await(Clock::time_point asked, Clock::time_point until, Answer& answer,
                         PgRows& out) {
  if (PQpipelineSync(conn_.get()) == 0) return sendFailed(out);
  owed_.push_back({Owed::Sync, false, {}});
  if (!collect(until, answer, out)) {
    if (overdue_) cancel(until - asked, out);
    return false;
  }
  return true;
}

void PgConnection::readRows(const PGresult* result, PgRows& out) {
  const int rows = PQntuples(result);
  const int columns = PQnfields(result);
  out.rows.resize(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    auto& row = out.rows[static_cast<std::size_t>(r)];
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(result, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(result, r, c),
                                     static_cast<std::size_t>(PQgetlength(result, r, c))));
      }
    }
  }
  out.changed = std::strtoll(PQcmdTuples(const_cast<PGresult*>(result)), nullptr, 10);
}

PgRows PgConnection::exec(const char* sql, const std::vector<std::optional<std::string>>& params) {
  PgRows out;
  if (!conn_) {
    out.error = Error{"not connected to " + Shown()};
    return out;
  }
  std::vector<const char*> given;
  if (!values(params, given, out)) return out;
  const Clock::time_point asked = Clock::now();
  const std::optional<Clock::time_point> until = deadline(asked, out);
  if (!until || !send(sql, given, Owed::Asked, out)) return out;
  Answer answer;
  if (!await(asked, *until, answer, out)) return out;
  if (answer.failure) {
    deferredFailed_ = answer.deferredFailed;
    out.error = std::move(answer.failure);
    return out;
  }
  readRows(answer.asked.get(), out);
  return out;
}

bool PgConnection::SendAll() {
  if (!conn_ || owed_.empty()) return false;
  PgRows out;
  if (PQpipelineSync(conn_.get()) == 0) return sendFailed(out);
  owed_.push_back({Owed::Sync, false, {}});
  const Clock::time_point until = Clock::now() + kStatementLimit;
  for (;;) {
    const int unsent = PQflush(conn_.get());
    if (unsent <= 0) return unsent == 0;
    // Answers read meanwhile keep the server from stalling on a full socket.
    if (PQconsumeInput(conn_.get()) == 0) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd socket{PQsocket(conn_.get()), POLLIN | POLLOUT, 0};
    if (poll(&socket, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

PgRows PgConnection::TakeAsked() {
  PgRows out;
  if (asked_.empty() && conn_ && !owed_.empty()) {
    const Clock::time_point asked = Clock::now();
    const std::optional<Clock::time_point> until = deadline(asked, out);
    Answer answer;
    if (!until || !await(asked, *until, answer, out)) return out;
  }
  if (asked_.empty()) {
    out.error =
        Error{conn_ ? "no statement sent ahead is owed an answer" : "not connected to " + Shown()};
    return out;
  }
  out = std::move(asked_.front());
  asked_.pop_front();
  return out;
}

}  // namespace queue
