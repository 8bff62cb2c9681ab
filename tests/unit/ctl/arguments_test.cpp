// arguments_test.cpp -- notify-relayctl's command line and its "7d" ages, over tables of cases
#include "ctl/arguments.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "config.hpp"
#include "ctl/duration.hpp"
#include "ctl/nearest_key.hpp"

namespace {

using ctl::Verb;

struct ArgsCase {
  const char* name;
  std::vector<std::string_view> args;
  std::string read;   // the command in one line, when it is one
  std::string error;  // otherwise the usage mistake's words
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

std::string shown(const ctl::Command& c) {
  static const char* const kVerbs[] = {"help",       "check",      "test",        "queue-stats",
                                       "queue-list", "queue-show", "queue-retry", "queue-purge"};
  // Appended piece by piece, since GCC 12 warns falsely on "x" + std::string.
  std::string out = kVerbs[static_cast<int>(c.verb)];
  out.append(" config=").append(c.configPath);
  if (c.online) out.append(" online");
  if (c.route) out.append(" route=").append(*c.route);
  if (c.givenUp) out.append(" given-up");
  if (c.chat) out.append(" chat=").append(*c.chat);
  for (std::int64_t id : c.ids) out.append(" ").append(std::to_string(id));
  if (c.olderThan) out.append(" older=").append(std::to_string(*c.olderThan));
  return out;
}

class Arguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, ReadAsTheyAreMeant) {
  const ArgsCase& c = GetParam();
  const auto parsed = ctl::ParseArguments(c.args);
  if (c.error.empty()) {
    ASSERT_TRUE(std::holds_alternative<ctl::Command>(parsed))
        << std::get<ctl::UsageError>(parsed).message;
    EXPECT_EQ(shown(std::get<ctl::Command>(parsed)), c.read);
  } else {
    ASSERT_TRUE(std::holds_alternative<ctl::UsageError>(parsed))
        << shown(std::get<ctl::Command>(parsed));
    EXPECT_EQ(std::get<ctl::UsageError>(parsed).message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    testing::Values(
        ArgsCase{"help", {"--help"}, "help config=config.json", ""},
        ArgsCase{"help_wins_anywhere", {"queue", "bogus", "-h"}, "help config=config.json", ""},
        ArgsCase{"nothing", {}, "", "a command is needed: check, test or queue"},
        ArgsCase{"check", {"check"}, "check config=config.json", ""},
        ArgsCase{"check_online_config_after",
                 {"check", "--online", "--config", "/x/c.json"},
                 "check config=/x/c.json online",
                 ""},
        ArgsCase{"config_with_equals", {"--config=a.json", "check"}, "check config=a.json", ""},
        ArgsCase{"config_without_value", {"check", "--config"}, "", "--config needs a value"},
        ArgsCase{"check_unknown_option",
                 {"check", "--offline"},
                 "",
                 "check: unknown option \"--offline\""},
        ArgsCase{"test", {"test"}, "test config=config.json", ""},
        ArgsCase{"test_route", {"test", "--route", "ops"}, "test config=config.json route=ops", ""},
        ArgsCase{"test_route_without_name", {"test", "--route"}, "", "--route needs a value"},
        ArgsCase{"unknown_command",
                 {"chekc"},
                 "",
                 "unknown command \"chekc\" (known: check, test, queue)"},
        ArgsCase{"queue_alone",
                 {"queue"},
                 "",
                 "queue needs a command: stats, list, show, retry or purge"},
        ArgsCase{"queue_unknown",
                 {"queue", "drop"},
                 "",
                 "queue: unknown command \"drop\" (known: stats, list, show, retry, purge)"},
        ArgsCase{"stats", {"queue", "stats"}, "queue-stats config=config.json", ""},
        ArgsCase{"stats_takes_nothing",
                 {"queue", "stats", "5"},
                 "",
                 "queue stats: \"5\" is not an option"},
        ArgsCase{"list", {"queue", "list"}, "queue-list config=config.json", ""},
        ArgsCase{"list_given_up_chat",
                 {"queue", "list", "--chat", "-100", "--given-up"},
                 "queue-list config=config.json given-up chat=-100",
                 ""},
        ArgsCase{"list_no_older_than",
                 {"queue", "list", "--older-than", "7d"},
                 "",
                 "queue list: unknown option \"--older-than\""},
        ArgsCase{"show", {"queue", "show", "42"}, "queue-show config=config.json 42", ""},
        ArgsCase{"show_two", {"queue", "show", "1", "2"}, "", "queue show needs one item id"},
        ArgsCase{"show_none", {"queue", "show"}, "", "queue show needs one item id"},
        ArgsCase{"id_zero", {"queue", "show", "0"}, "", "queue show: \"0\" is not an item id"},
        ArgsCase{
            "id_leading_zero", {"queue", "show", "02"}, "", "queue show: \"02\" is not an item id"},
        ArgsCase{"id_signed", {"queue", "show", "+1"}, "", "queue show: \"+1\" is not an item id"},
        ArgsCase{"id_largest",
                 {"queue", "show", "9223372036854775807"},
                 "queue-show config=config.json 9223372036854775807",
                 ""},
        ArgsCase{"id_beyond",
                 {"queue", "show", "9223372036854775808"},
                 "",
                 "queue show: \"9223372036854775808\" is not an item id"},
        ArgsCase{"id_sql",
                 {"queue", "purge", "1;DROP"},
                 "",
                 "queue purge: \"1;DROP\" is not an item id"},
        ArgsCase{
            "retry_ids", {"queue", "retry", "3", "1"}, "queue-retry config=config.json 3 1", ""},
        ArgsCase{"retry_given_up_chat",
                 {"queue", "retry", "--given-up", "--chat", "7"},
                 "queue-retry config=config.json given-up chat=7",
                 ""},
        ArgsCase{"retry_neither",
                 {"queue", "retry"},
                 "",
                 "queue retry needs item ids or --given-up, one of the two"},
        ArgsCase{"retry_both",
                 {"queue", "retry", "1", "--given-up"},
                 "",
                 "queue retry needs item ids or --given-up, one of the two"},
        ArgsCase{"retry_chat_alone",
                 {"queue", "retry", "1", "--chat", "7"},
                 "",
                 "queue retry: --chat goes with --given-up"},
        ArgsCase{"purge_older",
                 {"queue", "purge", "--given-up", "--older-than", "7d"},
                 "queue-purge config=config.json given-up older=604800",
                 ""},
        ArgsCase{"purge_bad_age",
                 {"queue", "purge", "--given-up", "--older-than", "7x"},
                 "",
                 "--older-than: \"7x\" is not an age (a whole number and a unit: 30m, 12h, 7d, "
                 "2w)"},
        ArgsCase{"purge_older_alone",
                 {"queue", "purge", "4", "--older-than", "1d"},
                 "",
                 "queue purge: --older-than goes with --given-up"},
        ArgsCase{"purge_chat",
                 {"queue", "purge", "--given-up", "--chat", "1"},
                 "",
                 "queue purge: unknown option \"--chat\""}),
    [](const testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); });

struct AgeCase {
  const char* text;
  std::optional<std::int64_t> seconds;
};

TEST(Ages, ReadAsWholeNumbersWithUnits) {
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  const AgeCase cases[] = {
      {"7d", 604800},
      {"0s", 0},
      {"90m", 5400},
      {"12h", 43200},
      {"2w", 1209600},
      {"1d12h", 129600},
      {"9223372036854775807s", kMost},
      {"9223372036854775808s", std::nullopt},
      {"15250284452471w", 15250284452471LL * 604800},
      {"15250284452472w", std::nullopt},
      {"9223372036854775807s1s", std::nullopt},
      {"", std::nullopt},
      {"d", std::nullopt},
      {"7", std::nullopt},
      {"7D", std::nullopt},
      {"-7d", std::nullopt},
      {"7 d", std::nullopt},
      {"7d ", std::nullopt},
      {"1.5h", std::nullopt},
  };
  for (const AgeCase& c : cases) EXPECT_EQ(ctl::ParseDuration(c.text), c.seconds) << c.text;
}

TEST(NearestKeys, NameASlipAndNothingFarther) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"enable", "enabled"},     {"enabeld", "enabled"},    {"ENABLE", "enabled"},
      {"botToken", "bot_token"}, {"bot_tokn", "bot_token"}, {"chatid", "chat_id"},
      {"zzzzzz", std::nullopt},  {"x", std::nullopt},
  };
  for (const auto& [given, meant] : cases) {
    EXPECT_EQ(ctl::NearestKey(given, handlers::kTelegramKeys), meant) << given;
  }
}

}  // namespace
