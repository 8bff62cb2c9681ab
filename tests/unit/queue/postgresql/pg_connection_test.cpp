// pg_connection_test.cpp -- one libpq connection against a real server that its e2e driver starts
//
// The driver passes the server's URLs and password in the environment, and a
// Unix socket on which "restart" makes it restart the server.
#include "queue/postgresql/pg_connection.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "queue/postgresql/pg_url.hpp"
#include "support/loopback_listener.hpp"
#include "support/pg_driver.hpp"

namespace {

using queue::PgConnection;
using queue::PgRows;

std::string env(const char* name) { return pg_driver::Env(name); }

// Neither the server's password nor the wrong ones the tests try may show.
constexpr const char* kWrong = "WRONG-hunter2";

void expectNoSecret(const std::string& text) {
  const std::string password = env("PG_PASSWORD");
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

void restartServer() { pg_driver::RestartServer(); }

using Rows = std::vector<std::vector<std::optional<std::string>>>;

TEST(PgConnection, ConnectsByEveryFormOfTheString) {
  const std::string tcp = env("PG_TCP_URL");
  const std::string forms[] = {
      tcp,
      env("PG_SOCKET_URL"),
      env("PG_PASSWORD_URL"),
      env("PG_SOCKET_PASSWORD_URL"),
      // What the log shows of a passfile URL still reaches the server.
      queue::ShownConnection(tcp),
  };
  for (const std::string& conninfo : forms) {
    PgConnection db(conninfo);
    const MaybeError e = db.Connect();
    ASSERT_FALSE(e) << e->message;
    EXPECT_TRUE(db.Ok());
    const PgRows who = db.Exec("SELECT current_user, current_database()");
    ASSERT_FALSE(who.error) << who.error->message;
    EXPECT_EQ(who.rows, (Rows{{"notify_relay", "rundeck"}})) << conninfo;
  }
}

struct Refusal {
  std::string conninfo;
  std::string says;
};

TEST(PgConnection, ARefusalSaysWhyWithoutAnySecret) {
  const std::string tcp = env("PG_TCP_URL");
  const std::string withPassword = env("PG_PASSWORD_URL");
  const Refusal cases[] = {
      {tcp + "&password=" + kWrong, "password authentication failed for user \"notify_relay\""},
      {env("PG_SOCKET_URL") + "&password=" + kWrong, "password authentication failed"},
      {queue::ShownConnection(tcp) + " password='" + kWrong + " it\\'s'",
       "password authentication failed"},
      {replaced(withPassword, "/rundeck", "/nosuchdb"), "database \"nosuchdb\" does not exist"},
      {"postgresql://notify_relay:" + std::string(kWrong) + "@127.0.0.1:1/rundeck",
       "Connection refused"},
      {"postgresql://notify_relay:WR%zz-hunter2@127.0.0.1/rundeck",
       "the connection string cannot be read: invalid percent-encoded token"},
  };
  for (const Refusal& c : cases) {
    PgConnection db(c.conninfo);
    const MaybeError e = db.Connect();
    ASSERT_TRUE(e) << c.conninfo;
    EXPECT_NE(e->message.find(c.says), std::string::npos) << e->message;
    expectNoSecret(e->message);
    EXPECT_FALSE(db.Ok());
    const PgRows after = db.Exec("SELECT 1");
    ASSERT_TRUE(after.error);
    expectNoSecret(after.error->message);
  }
}

// A server that takes the connection and never answers: the kernel completes
// the handshake, and libpq then waits for the server's first word.
TEST(PgConnection, GivesUpOnASilentServerInTime) {
  LoopbackListener silent;
  const std::string base = "postgresql://notify_relay@127.0.0.1:" + std::to_string(silent.port()) +
                           "/rundeck?sslmode=disable";
  const struct {
    std::string conninfo;
    double least, most;
  } cases[] = {
      {base + "&connect_timeout=2", 2.0, 5.0},
      {base, PgConnection::kDefaultConnectSeconds, PgConnection::kDefaultConnectSeconds + 4.0},
  };
  for (const auto& c : cases) {
    PgConnection db(c.conninfo);
    const auto start = std::chrono::steady_clock::now();
    const MaybeError e = db.Connect();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(e) << c.conninfo;
    EXPECT_NE(e->message.find("timeout expired"), std::string::npos) << e->message;
    EXPECT_GE(took, c.least - 0.1) << c.conninfo;
    EXPECT_LT(took, c.most) << c.conninfo;
  }
}

TEST(PgConnection, ARestartFailsTheNextStatementAndConnectComesBack) {
  PgConnection db(env("PG_TCP_URL"));
  ASSERT_FALSE(db.Connect());
  ASSERT_FALSE(db.Exec("CREATE TABLE IF NOT EXISTS kept (v text)").error);
  ASSERT_FALSE(db.Exec("INSERT INTO kept VALUES ($1)", "before the restart").error);

  restartServer();
  const PgRows lost = db.Exec("SELECT 1");
  ASSERT_TRUE(lost.error);
  // Whether libpq reads the server's farewell before it sees the socket closed
  // is a matter of timing; either way it says so.
  const std::string& why = lost.error->message;
  EXPECT_TRUE(why.find("terminating connection due to administrator command") !=
                  std::string::npos ||
              why.find("server closed the connection unexpectedly") != std::string::npos)
      << why;
  expectNoSecret(lost.error->message);
  EXPECT_FALSE(db.Ok());

  const MaybeError back = db.Connect();
  ASSERT_FALSE(back) << back->message;
  EXPECT_TRUE(db.Ok());
  const PgRows kept = db.Exec("SELECT v FROM kept");
  ASSERT_FALSE(kept.error) << kept.error->message;
  EXPECT_EQ(kept.rows, (Rows{{"before the restart"}}));
}

TEST(PgConnection, ParametersAreStoredAsGiven) {
  PgConnection db(env("PG_SOCKET_URL"));
  ASSERT_FALSE(db.Connect());
  ASSERT_FALSE(db.Exec("CREATE TEMP TABLE verbatim (id bigint PRIMARY KEY, v text)").error);
  const std::optional<std::string> values[] = {
      "it's",
      "'); DROP TABLE verbatim; --",
      "a;b;c",
      "\"double\" and `back` quotes",
      R"(\x00 \\ \' $$ $1)",
      "",
      "line\nbreak\ttab\r",
      "Ünïcödé ✓ 😀",
      std::string(1 << 20, 'x'),
      std::nullopt,
  };
  std::int64_t id = 0;
  for (const auto& v : values) {
    ++id;
    const PgRows put = db.Exec("INSERT INTO verbatim (id, v) VALUES ($1, $2)", id, v);
    ASSERT_FALSE(put.error) << put.error->message;
    EXPECT_EQ(put.changed, 1);
    const PgRows got = db.Exec("SELECT v FROM verbatim WHERE id = $1", id);
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.rows, (Rows{{v}})) << id;
  }
  EXPECT_EQ(db.Exec("SELECT count(*) FROM verbatim").rows, (Rows{{std::to_string(id)}}));

  const PgRows nul = db.Exec("SELECT $1::text", std::string_view("a\0b", 3));
  ASSERT_TRUE(nul.error);
  EXPECT_NE(nul.error->message.find("NUL"), std::string::npos) << nul.error->message;
}

TEST(PgConnection, AFailedStatementSaysWhyAndKeepsTheConnection) {
  PgConnection db(env("PG_TCP_URL"));
  ASSERT_FALSE(db.Connect());
  const struct {
    PgRows rows;
    const char* says;
  } cases[] = {
      {db.Exec("SELEKT 1"), "syntax error"},
      {db.Exec("SELECT 1; SELECT 2"), "cannot insert multiple commands into a prepared statement"},
      {db.Exec("SELECT $1::integer", "1; DROP TABLE kept"),
       "invalid input syntax for type integer"},
      {db.Exec("SELECT $1::integer"), "bind message supplies 0 parameters"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.rows.error) << c.says;
    EXPECT_NE(c.rows.error->message.find(c.says), std::string::npos) << c.rows.error->message;
  }
  EXPECT_TRUE(db.Ok());
  EXPECT_EQ(db.Exec("SELECT $1::integer + 1", std::int64_t{41}).rows, (Rows{{"42"}}));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A statement that the server holds past its deadline is cancelled there, and
// fails; the connection, whose server answered the cancel, goes on.
TEST(PgConnection, AStatementPastItsDeadlineIsCancelled) {
  using std::chrono::milliseconds;
  const double limit = std::chrono::duration<double>(PgConnection::kStatementLimit).count();
  const double late = std::chrono::duration<double>(PgConnection::kLateEach).count();
  const struct {
    const char* what;
    std::optional<milliseconds> shared;  // from the statement's start; none: its own limit
    const char* sql;
    double least, most;
    const char* says;  // nullptr: it succeeds
  } cases[] = {
      {"its own limit", std::nullopt, "SELECT pg_sleep(30)", limit, limit + 1.0, "within 3 s"},
      {"a shared deadline", milliseconds(500), "SELECT pg_sleep(30)", 0.5, 1.5, "within 1 s"},
      {"quick, just past a shared deadline", milliseconds(-1), "SELECT 1", 0.0, late, nullptr},
      {"slow, just past a shared deadline", milliseconds(-1), "SELECT pg_sleep(30)", late,
       late + 1.0, "cancelled"},
      {"long past a shared deadline", milliseconds(-1500), "SELECT 1", 0.0, 0.1,
       "used up the time"},
  };
  PgConnection db(env("PG_TCP_URL"));
  ASSERT_FALSE(db.Connect());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    if (c.shared) db.ShareDeadline(start + *c.shared);
    const PgRows rows = db.Exec(c.sql);
    const double took = secondsSince(start);
    db.ShareDeadline(std::nullopt);
    EXPECT_GE(took, c.least - 0.05);
    EXPECT_LT(took, c.most);
    if (c.says) {
      ASSERT_TRUE(rows.error);
      EXPECT_NE(rows.error->message.find(c.says), std::string::npos) << rows.error->message;
      EXPECT_TRUE(db.Overdue());
    } else {
      EXPECT_FALSE(rows.error) << rows.error->message;
      EXPECT_FALSE(db.Overdue());
    }
    EXPECT_TRUE(db.Ok());
    EXPECT_FALSE(db.TakeLoss());
    EXPECT_EQ(db.Exec("SELECT 42").rows, (Rows{{"42"}}));
  }
}

// A server process that stops (SIGSTOP: frozen, its socket open) answers
// neither the statement nor the cancel: the connection is given up in time.
TEST(PgConnection, AServerThatAnswersNoCancelLosesTheConnection) {
  PgConnection db(env("PG_TCP_URL"));
  ASSERT_FALSE(db.Connect());
  const PgRows pid = db.Exec("SELECT pg_backend_pid()");
  ASSERT_FALSE(pid.error);
  const pid_t backend = std::stoi(*pid.rows.at(0).at(0));
  ASSERT_EQ(kill(backend, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  const PgRows rows = db.Exec("SELECT 1");
  const double took = secondsSince(start);
  kill(backend, SIGCONT);
  ASSERT_TRUE(rows.error);
  const double most =
      std::chrono::duration<double>(PgConnection::kStatementLimit + PgConnection::kCancelGrace)
          .count();
  EXPECT_LT(took, most + 0.5);
  EXPECT_FALSE(db.Ok());
  const MaybeError lost = db.TakeLoss();
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->message.find("the cancel was not answered either"), std::string::npos)
      << lost->message;
  EXPECT_FALSE(db.TakeLoss()) << "told once";
  ASSERT_FALSE(db.Connect());
  EXPECT_EQ(db.Exec("SELECT 42").rows, (Rows{{"42"}}));
}

// Deferred statements go out with the next one, which answers for them: the
// first failure is the one it gives, and a savepoint taken back after it
// leaves the rest of the transaction, and each statement's name, standing.
TEST(PgConnection, ADeferredFailureIsTheNextStatementsAndASavepointUndoesOnlyItsOwn) {
  PgConnection db(env("PG_TCP_URL"));
  ASSERT_FALSE(db.Connect());
  ASSERT_FALSE(db.Exec("CREATE TEMP TABLE piped (v text)").error);
  ASSERT_FALSE(db.Defer("SELEKT 1"));
  const PgRows after = db.Exec("SELECT 2");
  ASSERT_TRUE(after.error);
  EXPECT_NE(after.error->message.find("syntax error"), std::string::npos) << after.error->message;
  EXPECT_EQ(db.Exec("SELECT 2").rows, (Rows{{"2"}}));

  ASSERT_FALSE(db.Defer("BEGIN"));
  ASSERT_FALSE(db.Defer("SAVEPOINT job"));
  ASSERT_FALSE(db.Exec("INSERT INTO piped VALUES ($1)", "kept").error);
  ASSERT_FALSE(db.Defer("RELEASE SAVEPOINT job"));
  ASSERT_FALSE(db.Defer("SAVEPOINT job"));
  const PgRows failed = db.Exec("INSERT INTO piped VALUES ($1::integer::text)", "not a number");
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(db.TransactionFailed());
  ASSERT_FALSE(db.Exec("ROLLBACK TO SAVEPOINT job").error);
  ASSERT_FALSE(db.Defer("RELEASE SAVEPOINT job"));
  ASSERT_FALSE(db.Exec("INSERT INTO piped VALUES ($1)", "also kept").error);
  ASSERT_FALSE(db.Exec("COMMIT").error);
  EXPECT_FALSE(db.InTransaction());
  EXPECT_EQ(db.Exec("SELECT v FROM piped ORDER BY v").rows, (Rows{{"also kept"}, {"kept"}}));

  // A statement prepared in a transaction that is rolled back is still there.
  ASSERT_FALSE(db.Defer("BEGIN"));
  ASSERT_FALSE(db.Exec("SELECT count(*) FROM piped WHERE v = $1", "kept").error);
  ASSERT_FALSE(db.Exec("ROLLBACK").error);
  EXPECT_EQ(db.Exec("SELECT count(*) FROM piped WHERE v = $1", "kept").rows, (Rows{{"1"}}));
}

TEST(PgConnection, StatementsBeforeConnectingFail) {
  PgConnection db(env("PG_TCP_URL"));
  EXPECT_FALSE(db.Ok());
  const PgRows rows = db.Exec("SELECT 1");
  ASSERT_TRUE(rows.error);
  EXPECT_EQ(rows.error->message.rfind("not connected to user=notify_relay ", 0), 0u)
      << rows.error->message;
}

}  // namespace
