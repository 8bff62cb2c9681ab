// pg_url_test.cpp -- connection strings shown without their secrets, and libpq's messages made safe
#include "queue/postgresql/pg_url.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using queue::kHidden;
using queue::kUnreadableConnection;
using queue::ReadConnection;
using queue::SafeMessage;
using queue::ShownConnection;

struct ShownCase {
  std::string conninfo;
  std::string shown;
};

std::vector<ShownCase> shownCases() {
  const std::string longName(70000, 'd');
  return {
      {"postgresql://notify_relay@db1,db2/rundeck?target_session_attrs=read-write&"
       "passfile=/etc/notify-relay/pgpass",
       "user=notify_relay passfile=/etc/notify-relay/pgpass dbname=rundeck host=db1,db2 port=, "
       "target_session_attrs=read-write"},
      {"postgresql://u:secret@h:5433/db", "user=u password=*** dbname=db host=h port=5433"},
      {"postgresql://u:p%40ss%3Aw%2F%25d@h/db", "user=u password=*** dbname=db host=h"},
      {"postgresql://u@h/db?password=secret&connect_timeout=3",
       "user=u password=*** connect_timeout=3 dbname=db host=h"},
      {"postgresql://u@h/db?sslpassword=keysecret", "user=u dbname=db host=h sslpassword=***"},
      {"postgresql://h1:5432,h2:5433/db", "dbname=db host=h1,h2 port=5432,5433"},
      {"postgresql://%2Fvar%2Frun%2Fpg/db", "dbname=db host=/var/run/pg"},
      {"postgresql://[::1]:5432/db", "dbname=db host=::1 port=5432"},
      {"host=h1,h2 port=5432,5433 user=u password=x dbname=rundeck",
       "user=u password=*** dbname=rundeck host=h1,h2 port=5432,5433"},
      {R"(user=u password='it\'s a \\secret' application_name='relay \'one\' two')",
       R"(user=u password=*** application_name='relay \'one\' two')"},
      {R"(application_name=back\\slash options='')",
       R"(options='' application_name='back\\slash')"},
      {"", ""},
      {"   ", ""},
      {"dbname=" + longName, "dbname=" + longName},
  };
}

TEST(ShownConnection, ShowsEverySettingButTheSecrets) {
  for (const ShownCase& c : shownCases()) {
    EXPECT_EQ(ShownConnection(c.conninfo), c.shown) << c.conninfo.substr(0, 200);
  }
}

// The shown form is itself a connection string: read back, it gives the same
// settings, each secret standing as "***".
TEST(ShownConnection, ReadsBackAsTheSameSettings) {
  for (const ShownCase& c : shownCases()) {
    auto expected = ReadConnection(c.conninfo).options;
    for (auto& o : expected) {
      if (o.secret) o.value = kHidden;
    }
    const auto again = ReadConnection(c.shown);
    ASSERT_FALSE(again.error) << c.shown.substr(0, 200);
    ASSERT_EQ(again.options.size(), expected.size()) << c.shown.substr(0, 200);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(again.options[i].keyword, expected[i].keyword);
      EXPECT_EQ(again.options[i].value, expected[i].value);
    }
  }
}

struct UnreadableCase {
  std::string conninfo;
  std::string error;  // what ReadConnection says
};

TEST(ShownConnection, AStringLibpqCannotReadIsNeverEchoed) {
  const UnreadableCase cases[] = {
      {"postgresql://u:se%zzcret@h/db",
       "the connection string cannot be read: invalid percent-encoded token: \"...\""},
      {"postgresql://u:secret@h/db?passwrd=secret",
       "the connection string cannot be read: invalid URI query parameter: \"...\""},
      {"postgresql://u:secret@[::1/db",
       "the connection string cannot be read: end of string reached when looking for matching "
       "\"...\""},
      {"user=u password=secret stray",
       "the connection string cannot be read: missing \"...\" in connection info string"},
      {"password='secret",
       "the connection string cannot be read: unterminated quoted string in "
       "connection info string"},
      {"passwort=secret",
       "the connection string cannot be read: invalid connection option \"...\""},
      {std::string("password=secret\0host=h", 22),
       "the connection string cannot be read: it holds a NUL byte"},
      {"password=secret " + std::string(100000, 'x'),
       "the connection string cannot be read: missing \"...\" in connection info string"},
  };
  for (const UnreadableCase& c : cases) {
    EXPECT_EQ(ShownConnection(c.conninfo), kUnreadableConnection) << c.conninfo.substr(0, 80);
    const auto read = ReadConnection(c.conninfo);
    ASSERT_TRUE(read.error) << c.conninfo.substr(0, 80);
    EXPECT_EQ(read.error->message, c.error);
    EXPECT_TRUE(read.options.empty());
  }
}

struct MessageCase {
  std::string message;
  std::string conninfo;
  std::string safe;
};

TEST(SafeMessage, HidesEachSecretAndKeepsTheRestOnOneLine) {
  const MessageCase cases[] = {
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?\n",
       "postgresql://u:secret@127.0.0.1:1/db",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server "
       "running on that host and accepting TCP/IP connections?"},
      {"FATAL:  password \"hunter2\" refused\nDETAIL: hunter2 again\n", "host=h password=hunter2",
       "FATAL:  password \"***\" refused DETAIL: *** again"},
      {"key hunter2 and pass p@ss", "postgresql://u:p%40ss@h/db?sslpassword=hunter2",
       "key *** and pass ***"},
      // A secret that "***" holds would show again once hidden.
      {"a ** b", "password=**", std::string(queue::kWithheldMessage)},
      {"line one\n\n  \nline two", "password=''", "line one line two"},
      {"", "password=x", ""},
      {"invalid percent-encoded token: \"se%zzcret\"\n", "postgresql://u:se%zzcret@h/db",
       "the connection string cannot be read: invalid percent-encoded token: \"...\""},
  };
  for (const MessageCase& c : cases) {
    EXPECT_EQ(SafeMessage(c.message, c.conninfo), c.safe) << c.message;
  }
}

// libpq's own complaint about a string it cannot read quotes the string, so
// the password would reach the log through it.
TEST(SafeMessage, LibpqsComplaintQuotesTheString) {
  const std::string conninfo = "postgresql://notify_relay:hunter2@[::1/rundeck";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  const std::string raw = PQerrorMessage(conn);
  PQfinish(conn);
  EXPECT_NE(raw.find("hunter2"), std::string::npos) << raw;
  EXPECT_EQ(SafeMessage(raw, conninfo),
            "the connection string cannot be read: end of string reached when looking for "
            "matching \"...\"");
}

}  // namespace
