/*
 * Pins the text that ComposeMessage builds from a NotificationSummary, down to the escapes and the
 * order of the lines. A summary is either filled by hand or read from JSON: request_json parses
 * the text, ReadSummaryDetails puts the execution's optional details into the summary, and
 * ComposeMessage renders it under a SummaryStyle. The tests on parsed input cut the message down
 * to the part they check, finding their place by the emoji or bracket that marks a line, so
 * changing those marks breaks the cutting too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json_value.hpp"
#include "summary.hpp"

namespace {

TEST(ComposeMessage, FillsTheTemplateByteForByte) {
  NotificationSummary s;
  s.jobName = "nightly_backup";
  s.project = "ops";
  s.user = "admin";
  s.startTime = "2023-11-14T22:13:20Z";
  // Empty values do not drop their lines: the end time leaves "*End:* " with its trailing space,
  // and the status leaves "()" after the trigger.
  s.endTime = "";
  s.successfulNodes = 12;
  s.trigger = "success";
  s.status = "";
  s.execURL = "http://r/1";
  // No style is passed, so the underscore in nightly_backup comes out unescaped and no detail
  // lines appear.
  EXPECT_EQ(ComposeMessage(s),
            "\xF0\x9F\x93\xA2 *Rundeck Job Notification*\n"
            "\xF0\x9F\x91\xB7 *Job:* nightly_backup\n"
            "\xF0\x9F\x93\x81 *Project:* ops\n"
            "\xF0\x9F\x99\x8B *User:* admin\n"
            "\xE2\x8F\xB1 *Start:* 2023-11-14T22:13:20Z\n"
            "\xF0\x9F\x8F\x81 *End:* \n"
            "\xE2\x9C\x85 *Success Nodes:* 12\n"
            "\xF0\x9F\x93\xA6 *Status:* success ()\n"
            "\xF0\x9F\x94\x97 [View in Rundeck](http://r/1)");
}

// Binary mode keeps the fixture's bytes as they are on disk. FIXTURES_DIR has to be a string macro
// set by the build.
std::string fixture(const std::string& name) {
  std::ifstream f(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  return text.str();
}

// The lines of a summary composed from a fixture, from the status line on.
std::string tail(const std::string& name, const SummaryStyle& style) {
  const std::string text = fixture(name);
  const request_json::Document doc = request_json::Parse(text);
  // Each fixture must hold an "execution" object, as the returned pointer is dereferenced at once.
  const boost::json::object& exec = *request_json::ObjectMember(doc.Root(), "execution");
  NotificationSummary s;
  s.trigger = request_json::StringMember(doc.Root(), "trigger");
  s.status = request_json::StringMember(doc.Root(), "status");
  s.execURL = request_json::StringMember(exec, "href");
  ReadSummaryDetails(exec, style.Details, s);
  const std::string m = ComposeMessage(s, style);
  // The package emoji opens the status line, so the job, project, user and time lines above it are
  // cut away. Without it find would return npos and substr would throw.
  return m.substr(m.find("\U0001F4E6"));
}

TEST(ComposeMessage, DetailLinesInTheirFixedOrderWhenAskedForAndPresent) {
  // The four flags stand in the order group, duration, failed nodes, execution id; the cases below
  // that set a single flag rely on it.
  const SummaryDetails all{true, true, true, true};
  const struct {
    const char* name;
    std::string fixture;
    SummaryStyle style;
    std::string tail;
  } cases[] = {
      {"none asked for",
       "rundeck-failure.json",
       {},
       "\U0001F4E6 *Status:* failure (failed)\n\U0001F517 [View in Rundeck]("
       "http://rundeck.example.com:4440/project/ops/execution/follow/1240)"},
      {"all, from a failure",
       "rundeck-failure.json",
       {false, all},
       "\U0001F4E6 *Status:* failure (failed)\n"
       "\U0001F4C2 *Group:* maintenance/db\n"
       "\u231B *Duration:* 11s\n"
       "\u274C *Failed Nodes:* db2\n"
       "\U0001F194 *Execution:* 1240\n"
       "\U0001F517 [View in Rundeck](http://rundeck.example.com:4440/project/ops/execution/follow/"
       "1240)"},
      {"one alone",
       "rundeck-failure.json",
       {false, {false, false, false, true}},
       "\U0001F4E6 *Status:* failure (failed)\n\U0001F194 *Execution:* 1240\n\U0001F517 [View"
       " in Rundeck](http://rundeck.example.com:4440/project/ops/execution/follow/1240)"},
      {"a start has no end, so no duration, and no nodes",
       "rundeck-start.json",
       {false, all},
       "\U0001F4E6 *Status:* start (running)\n"
       "\U0001F4C2 *Group:* etl/daily\n"
       "\U0001F194 *Execution:* 377822\n"
       "\U0001F517 [View in Rundeck](http://rundeck.example.com:4440/project/ADX/execution/follow/"
       "377822)"},
      {"25 failed nodes: 20 named",
       "rundeck-failure-25-nodes.json",
       {true, {false, false, true, false}},
       "\U0001F4E6 *Status:* failure (failed)\n"
       "\u274C *Failed Nodes:* web\\_01, web\\_02, web\\_03, web\\_04, web\\_05, web\\_06, "
       "web\\_07, web\\_08, web\\_09, web\\_10, web\\_11, web\\_12, web\\_13, web\\_14, web\\_15, "
       "web\\_16, web\\_17, web\\_18, web\\_19, web\\_20 and 5 more\n"
       "\U0001F517 [View in Rundeck](http://rundeck.example.com:4440/project/ops/execution/follow/"
       "1250)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail(c.fixture, c.style), c.tail) << c.name;
}

// An id may be written as 1240.0, being whole, but 1.5 and 1e300 leave the line out. Times count
// in milliseconds and the fraction of a second is dropped: 3723999 gives 3723 seconds, which is
// 3600 + 120 + 3, hence 1h 2m 3s. An end before the start gives no duration.
TEST(ComposeMessage, DetailValuesOfTheWrongKindAreLeftOut) {
  const SummaryDetails all{true, true, true, true};
  const struct {
    const char* execution;
    std::string lines;  // the detail lines composed
  } cases[] = {
      {R"({"job":{"group":""},"id":"12","failedNodes":[]})", ""},
      {R"({"job":{"group":7},"id":1.5,"failedNodes":"db1"})", ""},
      {R"({"id":1e300})", ""},
      {R"({"id":1240.0})", "\U0001F194 *Execution:* 1240\n"},
      {R"({"job":"x","id":-3,"failedNodes":[1,"db1",null,"db2"]})",
       "\u274C *Failed Nodes:* db1, db2\n\U0001F194 *Execution:* -3\n"},
      {R"({"date-started":{"unixtime":1000},"date-ended":{"unixtime":999}})", ""},
      {R"({"date-started":{"unixtime":"1000"},"date-ended":{"unixtime":2000}})", ""},
      {R"({"date-started":{"unixtime":0},"date-ended":{"unixtime":999.9}})",
       "\u231B *Duration:* 0s\n"},
      {R"({"date-started":{"unixtime":0},"date-ended":{"unixtime":3723999}})",
       "\u231B *Duration:* 1h 2m 3s\n"},
      {R"({"date-started":{"unixtime":0},"date-ended":{"unixtime":3600000}})",
       "\u231B *Duration:* 1h 0m 0s\n"},
      {R"({"date-started":{"unixtime":1e300},"date-ended":{"unixtime":1e308}})", ""},
      {R"({"date-started":[],"date-ended":{"unixtime":5}})", ""},
  };
  for (const auto& c : cases) {
    const request_json::Document doc = request_json::Parse(c.execution);
    NotificationSummary s;
    ReadSummaryDetails(doc.Root(), all, s);
    std::string m = ComposeMessage(s, {false, all});
    // Trigger and status are empty here, so the status line ends in "()"; the first ")\n" closes
    // that line and adding 2 steps past it. What remains up to the link emoji is the detail lines.
    m = m.substr(m.find(")\n") + 2);
    EXPECT_EQ(m.substr(0, m.find("\U0001F517")), c.lines) << c.execution;
  }
}

TEST(ComposeMessage, EscapingCoversEveryValueAndTheLinkAddress) {
  NotificationSummary s;
  s.jobName = "db_backup *nightly* `x` [y]";
  s.project = "p_1";
  s.user = "u*";
  s.startTime = "`";
  s.endTime = "[";
  s.trigger = "on_failure";
  s.status = "st_at";
  s.execURL = "http://r/a_(b)";
  s.group = "g_1";
  s.failedNodes = {"n_1", "n*2"};
  const SummaryStyle style{true, {true, false, true, false}};
  // In text, the underscore, asterisk, backtick and opening bracket get a backslash, while the
  // closing bracket stays bare. In the address just the closing parenthesis changes, to %29, since
  // it would otherwise end the Markdown link early.
  EXPECT_EQ(ComposeMessage(s, style),
            "\U0001F4E2 *Rundeck Job Notification*\n"
            "\U0001F477 *Job:* db\\_backup \\*nightly\\* \\`x\\` \\[y]\n"
            "\U0001F4C1 *Project:* p\\_1\n"
            "\U0001F64B *User:* u\\*\n"
            "\u23F1 *Start:* \\`\n"
            "\U0001F3C1 *End:* \\[\n"
            "\u2705 *Success Nodes:* 0\n"
            "\U0001F4E6 *Status:* on\\_failure (st\\_at)\n"
            "\U0001F4C2 *Group:* g\\_1\n"
            "\u274C *Failed Nodes:* n\\_1, n\\*2\n"
            "\U0001F517 [View in Rundeck](http://r/a_(b%29)");
}

}  // namespace
