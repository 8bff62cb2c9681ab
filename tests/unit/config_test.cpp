/*
 * Checks how JSON text turns into a Config and how mistakes in it are worded. Most tests walk a
 * table of texts: each text gets a fresh Config, goes through ReadConfig, and is compared with the
 * expected fields or, when an error is expected, with the returned message. The same rules recur
 * across the sections: keys match in any letter case, a later key overrides an earlier one,
 * repeated objects merge, and null leaves a value alone. The ConfigFile tests go through
 * LoadConfigFile instead, which adds failures of opening and reading.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

// One text and its outcome. When error is set it is a fragment to find in the message, and the
// three expected fields are not looked at.
struct ConfigCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the read succeeds
  bool enabled = false;
  std::string token;
  std::string chat;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ConfigCase. Failures then show the case's name instead of a dump of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigReading : public testing::TestWithParam<ConfigCase> {};

// A syntax error in the first JSON value outranks a wrong kind met earlier in it, and among wrong
// kinds the first one is reported. Text after that value is not examined, so even a stray \xFF
// there does no harm.
TEST_P(ConfigReading, FollowsTheReadingRules) {
  const ConfigCase& c = GetParam();
  Config cfg;
  const MaybeError err = ReadConfig(c.text, cfg);
  if (c.error.empty()) {
    // The streamed message is evaluated only when the assertion fails, which is when err holds
    // one; the same form recurs in the loops below.
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(cfg.Telegram.Enabled, c.enabled);
    EXPECT_EQ(cfg.Telegram.BotToken, c.token);
    EXPECT_EQ(cfg.Telegram.ChatID, c.chat);
  } else {
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find(c.error), std::string::npos) << err->message;
  }
}

// The outer object counts as one level, so depth - 1 arrays go inside it: nested(3) is {"x":[[]]}.
// The depth must be at least 1, as a smaller one would become a huge unsigned length.
std::string nested(int depth) {
  return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Some literals are split after a hex escape because the next letter, e or b, would be read as
// another hex digit. Repairs must not shift reported offsets: in the last case 23 bytes come
// before the quoted escape, which takes 8 more, so "}" and "," sit at 31 and 32 and the offending
// "}" at 33. The case names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigReading,
    testing::Values(
        ConfigCase{"full", R"({"telegram":{"enabled":true,"bot_token":"1:AB","chat_id":"-100"}})",
                   "", true, "1:AB", "-100"},
        ConfigCase{"empty_object_keeps_defaults", "{}", "", false, "", ""},
        ConfigCase{"top_level_null", "null", "", false, "", ""},
        ConfigCase{"null_members_keep_defaults",
                   R"({"telegram":{"enabled":null,"bot_token":null}})", "", false, "", ""},
        ConfigCase{"capitals", R"({"TELEGRAM":{"Enabled":true,"BOT_TOKEN":"t","Chat_Id":"c"}})", "",
                   true, "t", "c"},
        ConfigCase{"kelvin_sign_folds_to_k",
                   "{\"telegram\":{\"bot_to\xE2\x84\xAA"
                   "en\":\"t\"}}",
                   "", false, "t", ""},
        ConfigCase{"other_non_ascii_does_not_fold",
                   "{\"telegram\":{\"en\xC3\xA1"
                   "bled\":true}}",
                   "", false, "", ""},
        ConfigCase{"later_key_wins_any_case", R"({"telegram":{"enabled":true,"ENABLED":false}})",
                   "", false, "", ""},
        ConfigCase{"later_telegram_merges",
                   R"({"telegram":{"bot_token":"t"},"Telegram":{"chat_id":"c"}})", "", false, "t",
                   "c"},
        ConfigCase{"later_null_changes_nothing", R"({"telegram":{"chat_id":"c"},"telegram":null})",
                   "", false, "", "c"},
        ConfigCase{"unknown_members_ignored",
                   R"({"x":[1,{"telegram":5}],"telegram":{"y":{"enabled":"no"},"enabled":true}})",
                   "", true, "", ""},
        ConfigCase{"trailing_text_ignored", "{\"telegram\":{\"enabled\":true}} not json \xFF", "",
                   true, "", ""},
        ConfigCase{"second_value_ignored",
                   R"({"telegram":{"enabled":true}}{"telegram":{"enabled":false}})", "", true, "",
                   ""},
        ConfigCase{"depth_10000_accepted", nested(10000), "", false, "", ""},
        ConfigCase{"depth_10001_refused", nested(10001), "too deep", false, "", ""},
        ConfigCase{"empty_file", "", "EOF", false, "", ""},
        ConfigCase{"whitespace_only", " \n\t\r ", "EOF", false, "", ""},
        ConfigCase{"truncated", R"({"telegram":{"enabled":tr)", "unexpected EOF", false, "", ""},
        ConfigCase{"not_json", "enabled=true", "invalid JSON at byte 0", false, "", ""},
        ConfigCase{"numeric_chat_id", R"({"telegram":{"chat_id":-100123}})",
                   "\"telegram.chat_id\" must be a string", false, "", ""},
        ConfigCase{"enabled_as_string", R"({"telegram":{"enabled":"true"}})",
                   "\"telegram.enabled\" must be true or false, not a string", false, "", ""},
        ConfigCase{"first_mismatch_reported", R"({"telegram":{"bot_token":1,"enabled":"x"}})",
                   "bot_token\" must be a string, not a number", false, "", ""},
        ConfigCase{"syntax_error_after_mismatch_wins", R"({"telegram":{"enabled":"x"},})",
                   "invalid JSON", false, "", ""},
        ConfigCase{"telegram_as_array", R"({"telegram":[]})",
                   "\"telegram\" must be an object, not an array", false, "", ""},
        ConfigCase{"top_level_array", "[]", "must be a JSON object, not an array", false, "", ""},
        ConfigCase{"top_level_string", "\"x\"", "not a string", false, "", ""},
        ConfigCase{"top_level_number", "12", "not a number", false, "", ""},
        ConfigCase{"invalid_utf8_becomes_replacement", "{\"telegram\":{\"chat_id\":\"a\xFF\"}}", "",
                   false, "", "a\xEF\xBF\xBD"},
        ConfigCase{
            "lone_surrogate_and_huge_exponents",
            R"({"telegram":{"chat_id":"\ud800x"},"n":[0e9999999999,1e9999999999,1e-9999999999]})",
            "", false, "", "\xEF\xBF\xBDx"},
        ConfigCase{"offsets_unchanged_by_the_repairs", R"({"telegram":{"chat_id":"\udfaa"},})",
                   "invalid JSON at byte 33", false, "", ""}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

struct QueueCase {
  const char* text;
  std::string error;  // empty: the read succeeds
  // Enabled, path and give-up time in that order, compared only when the read succeeds; refused
  // cases leave it as {}.
  QueueConfig queue;
};

// Exponent form can give a whole number, so 1e5 reads as 100000, while 1.5 is refused. A value
// past the range of a 64-bit integer is clamped to the largest one here, not refused. The third
// case shows merging: Enabled comes from the first object, the path from the second, and the
// closing null undoes neither.
TEST(ConfigReading, QueueKeysFollowTheSameRules) {
  const QueueCase cases[] = {
      {"{}", "", {false, "queue.db", 86400}},
      {R"({"queue":{"enabled":true,"path":"/var/lib/q.db","give_up_after_seconds":60}})",
       "",
       {true, "/var/lib/q.db", 60}},
      {R"({"Queue":{"ENABLED":true},"queue":{"Path":"a.db"},"queue":null})",
       "",
       {true, "a.db", 86400}},
      {R"({"queue":{"give_up_after_seconds":1e5,"enabled":null}})",
       "",
       {false, "queue.db", 100000}},
      {R"({"queue":{"give_up_after_seconds":99999999999999999999}})",
       "",
       {false, "queue.db", std::numeric_limits<std::int64_t>::max()}},
      {R"({"queue":{"x":[1],"give_up_after_seconds":1}})", "", {false, "queue.db", 1}},
      {R"({"queue":[]})", "\"queue\" must be an object, not an array", {}},
      {R"({"queue":{"enabled":"yes"}})",
       "\"queue.enabled\" must be true or false, not a string",
       {}},
      {R"({"queue":{"path":1}})", "\"queue.path\" must be a string, not a number", {}},
      {R"({"queue":{"give_up_after_seconds":"60"}})",
       "\"queue.give_up_after_seconds\" must be a whole number of seconds, at least 1, not a "
       "string",
       {}},
      {R"({"queue":{"give_up_after_seconds":0}})",
       "\"queue.give_up_after_seconds\" must be a whole number of seconds, at least 1",
       {}},
      {R"({"queue":{"give_up_after_seconds":1.5}})", "must be a whole number of seconds", {}},
      {R"({"queue":{"give_up_after_seconds":-3}})", "must be a whole number of seconds", {}},
  };
  for (const QueueCase& c : cases) {
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err->message;
      EXPECT_EQ(cfg.Queue.Enabled, c.queue.Enabled) << c.text;
      EXPECT_EQ(cfg.Queue.Path, c.queue.Path) << c.text;
      EXPECT_EQ(cfg.Queue.GiveUpAfterSeconds, c.queue.GiveUpAfterSeconds) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err->message.find(c.error), std::string::npos) << c.text << ": " << err->message;
    }
  }
}

struct BackendCase {
  const char* text;
  std::string error;  // empty: the read succeeds
  std::string backend;
  std::string url;
};

// Backend names are matched exactly, unlike keys, so "PostgreSQL" is refused. Choosing postgresql
// requires a url that is not empty, and keep_locally requires postgresql; both rules join two
// keys, and a later key may still change either. A url of the wrong kind is reported as such and
// not as a missing one.
TEST(ConfigReading, QueueBackendAndUrl) {
  const BackendCase cases[] = {
      {"{}", "", "sqlite", ""},
      {R"({"queue":{"backend":"sqlite"}})", "", "sqlite", ""},
      {R"({"queue":{"enabled":true,"backend":"postgresql","url":"postgresql://u@db1,db2/rundeck?target_session_attrs=read-write"}})",
       "", "postgresql", "postgresql://u@db1,db2/rundeck?target_session_attrs=read-write"},
      {R"({"QUEUE":{"Backend":"postgresql","URL":"host=db dbname=rundeck"}})", "", "postgresql",
       "host=db dbname=rundeck"},
      {R"({"queue":{"backend":"postgresql","url":"a","url":"host=b"}})", "", "postgresql",
       "host=b"},
      // A url beside the file is not used, and not refused.
      {R"({"queue":{"url":"host=db"}})", "", "sqlite", "host=db"},
      {R"({"queue":{"backend":"mysql"}})",
       "\"queue.backend\" must be \"sqlite\" or \"postgresql\", not \"mysql\"", "", ""},
      {R"({"queue":{"backend":"PostgreSQL","url":"host=db"}})",
       "\"queue.backend\" must be \"sqlite\" or \"postgresql\", not \"PostgreSQL\"", "", ""},
      {R"({"queue":{"backend":1}})",
       "\"queue.backend\" must be \"sqlite\" or \"postgresql\", not a number", "", ""},
      {R"({"queue":{"backend":"postgresql"}})",
       "\"queue.backend\" \"postgresql\" needs \"queue.url\"", "", ""},
      {R"({"queue":{"backend":"postgresql","url":""}})",
       "\"queue.backend\" \"postgresql\" needs \"queue.url\"", "", ""},
      {R"({"queue":{"backend":"postgresql","url":["host=db"]}})",
       "\"queue.url\" must be a string, not an array", "", ""},
      {R"({"queue":{"backend":"postgresql","url":"host=db","keep_locally":true}})", "",
       "postgresql", "host=db"},
      {R"({"queue":{"keep_locally":true}})",
       "\"queue.keep_locally\" needs \"queue.backend\" \"postgresql\"", "", ""},
      {R"({"queue":{"backend":"postgresql","url":"host=db","keep_locally":"yes"}})",
       "\"queue.keep_locally\" must be true or false, not a string", "", ""},
  };
  for (const BackendCase& c : cases) {
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err->message;
      EXPECT_EQ(cfg.Queue.Backend, c.backend) << c.text;
      EXPECT_EQ(cfg.Queue.Url, c.url) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err->message.find(c.error), std::string::npos) << c.text << ": " << err->message;
    }
  }
}

// Both ends of the range 5 to 3600 are accepted and their neighbours 4 and 3601 refused. Unlike
// the give-up time, a number too large for 64 bits is an error here, as it lies above the upper
// bound.
TEST(ConfigReading, QueueLeaseBounds) {
  const struct {
    const char* text;
    // 0 can mark a refusal because no accepted lease is below 5.
    std::int64_t lease;  // 0: refused
  } cases[] = {
      {"{}", 30},
      {R"({"queue":{"lease_seconds":5}})", 5},
      {R"({"queue":{"Lease_Seconds":3600}})", 3600},
      {R"({"queue":{"lease_seconds":6e1}})", 60},
      {R"({"queue":{"lease_seconds":4}})", 0},
      {R"({"queue":{"lease_seconds":3601}})", 0},
      {R"({"queue":{"lease_seconds":0}})", 0},
      {R"({"queue":{"lease_seconds":-30}})", 0},
      {R"({"queue":{"lease_seconds":7.5}})", 0},
      {R"({"queue":{"lease_seconds":99999999999999999999}})", 0},
      {R"({"queue":{"lease_seconds":"30"}})", 0},
  };
  for (const auto& c : cases) {
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (c.lease != 0) {
      ASSERT_FALSE(err) << c.text << ": " << err->message;
      EXPECT_EQ(cfg.Queue.LeaseSeconds, c.lease) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err->message.find(
                    "\"queue.lease_seconds\" must be a whole number of seconds from 5 to 3600"),
                std::string::npos)
          << c.text << ": " << err->message;
    }
  }
}

// The file is read in pieces: an escape or a number cut by a piece's end is
// still repaired whole.
TEST(ConfigFile, RepairsSpanningTheReadPieces) {
  // cut is the offset of the first backslash. Sliding it from 16370 to 16389 moves offset 16384
  // from the fifteenth byte of the 18-byte run of escapes back to its first, and then into the
  // filler before it, so a piece ending there splits the escapes at many different bytes.
  for (size_t cut = 16370; cut < 16390; ++cut) {
    const std::string head = R"({"telegram":{"chat_id":")";
    std::string text = head + std::string(cut - head.size(), 'x') +
                       R"(\ud800\ud83d\udce6","bot_token":"t"},"n":0e99999999999})";
    const std::string path = testing::TempDir() + "/config-pieces.json";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    Config cfg;
    const ConfigLoadResult r = LoadConfigFile(path, cfg);
    ASSERT_EQ(r.failure, ConfigLoadResult::Failure::None) << cut << ": " << r.message;
    EXPECT_EQ(cfg.Telegram.ChatID,
              std::string(cut - head.size(), 'x') + "\xEF\xBF\xBD\xF0\x9F\x93\xA6")
        << cut;
    EXPECT_EQ(cfg.Telegram.BotToken, "t");
  }
}

TEST(ConfigFile, MissingFileNamesOperationFileAndCause) {
  Config cfg;
  // The parent directory is absent too, so the open itself fails, and the message reads operation,
  // path, then the cause in lower case.
  const ConfigLoadResult r = LoadConfigFile("/nonexistent-dir/config.json", cfg);
  EXPECT_EQ(r.failure, ConfigLoadResult::Failure::Open);
  EXPECT_EQ(r.message, "open /nonexistent-dir/config.json: no such file or directory");
}

// On Linux a directory can be opened for reading and fails only at the first read, so the failure
// counts as Parse and the message says "read" where a missing file says "open".
TEST(ConfigFile, DirectoryFailsWhileReading) {
  Config cfg;
  const ConfigLoadResult r = LoadConfigFile("/tmp", cfg);
  EXPECT_EQ(r.failure, ConfigLoadResult::Failure::Parse);
  EXPECT_EQ(r.message, "read /tmp: is a directory");
}

}  // namespace

namespace {

// The defaults after error equal the values a text like {} yields, so accepted texts that change
// nothing and refused texts need give only the first two members.
struct MessageKeysCase {
  const char* text;
  std::string error;  // empty: the read succeeds
  std::int64_t threadID = 0;
  std::vector<std::string> silent = {};
  bool escape = false;
  std::vector<bool> details = {false, false, false, false};  // group, duration, nodes, id
};

// Lists are replaced, not merged: the second silent_triggers leaves only "b", its null element
// being skipped, and the second details turns duration off again. Detail names are case-sensitive
// although keys are not. 18446744073709551615 is one below 2 to the 64th, too large for a signed
// 64-bit integer, and is refused where the queue's give-up time would be clamped. Line breaks
// inside the raw literals are plain JSON white space.
TEST(ConfigReading, MessageKeysFollowTheSameRules) {
  const MessageKeysCase cases[] = {
      {"{}", ""},
      {R"({"telegram":{"message_thread_id":42,"silent_triggers":["start","success"],
          "escape_markdown":true,"details":["execution_id","group"]}})",
       "",
       42,
       {"start", "success"},
       true,
       {true, false, false, true}},
      {R"({"Telegram":{"Message_Thread_ID":7e0,"SILENT_TRIGGERS":["a"],"silent_triggers":["b",null],
          "details":["duration"],"details":["failed_nodes","failed_nodes"],"escape_markdown":null}})",
       "",
       7,
       {"b"},
       false,
       {false, false, true, false}},
      {R"({"telegram":{"message_thread_id":null,"silent_triggers":[],"details":[]}})", ""},
      {R"({"telegram":{"message_thread_id":"42"}})",
       "\"telegram.message_thread_id\" must be a whole number, not a string"},
      {R"({"telegram":{"message_thread_id":4.5}})",
       "\"telegram.message_thread_id\" must be a whole number"},
      {R"({"telegram":{"message_thread_id":18446744073709551615}})",
       "\"telegram.message_thread_id\" must be a whole number"},
      {R"({"telegram":{"silent_triggers":"start"}})",
       "\"telegram.silent_triggers\" must be an array of strings, not a string"},
      {R"({"telegram":{"silent_triggers":["start",1]}})",
       "\"telegram.silent_triggers\" must be an array of strings, not a number"},
      {R"({"telegram":{"silent_triggers":[["start"]]}})",
       "\"telegram.silent_triggers\" must be an array of strings, not an array"},
      {R"({"telegram":{"escape_markdown":"true"}})",
       "\"telegram.escape_markdown\" must be true or false, not a string"},
      {R"({"telegram":{"details":{"group":true}}})",
       "\"telegram.details\" must be an array of names (group, duration, failed_nodes, "
       "execution_id, streak), not an object"},
      {R"({"telegram":{"details":["group",true]}})",
       "\"telegram.details\" must be an array of names"},
      {R"({"telegram":{"details":["group","Duration"]}})",
       "\"telegram.details\" holds an unknown name \"Duration\" (known: group, duration, "
       "failed_nodes, execution_id, streak)"},
  };
  for (const MessageKeysCase& c : cases) {
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err->message.find(c.error), std::string::npos) << err->message;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err->message;
    EXPECT_EQ(cfg.Telegram.MessageThreadID, c.threadID) << c.text;
    EXPECT_EQ(cfg.Telegram.SilentTriggers, c.silent) << c.text;
    EXPECT_EQ(cfg.Telegram.Summary.EscapeMarkdown, c.escape) << c.text;
    const SummaryDetails& d = cfg.Telegram.Summary.Details;
    // The outer parentheses keep the macro from taking the commas in the braces as argument
    // separators. The flags are listed in the order of the details member, so both must change
    // together.
    EXPECT_EQ((std::vector<bool>{d.Group, d.Duration, d.FailedNodes, d.ExecutionID}), c.details)
        << c.text;
  }
}

}  // namespace

namespace {

// A non-empty allow list, basic_auth or a connection cap turns the limits on; an empty inbound
// object, an empty list or a null cap leaves them off. The cap runs from 1 to 1000000, both
// included, and 5e2 reads as 500.
TEST(ConfigReading, InboundConnectionCapBoundsAndWhatTurnsTheLimitsOn) {
  const struct {
    const char* text;
    std::int64_t cap;  // 0: not set; -1: refused
    bool limits;
  } cases[] = {
      {"{}", 0, false},
      {R"({"inbound":{}})", 0, false},
      {R"({"inbound":{"allow":[]}})", 0, false},
      {R"({"inbound":{"allow":["::1"]}})", 0, true},
      {R"({"inbound":{"basic_auth":{"user":"a","password":"b"}}})", 0, true},
      {R"({"inbound":{"max_connections":1}})", 1, true},
      {R"({"inbound":{"Max_Connections":1000000}})", 1000000, true},
      {R"({"inbound":{"max_connections":5e2}})", 500, true},
      {R"({"inbound":{"max_connections":null}})", 0, false},
      {R"({"inbound":{"max_connections":0}})", -1, false},
      {R"({"inbound":{"max_connections":1000001}})", -1, false},
      {R"({"inbound":{"max_connections":-5}})", -1, false},
      {R"({"inbound":{"max_connections":2.5}})", -1, false},
      {R"({"inbound":{"max_connections":99999999999999999999}})", -1, false},
      {R"({"inbound":{"max_connections":"512"}})", -1, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (c.cap < 0) {
      ASSERT_TRUE(err) << c.text;
      // Position 0 means the message has to begin with this text; what may follow it is left open.
      EXPECT_EQ(
          err->message.find("\"inbound.max_connections\" must be a whole number from 1 to 1000000"),
          0u)
          << c.text << ": " << err->message;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err->message;
    // 0 stands for an unset cap without ambiguity, since the smallest accepted one is 1.
    EXPECT_EQ(cfg.Inbound.MaxConnections.value_or(0), c.cap) << c.text;
    EXPECT_EQ(cfg.Inbound.LimitsClients(), c.limits) << c.text;
  }
}

// basic_auth merges over repeated objects, so user "a" and password "b" from two of them end up
// together, while the later empty allow list replaces the earlier one and leaves no ranges. One
// bad entry refuses the whole list. An IPv6 prefix length, even on an address in the ::ffff: form,
// may not exceed 128, so 104 is accepted and 129 refused.
TEST(ConfigReading, InboundKeysFollowTheSameRules) {
  const struct {
    const char* text;
    std::string error;  // empty: the read succeeds
    bool auth = false;
    std::string user = "", password = "";
    size_t ranges = 0;
  } cases[] = {
      {"{}", ""},
      {R"({"inbound":{"basic_auth":{"user":"rundeck","password":"pw"},"allow":["10.0.0.0/8","::1"]}})",
       "", true, "rundeck", "pw", 2},
      {R"({"Inbound":{"Basic_Auth":{"USER":"a"},"basic_auth":{"password":"b"},"allow":["::1"],"ALLOW":[]}})",
       "", true, "a", "b", 0},
      {R"({"inbound":{"basic_auth":null,"allow":null}})", ""},
      {R"({"inbound":[]})", "\"inbound\" must be an object, not an array"},
      {R"({"inbound":{"basic_auth":"rundeck:pw"}})",
       "\"inbound.basic_auth\" must be an object with \"user\" and \"password\", not a string"},
      {R"({"inbound":{"basic_auth":{"user":1}}})",
       "\"inbound.basic_auth.user\" must be a string, not a number"},
      {R"({"inbound":{"basic_auth":{"password":false}}})",
       "\"inbound.basic_auth.password\" must be a string, not a boolean"},
      {R"({"inbound":{"allow":"10.0.0.0/8"}})",
       "\"inbound.allow\" must be an array of addresses and CIDR ranges, not a string"},
      {R"({"inbound":{"allow":[10]}})",
       "\"inbound.allow\" must be an array of addresses and CIDR ranges, not a number"},
      {R"({"inbound":{"allow":["10.0.0.0/8","rundeck.example"]}})",
       "\"inbound.allow\" holds \"rundeck.example\", which is neither an address nor a CIDR range"},
      {R"({"inbound":{"allow":["::ffff:0:0/96","::ffff:10.0.0.0/104","::ffff:0:0/95"]}})", "",
       false, "", "", 3},
      {R"({"inbound":{"allow":["::ffff:10.0.0.0/129"]}})",
       "\"inbound.allow\" holds \"::ffff:10.0.0.0/129\", which is neither an address nor a CIDR "
       "range"},
  };
  for (const auto& c : cases) {
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err->message, c.error) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err->message;
    // This has to be an assertion that stops the test: BasicAuth is dereferenced just below, and
    // an empty optional has nothing to read.
    ASSERT_EQ(cfg.Inbound.BasicAuth.has_value(), c.auth) << c.text;
    if (c.auth) {
      EXPECT_EQ(cfg.Inbound.BasicAuth->User, c.user) << c.text;
      EXPECT_EQ(cfg.Inbound.BasicAuth->Password, c.password) << c.text;
    }
    EXPECT_EQ(cfg.Inbound.Allow.size(), c.ranges) << c.text;
  }
}

}  // namespace

namespace {

// A route is identified by its name, even when the name comes after the mistake, and otherwise by
// its place counted from 1. An unknown key directly in a route is ignored, but one inside match is
// refused. A false drop counts as no drop, so such a route still needs a chat_id. Of several
// mistakes the first is reported, unless the text is not valid JSON at all.
TEST(ConfigRoutes, MistakesNameTheRouteAndTheKey) {
  const struct {
    const char* name;
    std::string routes;
    std::string error;  // empty: read as written
  } cases[] = {
      {"the example reads", R"([{"name":"db","match":{"project":"ops","trigger":["failure"]},
          "chat_id":"-1002","message_thread_id":7,"continue":true},
          {"match":{"project":"staging-*"},"drop":true}])",
       ""},
      {"keys in any letter case", R"([{"NAME":"x","Chat_ID":"-1","MATCH":{"Project":"p"}}])", ""},
      {"unknown route keys are ignored", R"([{"chat_id":"-1","colour":"red"}])", ""},
      {"not an array", R"({"chat_id":"-1"})",
       "\"routes\" must be an array of objects, not an object"},
      {"an entry that is no object", R"(["-1"])",
       "\"routes\" must be an array of objects, not a string"},
      {"wrong kind, named", R"([{"name":"db","chat_id":-100}])",
       "route \"db\": \"chat_id\" must be a string"},
      {"wrong kind before the name", R"([{"chat_id":-100,"name":"db"}])",
       "route \"db\": \"chat_id\" must be a string"},
      {"wrong kind, unnamed, by place", R"([{"chat_id":"-1"},{"chat_id":"-2","drop":"yes"}])",
       "route #2: \"drop\" must be true or false, not a string"},
      {"thread id", R"([{"chat_id":"-1","message_thread_id":1.5}])",
       "route #1: \"message_thread_id\" must be a whole number"},
      {"a pattern of the wrong kind", R"([{"name":"p","chat_id":"-1","match":{"project":5}}])",
       "route \"p\": \"match.project\" must be a pattern or an array of them, not a number"},
      {"a list with a number", R"([{"chat_id":"-1","match":{"trigger":["start",5]}}])",
       "route #1: \"match.trigger\" must be a pattern or an array of them, not a number"},
      {"match not an object", R"([{"chat_id":"-1","match":"ops"}])",
       "route #1: \"match\" must be an object, not a string"},
      {"unknown match key", R"([{"name":"x","chat_id":"-1","match":{"projekt":"ops"}}])",
       "route \"x\": \"match\" holds an unknown key \"projekt\" (known: project, group, job, "
       "trigger, status, user, execution_type)"},
      {"neither target nor drop", R"([{"name":"x","match":{}}])",
       "route \"x\": needs a \"chat_id\" to send to, or \"drop\": true"},
      {"drop false is no drop", R"([{"drop":false}])",
       "route #1: needs a \"chat_id\" to send to, or \"drop\": true"},
      {"both", R"([{"chat_id":"-1"},{"chat_id":"-1","drop":true}])",
       "route #2: has both \"chat_id\" and \"drop\": true"},
      {"empty chat", R"([{"chat_id":""}])", "route #1: \"chat_id\" must not be empty"},
      {"the first mistake wins", R"([{"chat_id":1},{"chat_id":2}])", "route #1: "},
      {"a syntax error wins over a kind", R"([{"chat_id":1}, )", "invalid JSON"},
  };
  for (const auto& c : cases) {
    Config cfg;
    // The table holds just the value of routes and the braces are added here, so the syntax-error
    // case ends with a "}" where another element is due.
    const MaybeError err = ReadConfig(R"({"routes":)" + c.routes + "}", cfg);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->message;
    } else if (!err) {
      // This records a failure without returning, so the remaining cases still run, and the branch
      // keeps err from being read while it holds nothing.
      ADD_FAILURE() << c.name << ": read without an error";
    } else {
      // rfind with a start of 0 can match only at the beginning, so this is a prefix test; "route
      // #1: " thus settles which route is blamed, whatever the rest says.
      EXPECT_EQ(err->message.rfind(c.error, 0), 0u) << c.name << ": " << err->message;
    }
  }
}

}  // namespace

struct RundeckCase {
  const char* text;
  std::string error;  // empty: the read succeeds
  bool acceptXml;
};

// In the third case the first object sets true, then a null member and a null section both leave
// it standing; an explicit false, as in the fourth, takes it back. Numbers are not taken as
// booleans, so 1 is refused.
TEST(ConfigReading, RundeckAcceptXml) {
  const RundeckCase cases[] = {
      {"{}", "", false},
      {R"({"rundeck":{"accept_xml":true}})", "", true},
      {R"({"RUNDECK":{"Accept_XML":true},"rundeck":{"accept_xml":null},"rundeck":null})", "", true},
      {R"({"rundeck":{"accept_xml":true},"rundeck":{"accept_xml":false}})", "", false},
      {R"({"rundeck":{"other":1}})", "", false},
      {R"({"rundeck":[]})", "\"rundeck\" must be an object, not an array", false},
      {R"({"rundeck":{"accept_xml":"yes"}})",
       "\"rundeck.accept_xml\" must be true or false, not a string", false},
      {R"({"rundeck":{"accept_xml":1}})",
       "\"rundeck.accept_xml\" must be true or false, not a number", false},
  };
  for (const RundeckCase& c : cases) {
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err->message;
      EXPECT_EQ(cfg.Rundeck.AcceptXml, c.acceptXml) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err->message, c.error) << c.text;
    }
  }
}
