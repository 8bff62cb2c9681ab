// log_tail_config_test.cpp -- the rundeck section's API and log_tail keys, read as config.json
// gives them
#include <gtest/gtest.h>

#include <string>

#include "config.hpp"

namespace {

// An aggregate whose defaults are the values expected when a key is absent, so a row names just
// what differs. Members are filled by position: a row that changes apiVersion must repeat lines,
// timeout and triggers before it.
struct LogTailCase {
  std::string text;
  std::string error;  // empty: the read succeeds
  std::int64_t lines = 20;
  std::int64_t timeout = 5;
  std::vector<std::string> triggers{"failure", "retryablefailure"};
  std::int64_t apiVersion = 41;
};

// The text in more is pasted right after the api_token member, so it must start with a comma, as
// in ,"api_version":14. The closing braces end the rundeck section and the whole config.
std::string withTail(const std::string& tail, const std::string& more = "") {
  return R"({"rundeck":{"url":"https://rundeck.example.com","api_token":"t")" + more +
         R"(,"log_tail":)" + tail + "}}";
}

// Bounds are tried on both sides: 1 and 100 lines are taken, 0 and 101 refused. Other rows fix
// that key names ignore letter case, that an empty triggers list stays empty instead of becoming
// the default, and that an empty api_token counts as none.
TEST(LogTailConfig, KeysBoundsAndDefaults) {
  const LogTailCase cases[] = {
      {withTail("{}"), ""},
      {withTail(R"({"lines":1,"timeout_seconds":1})"), "", 1, 1},
      {withTail(R"({"LINES":100,"Timeout_Seconds":30})"), "", 100, 30},
      {withTail(R"({"lines":0})"),
       "\"rundeck.log_tail.lines\" must be a whole number from 1 to 100"},
      {withTail(R"({"lines":101})"),
       "\"rundeck.log_tail.lines\" must be a whole number from 1 to 100"},
      {withTail(R"({"lines":2.5})"),
       "\"rundeck.log_tail.lines\" must be a whole number from 1 to 100"},
      {withTail(R"({"lines":"20"})"),
       "\"rundeck.log_tail.lines\" must be a whole number from 1 to 100, not a string"},
      {withTail(R"({"timeout_seconds":0})"),
       "\"rundeck.log_tail.timeout_seconds\" must be a whole number of seconds from 1 to 30"},
      {withTail(R"({"timeout_seconds":31})"),
       "\"rundeck.log_tail.timeout_seconds\" must be a whole number of seconds from 1 to 30"},
      {withTail(R"({"triggers":["failure","start"]})"), "", 20, 5, {"failure", "start"}},
      {withTail(R"({"triggers":[]})"), "", 20, 5, {}},
      {withTail(R"({"triggers":"failure"})"),
       "\"rundeck.log_tail.triggers\" must be an array of strings, not a string"},
      {withTail("[]"), "\"rundeck.log_tail\" must be an object, not an array"},
      {withTail("{}", R"(,"api_version":14)"), "", 20, 5, {"failure", "retryablefailure"}, 14},
      {withTail("{}", R"(,"api_version":13)"),
       "\"rundeck.api_version\" must be a whole number from 14 to 1000"},
      {R"({"rundeck":{"api_token":"t","log_tail":{}}})",
       "\"rundeck.log_tail\" needs \"rundeck.url\", the address of Rundeck"},
      {R"({"rundeck":{"url":"https://r","log_tail":{}}})",
       "\"rundeck.log_tail\" needs \"rundeck.api_token\", a token of Rundeck's API"},
      {R"({"rundeck":{"url":"https://r","api_token":"","log_tail":{}}})",
       "\"rundeck.log_tail\" needs \"rundeck.api_token\", a token of Rundeck's API"},
      {R"({"rundeck":{"url":"ftp://r","api_token":"t","log_tail":{}}})",
       "\"rundeck.url\" must start with https:// or http://"},
      {R"({"queue":{"enabled":true},"rundeck":{"url":"https://r","api_token":"t","log_tail":{}}})",
       "",
       20,
       5,
       {"failure", "retryablefailure"}},
      {R"({"rundeck":{"url":"https://","api_token":"t","log_tail":{}}})",
       "\"rundeck.url\" must name Rundeck's host, as in \"https://rundeck.example.com\""},
      {R"({"rundeck":{"url":"http:///api","api_token":"t","log_tail":{}}})",
       "\"rundeck.url\" must name Rundeck's host, as in \"https://rundeck.example.com\""},
      {R"({"rundeck":{"url":"https://r:4440/rundeck","api_token":"t","log_tail":{}}})",
       "",
       20,
       5,
       {"failure", "retryablefailure"}},
      {R"({"rundeck":{"url":1}})", "\"rundeck.url\" must be a string, not a number"},
      {R"({"rundeck":{"api_token":true}})",
       "\"rundeck.api_token\" must be a string, not a boolean"},
      {R"({"rundeck":{"ca_file":[]}})", "\"rundeck.ca_file\" must be a string, not an array"},
  };
  for (const LogTailCase& c : cases) {
    // Made anew for each row, so no value read from one text can pass for a default in the next.
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (!c.error.empty()) {
      // Fatal, since the next line dereferences err. It ends the whole test, so rows after it are
      // not run.
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err->message, c.error) << c.text;
      // A refused text is judged by its message alone; what the reader left in cfg is not looked
      // at.
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err->message;
    // Must hold before the lines below reach through LogTail.
    ASSERT_TRUE(cfg.Rundeck.LogTail) << c.text;
    EXPECT_EQ(cfg.Rundeck.LogTail->Lines, c.lines) << c.text;
    EXPECT_EQ(cfg.Rundeck.LogTail->TimeoutSeconds, c.timeout) << c.text;
    // Compares the order of the triggers as well as their names.
    EXPECT_EQ(cfg.Rundeck.LogTail->Triggers, c.triggers) << c.text;
    EXPECT_EQ(cfg.Rundeck.ApiVersion, c.apiVersion) << c.text;
  }
}

// The same section without a url would be refused if it had a log_tail, as the table shows. Alone,
// a token is accepted, turns no log tail on, and leaves the API version at its default of 41.
TEST(LogTailConfig, WithoutLogTailTheApiKeysAskForNothing) {
  Config cfg;
  ASSERT_FALSE(ReadConfig(R"({"rundeck":{"api_token":"t"}})", cfg));
  EXPECT_FALSE(cfg.Rundeck.LogTail);
  EXPECT_EQ(cfg.Rundeck.ApiVersion, 41);
}

}  // namespace
