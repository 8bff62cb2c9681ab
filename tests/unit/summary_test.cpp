/*
 * Checks the message text built from a Notification: its fixed lines, optional detail lines,
 * escaping, and cutting to a length limit. Two tests start from JSON: the parsed document goes
 * through ReadDetails into a Notification, ComposeMessage renders that with a SummaryStyle, and
 * the test compares just the part it is about. The others set the fields by hand. In namespace
 * fit, lengths are counted in UTF-16 units rather than bytes, and the tests share one short
 * Notification and a list of labels that must survive the cutting.
 */
#include "summary.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "json/request_json.hpp"

namespace {

TEST(ComposeMessage, FillsTheTemplateByteForByte) {
  Notification s;
  s.jobName = "nightly_backup";
  s.project = "ops";
  s.user = "admin";
  s.startTime = "2023-11-14T22:13:20Z";
  // An empty value keeps its line: the label and the space after it still appear. The empty status
  // below likewise leaves its brackets, as "success ()".
  s.endTime = "";
  s.successfulNodes = 12;
  s.trigger = "success";
  s.status = "";
  s.execURL = "http://r/1";
  // Called without a style, so the underscore in nightly_backup stays unescaped and no detail line
  // is added.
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

// Reads in binary mode, so the bytes arrive unchanged. A file that can't be opened yields an empty
// string rather than an error here.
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
  // The pointer is dereferenced unchecked, so a fixture must have an "execution" object.
  const boost::json::object& exec = *request_json::ObjectMember(doc.Root(), "execution");
  Notification s;
  s.trigger = request_json::StringMember(doc.Root(), "trigger");
  s.status = request_json::StringMember(doc.Root(), "status");
  s.execURL = request_json::StringMember(exec, "href");
  ReadDetails(exec, s);
  const std::string m = ComposeMessage(s, style);
  // Job, project and the other fields above the status line are left unset, so that part is
  // dropped. If the marker were missing, substr would throw std::out_of_range and fail the test.
  return m.substr(m.find("\U0001F4E6"));
}

TEST(ComposeMessage, DetailLinesInTheirFixedOrderWhenAskedForAndPresent) {
  // The flags stand for group, duration, failed nodes and execution id, in the order their lines
  // appear.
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

// Unusable values drop their line instead of failing the message. An id of 1240.0 counts as whole
// and prints as 1240, while 1.5 and 1e300 are left out. Node entries that aren't strings are
// skipped one by one. Times are in milliseconds and round down: 3723999 gives 3723 seconds, which
// is 1h 2m 3s, and 999.9 gives 0s. An end before its start gives no duration.
TEST(ComposeMessage, DetailValuesOfTheWrongKindAreLeftOut) {
  const SummaryDetails all{true, true, true, true};
  const struct {
    // The execution object itself, without the wrapper the fixtures have, so the root goes
    // straight to ReadDetails.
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
    Notification s;
    ReadDetails(doc.Root(), s);
    std::string m = ComposeMessage(s, {false, all});
    // Trigger and status are empty here, so the status line ends in "()" and holds the first ")"
    // followed by a newline. Adding 2 steps past both characters to the first detail line, or to
    // the link when there is none.
    m = m.substr(m.find(")\n") + 2);
    EXPECT_EQ(m.substr(0, m.find("\U0001F517")), c.lines) << c.execution;
  }
}

// In text values a backslash goes before each underscore, asterisk, backtick and opening bracket,
// but a closing bracket stays bare. The address follows another rule: its closing parenthesis
// becomes %29, since a bare one would end the link early, and its underscore and opening
// parenthesis are unchanged.
TEST(ComposeMessage, EscapingCoversEveryValueAndTheLinkAddress) {
  Notification s;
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

namespace fit {

// Short values that fit the limit easily, so a test can lengthen one field and know what caused
// the cut. The node count must stay 2, because kLabels holds that line complete with its number.
Notification base() {
  Notification s;
  s.jobName = "nightly backup";
  s.project = "ops";
  s.user = "admin";
  s.startTime = "2023-11-14T22:13:20Z";
  s.endTime = "2023-11-14T22:14:02Z";
  s.successfulNodes = 2;
  s.trigger = "failure";
  s.status = "failed";
  s.execURL = "http://rundeck.example.com:4440/project/ops/execution/follow/1234";
  return s;
}

// The project entry begins with a newline, so finding it also proves that a shortened job name
// still ends its own line.
const char* const kLabels[] = {"*Rundeck Job Notification*\n",
                               "*Job:* ",
                               "\n\xF0\x9F\x93\x81 *Project:* ",
                               "*User:* ",
                               "*Start:* ",
                               "*End:* ",
                               "*Success Nodes:* 2\n",
                               "*Status:* ",
                               "[View in Rundeck]("};

TEST(ComposeWithin, CutsTheLongestValuesSoThatEveryLineAndTheLinkStay) {
  // The local string hides the function of the same name, hence the qualified fit::base() here and
  // in the loop.
  const std::string base = ComposeMessage(fit::base());
  // Takes off the 14 units of "nightly backup" but keeps "ops" and the other values, so it is the
  // size of the message with an empty job name.
  const std::size_t template_units = utf8::Utf16Units(base) - utf8::Utf16Units("nightly backup");
  // A job name of exactly this many plain letters makes a message of 4096 units, which must pass
  // uncut; one letter more must be cut.
  const std::size_t room = 4096 - template_units;  // units the job name may take
  // Four bytes in UTF-8 but a surrogate pair in UTF-16, so a cut must keep or drop it whole. Its
  // case runs three units over the room.
  const std::string emoji = "\xF0\x9F\x98\x80";    // two units
  struct Case {
    const char* name;
    std::string job;
    std::string project;
    bool escape;
    bool cut;
  } cases[] = {
      {"fits exactly", std::string(room, 'j'), "ops", false, false},
      {"one unit over", std::string(room + 1, 'j'), "ops", false, true},
      {"far over", std::string(6 << 20, 'j'), "ops", false, true},
      {"two long values", std::string(5000, 'j'), std::string(5000, 'p'), false, true},
      {"a pair of units at the cut", std::string(room - 1, 'j') + emoji + emoji, "ops", false,
       true},
      {"escaping doubles what is kept", std::string(5000, '_'), "ops", true, true},
      {"stray bytes count as one each", std::string(5000, '\xFF'), "ops", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Notification s = fit::base();
    s.jobName = c.job;
    s.project = c.project;
    const SummaryStyle style{c.escape, {}};
    // The uncut message serves twice: as the expected text when nothing needs cutting, and to tell
    // whether the input was valid UTF-8 at all.
    const std::string whole = ComposeMessage(s, style);
    const std::string fitted = ComposeWithin(s, style, 4096);
    EXPECT_LE(utf8::Utf16Units(fitted), 4096u);
    if (!c.cut) {
      EXPECT_EQ(fitted, whole);
      continue;
    }
    // As much as possible is kept: never more than a few units short.
    EXPECT_GE(utf8::Utf16Units(fitted), 4096u - 3);
    for (const char* label : fit::kLabels)
      EXPECT_NE(fitted.find(label), std::string::npos) << label;
    // The address must come through whole with its closing parenthesis, as the job and project
    // values can give up enough units.
    EXPECT_NE(fitted.find(std::string(s.execURL) + ")"), std::string::npos);
    EXPECT_NE(fitted.find("\xE2\x80\xA6\n"), std::string::npos);  // the cut value ends in "…"
    // Reads as an implication: a valid message must stay valid after the cut. The stray 0xFF case
    // is exempt, since its uncut text is already invalid.
    EXPECT_TRUE(utf8::IsValid(fitted) || !utf8::IsValid(whole));
  }
}

TEST(ComposeWithin, CutsTheLinkOnlyWhenNothingElseIsLeft) {
  Notification s = fit::base();
  // At 8009 units the address is over the limit by itself, so shortening the other values could
  // never be enough.
  const std::string url = "http://r/" + std::string(8000, 'u');
  s.execURL = url;
  const std::string fitted = ComposeWithin(s, {}, 4096);
  EXPECT_LE(utf8::Utf16Units(fitted), 4096u);
  for (const char* label : fit::kLabels) EXPECT_NE(fitted.find(label), std::string::npos) << label;
  EXPECT_NE(fitted.find("[View in Rundeck](http://r/uuu"), std::string::npos);
  // The ellipsis is three bytes and the parenthesis one, so these last four bytes show that the
  // shortened link is still closed.
  EXPECT_EQ(fitted.substr(fitted.size() - 4), "\xE2\x80\xA6)");
}

}  // namespace fit
