// message_template_test.cpp -- templates compiled from config.json, rendered per trigger and mode,
// and refused when malformed
#include "handlers/message_template.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <kainjow/mustache.hpp>

#include "base/utf8.hpp"
#include "config.hpp"
#include "handlers/message_body.hpp"
#include "handlers/parse_mode.hpp"
#include "handlers/visible_length.hpp"
#include "rundeck/log_tail_block.hpp"

namespace {

namespace mustache = kainjow::mustache;

// Loads a configuration whose single section is "telegram". The argument is pasted in as raw JSON,
// so a caller passes a complete value such as {}. An error is recorded as a non-fatal failure, and
// the test goes on with c as it then stands.
Config read(const std::string& telegram) {
  Config c;
  const MaybeError e = ReadConfig(R"({"telegram": )" + telegram + "}", c);
  EXPECT_FALSE(e) << (e ? e->message : "");
  return c;
}

// The counterpart for configurations that must be refused. The "(no error)" text matches none of
// the expected messages, so a configuration that loads after all fails the comparison instead of
// passing unnoticed.
std::string readError(const std::string& telegram) {
  Config c;
  const MaybeError e = ReadConfig(R"({"telegram": )" + telegram + "}", c);
  return e ? e->message : "(no error)";
}

// One finished run, with values that some mode has to escape: the underscore in db_backup, the &
// in the description, the angle brackets in an option. The trigger alone varies, so a "start" or
// "success" sample still has "failed" as its status.
Notification sample(std::string_view trigger) {
  Notification s;
  s.jobName = "db_backup";
  s.group = "ops/db";
  s.project = "ops";
  s.jobID = "j-1";
  s.jobDescription = "Dump & ship";
  s.executionID = "42";
  s.execURL = "http://rundeck.example.com/e/42";
  s.user = "admin";
  s.executionStatus = "failed";
  s.argstring = "-target s3";
  s.startTime = "2023-11-14T23:13:20Z";
  s.endTime = "2023-11-14T23:13:31Z";
  s.trigger = trigger;
  s.status = "failed";
  // The start and end times above lie 11 seconds apart, so an expected "1m 11s" can come from this
  // field alone and not from subtracting them.
  s.durationSeconds = 71;
  // Successes carry a count of their own beside the names, while the failed count expected below
  // equals the length of failedNodes, here 2.
  s.successfulNodes = 1;
  s.successfulNodeNames = {"web_1"};
  s.failedNodes = {"db_1", "db_2"};
  s.options = {{"target", "s3"}, {"level", "<full>"}};
  return s;
}

// The streak, the log tail and the unknown name stand in brackets because they are empty for this
// sample, and the brackets prove that nothing was written there. Values holding & or < must come
// out as entities, inside the options list as well as at the top level.
TEST(MessageTemplate, EachVariableRendersItsValueEscapedForTheMode) {
  const Config c =
      read(R"({"parse_mode": "HTML", "templates": {"default":
      "{{job.name}}|{{job.group}}|{{job.project}}|{{job.id}}|{{job.description}}|)"
           R"({{execution.id}}|{{execution.href}}|{{execution.user}}|{{execution.status}}|)"
           R"({{execution.argstring}}|{{execution.date_started}}|{{execution.date_ended}}|)"
           R"({{trigger}}|{{status}}|{{duration}}|)"
           R"({{#successful_nodes}}{{name}},{{/successful_nodes}}{{successful_nodes_count}}|)"
           R"({{#failed_nodes}}{{name}},{{/failed_nodes}}{{failed_nodes_count}}|)"
           R"({{#options}}{{name}}={{value}};{{/options}}|[{{streak}}]|)"
           R"({{#is_failure}}F{{/is_failure}}{{^is_success}}!S{{/is_success}}|)"
           R"([{{log_tail}}]|[{{unknown}}]"}})");
  // The failure trigger makes is_failure true, giving F, and leaves is_success untrue, so its
  // inverted section gives !S. Each list item ends with its own separator, which is why "web_1,"
  // runs straight into the count 1.
  EXPECT_EQ(handlers::ComposeText(sample("failure"), c.Telegram),
            "db_backup|ops/db|ops|j-1|Dump &amp; ship|42|http://rundeck.example.com/e/42|admin|"
            "failed|-target s3|2023-11-14T23:13:20Z|2023-11-14T23:13:31Z|failure|failed|1m 11s|"
            "web_1,1|db_1,db_2,2|target=s3;level=&lt;full&gt;;|[]|F!S|[]|[]");
}

// {{{ }}} and {{& }} are mustache's two raw forms, so the first of the three copies is the one
// that differs between modes. In both Markdown modes < stays a plain character, which shows that
// the engine's default HTML escaping is not what is applied.
TEST(MessageTemplate, TripleBracesInsertRawAndDoubleBracesEscapeInEveryMode) {
  const struct {
    const char* mode;
    const char* escaped;
  } cases[] = {
      {"Markdown", "a\\_b\\*c<d>&'"},
      {"HTML", "a_b*c&lt;d&gt;&amp;'"},
      {"MarkdownV2", "a\\_b\\*c<d\\>&'"},
  };
  for (const auto& c : cases) {
    const Config conf =
        read(std::string(R"({"parse_mode": ")") + c.mode +
             R"(", "templates": {"default": "{{job.name}}|{{{job.name}}}|{{&job.name}}"}})");
    Notification s = sample("success");
    s.jobName = "a_b*c<d>&'";
    EXPECT_EQ(handlers::ComposeText(s, conf.Telegram),
              std::string(c.escaped) + "|a_b*c<d>&'|a_b*c<d>&'")
        << c.mode;
  }
}

// Walks the choice of template down its three steps. No parse_mode is set, so the mode is legacy
// Markdown, and that is why the underscore in "F db\_backup" gains a backslash.
TEST(MessageTemplate, ATriggerUsesItsOwnThenDefaultThenTheBuiltInSummary) {
  const Config own = read(R"({"templates": {"failure": "F {{job.name}}", "default": "D"}})");
  EXPECT_EQ(handlers::ComposeText(sample("failure"), own.Telegram), "F db\\_backup");
  EXPECT_EQ(handlers::ComposeText(sample("start"), own.Telegram), "D");
  // A template for another trigger must not be borrowed: with "success" alone and no "default", a
  // failure goes to the built-in summary.
  const Config onlyOne = read(R"({"templates": {"success": "S"}})");
  EXPECT_EQ(handlers::ComposeText(sample("success"), onlyOne.Telegram), "S");
  EXPECT_EQ(handlers::ComposeText(sample("failure"), onlyOne.Telegram),
            ComposeMessage(sample("failure"), onlyOne.Telegram.Summary));
  const Config none = read("{}");
  // Without a "templates" key nothing is compiled, and ComposeText has to handle that state by
  // composing the summary.
  EXPECT_FALSE(none.Telegram.Compiled);
  EXPECT_EQ(handlers::ComposeText(sample("failure"), none.Telegram),
            ComposeMessage(sample("failure"), none.Telegram.Summary));
}

TEST(MessageTemplate, SummaryIsTheBuiltInOneInTheModeAndOtherTemplatesArePartials) {
  // The \n is a JSON escape inside a raw C++ string, so the template receives a real line break.
  // The summary takes triple braces because it already holds markup: in double braces its <b> tags
  // would be written as &lt;b&gt;.
  const Config c = read(R"({"parse_mode": "HTML", "templates": {
      "default": "<i>{{job.name}}</i>", "failure": "{{> default}} failed\n{{{summary}}}"}})");
  const Notification s = sample("failure");
  EXPECT_EQ(handlers::ComposeText(s, c.Telegram),
            "<i>db_backup</i> failed\n" + ComposeMessage(s, c.Telegram.Summary));
}

// A value is never read as a template: one job name that does not compile would
// otherwise leave the shared template invalid, and every later render empty.
TEST(MessageTemplate, AValueNamedAsAPartialIsNotReadAsATemplate) {
  // {{> name}} includes a template by name, but these three are names of values, so each include
  // must render as nothing and leave just the angle brackets.
  const Config c =
      read(R"({"templates": {"default": "<{{> job.name}}{{> summary}}{{> trigger}}>"}})");
  Notification hostile = sample("failure");
  hostile.jobName = "{{#unclosed}}";
  // Both renders share one c, and their order matters: the hostile name goes first, so that any
  // damage it did to the compiled template would show in the ordinary render after it.
  EXPECT_EQ(handlers::ComposeText(hostile, c.Telegram), "<>");
  EXPECT_EQ(handlers::ComposeText(sample("failure"), c.Telegram), "<>");
}

TEST(MessageTemplate, AFileNamedRelativeToTheWorkingDirectoryIsRead) {
  const std::string path = "message_template_test.mustache";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before ReadConfig opens it.
  std::ofstream(path) << "from a file: {{job.name}}";
  const Config c = read(R"({"templates": {"failure": {"file": ")" + path + R"("}}})");
  EXPECT_EQ(handlers::ComposeText(sample("failure"), c.Telegram), "from a file: db\\_backup");
  // A failed EXPECT_EQ does not leave the test, so the file is removed in that case too.
  std::remove(path.c_str());
}

// Positions in the messages count from 0 at the start of the template: in "ok {{job.name" the
// unclosed tag is at 3, after the three characters of "ok ". A cycle is refused while loading,
// whether a template includes itself directly or through another, as when failure includes default
// and default includes failure.
TEST(MessageTemplate, EveryMalformedTemplateStopsTheStartNamingItsKey) {
  const struct {
    // Raw JSON for the value of "templates", and not in each row an object: the last one passes a
    // bare string to reach the type error.
    const char* templates;
    const char* error;
  } cases[] = {
      {R"({"failure": "{{#nodes}}x"})",
       R"("telegram.templates.failure" is not a valid template: Unclosed section "nodes" at 0)"},
      {R"({"default": "ok {{job.name"})",
       R"("telegram.templates.default" is not a valid template: Unclosed tag at 3)"},
      {R"({"start": "{{/job}}"})",
       R"("telegram.templates.start" is not a valid template: Unopened section "job" at 0)"},
      {R"({"success": {"file": "no/such/template.mustache"}})",
       R"("telegram.templates.success" names a file that cannot be read: open )"
       R"(no/such/template.mustache: no such file or directory)"},
      {R"({"failure": "{{> failure}}"})",
       R"("telegram.templates.failure" is not a valid template: the partial "failure" includes itself)"},
      {R"({"failure": "{{ > default }}", "default": "{{>failure}}"})",
       R"("telegram.templates.failure" is not a valid template: the partial "failure" includes itself)"},
      {R"({"failure": 5})",
       R"("telegram.templates" holds a template as a string, or as {"file": "PATH"}, not a number)"},
      {R"({"failed": "x"})",
       R"("telegram.templates" holds an unknown key "failed" (known: start, success, failure, )"
       R"(avgduration, retryablefailure, default))"},
      {R"("x")", R"("telegram.templates" must be an object, not a string)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readError(std::string(R"({"templates": )") + c.templates + "}"), c.error)
        << c.templates;
  }
  // Mode names are matched with their letter case. A wrong string is quoted back in the message,
  // while a value of another type is described by its type.
  EXPECT_EQ(readError(R"({"parse_mode": "html"})"),
            R"("telegram.parse_mode" must be "Markdown", "HTML" or "MarkdownV2", not "html")");
  EXPECT_EQ(readError(R"({"parse_mode": 1})"),
            R"("telegram.parse_mode" must be "Markdown", "HTML" or "MarkdownV2", not a number)");
}

TEST(MessageTemplate, ARenderedMessageOverTheLimitIsCutToFitInEveryMode) {
  // Each round adds 7 bytes, five ASCII characters and a two-byte é, so the loop stops after 715
  // rounds at 5005 bytes, which are 4290 UTF-16 units. The mix gives each mode something to escape
  // close to wherever the cut falls.
  std::string longJob;
  while (longJob.size() < 5000) longJob += "<&_*.\u00E9";
  for (const char* mode : {"Markdown", "HTML", "MarkdownV2"}) {
    // The value stands in the template twice, so both copies have to share the room that the
    // template's own text leaves.
    const Config c = read(std::string(R"({"parse_mode": ")") + mode +
                          R"(", "templates": {"default": "<b>{{job.name}}</b> {{job.name}}"}})");
    Notification s = sample("failure");
    s.jobName = longJob;
    const std::string m = handlers::ComposeText(s, c.Telegram);
    // Measured on the written text with its tags and escapes, a stricter check than counting what
    // is shown.
    EXPECT_LE(utf8::Utf16Units(m), handlers::kMaxMessageUnits) << mode;
    EXPECT_TRUE(m.starts_with("<b>")) << mode;
    // An ellipsis directly before </b> shows that the value gave way while the template's text
    // around it stayed whole. In the Markdown modes the tag is ordinary template text and is kept
    // just the same.
    EXPECT_NE(m.find("\u2026</b> "), std::string::npos) << mode;
  }
  // A template whose own text is too long gives way to the built-in summary.
  const Config huge = read(R"({"templates": {"default": ")" + std::string(5000, 'x') + R"("}})");
  const std::string m = handlers::ComposeText(sample("failure"), huge.Telegram);
  EXPECT_EQ(m, ComposeMessage(sample("failure"), huge.Telegram.Summary));
}

// Cutting values to fit must not cut the trigger, which chooses the template: a
// trigger's own template too long by its text gives way to the whole built-in
// summary, not to one with every value cut.
TEST(MessageTemplate, ATriggersTemplateTooLongGivesWayToTheWholeBuiltInSummary) {
  // A failure message reaches the long template under either key: by its own name, or through
  // "default" when no "failure" key is set.
  for (const char* key : {"failure", "default"}) {
    for (const char* mode : {"Markdown", "HTML", "MarkdownV2"}) {
      SCOPED_TRACE(std::string(key) + " " + mode);
      // The value ahead of the x's gives the cutting something to shorten, yet even an empty job
      // name would leave the text too long.
      const Config c = read(std::string(R"({"parse_mode": ")") + mode + R"(", "templates": {")" +
                            key + R"(": "{{job.name}} )" + std::string(4100, 'x') + R"("}})");
      const std::string m = handlers::ComposeText(sample("failure"), c.Telegram);
      // Equality with an uncut summary catches a fallback composed from values that were already
      // shortened.
      EXPECT_EQ(m, ComposeMessage(sample("failure"), c.Telegram.Summary));
    }
  }
}

// Without a template, the built-in summary in HTML or MarkdownV2 is cut to what Telegram
// shows; in legacy Markdown it goes as written, as it always has.
TEST(MessageTemplate, TheBuiltInSummaryIsCutToWhatIsShownInTheModesThatEscape) {
  // Dots separate the written length from the shown one: MarkdownV2 writes each as \. and shows
  // one character, while HTML writes it unchanged.
  const std::string longJob(5000, '.');
  for (const char* mode : {"Markdown", "HTML", "MarkdownV2"}) {
    SCOPED_TRACE(mode);
    const Config c = read(std::string(R"({"parse_mode": ")") + mode + R"("})");
    Notification s = sample("failure");
    s.jobName = longJob;
    const std::string m = handlers::ComposeText(s, c.Telegram);
    if (c.Telegram.Summary.Mode == handlers::ParseMode::Markdown) {
      EXPECT_EQ(m, ComposeMessage(s, c.Telegram.Summary));
      continue;
    }
    EXPECT_LE(handlers::VisibleUnits(m, c.Telegram.Summary.Mode), handlers::kMaxMessageUnits);
    // The lower bound catches a cut made by written length: at two characters written per dot in
    // MarkdownV2, that would show only about half of what the limit allows.
    EXPECT_GE(handlers::VisibleUnits(m, c.Telegram.Summary.Mode), handlers::kMaxMessageUnits - 3);
    EXPECT_NE(m.find("\u2026"), std::string::npos);
  }
}

Config readWithRoutes(const std::string& telegram, const std::string& routes) {
  Config c;
  const MaybeError e =
      ReadConfig(R"({"telegram": )" + telegram + R"(, "routes": )" + routes + "}", c);
  EXPECT_FALSE(e) << (e ? e->message : "");
  return c;
}

// The three routes override different things: "ops" both mode and templates, "mode-only" the mode,
// and the last one neither. A route without a name is addressed by its position counted from 1,
// hence "#3".
TEST(MessageTemplate, ARouteTakesThePlaceOfTheTelegramShapeForItsTargets) {
  const Config c = readWithRoutes(R"({"chat_id": "1", "templates": {"default": "T {{job.name}}"}})",
                                  R"([{"name": "ops", "chat_id": "2", "parse_mode": "HTML",
           "templates": {"failure": "<b>{{job.name}}</b>"}},
          {"name": "mode-only", "chat_id": "3", "parse_mode": "MarkdownV2"},
          {"chat_id": "4"}])");
  const Notification s = sample("failure");
  EXPECT_EQ(handlers::ComposeText(s, c.Telegram), "T db\\_backup");
  EXPECT_EQ(handlers::ComposeText(s, c.Telegram, "ops"), "<b>db_backup</b>");
  // A route's own templates replace the "telegram" ones whole: no default falls through.
  Notification start = sample("start");
  // "ops" has a template for failure alone, so a start message gets the built-in summary. The
  // expected text takes its style from the route's shape, because the route's HTML mode applies to
  // the summary as well as to templates.
  EXPECT_EQ(handlers::ComposeText(start, c.Telegram, "ops"),
            ComposeMessage(start, handlers::ShapeFor(c.Telegram, "ops").Summary));
  // Only a parse mode: the "telegram" templates, in the route's mode.
  Notification dotted = sample("failure");
  // The dot tells the modes apart: legacy Markdown would leave it alone, so "db\.backup" proves
  // that the "telegram" template was rendered in the route's MarkdownV2.
  dotted.jobName = "db.backup_1";
  EXPECT_EQ(handlers::ComposeText(dotted, c.Telegram, "mode-only"), "T db\\.backup\\_1");
  EXPECT_EQ(handlers::ComposeText(s, c.Telegram, "#3"), "T db\\_backup");
  EXPECT_EQ(handlers::ModeFor(c.Telegram, "ops"), handlers::ParseMode::HTML);
  EXPECT_EQ(handlers::ModeFor(c.Telegram, "#3"), handlers::ParseMode::Markdown);
  // An empty route name stands for no route and gives the "telegram" mode.
  EXPECT_EQ(handlers::ModeFor(c.Telegram, ""), handlers::ParseMode::Markdown);
}

// A route's error begins with the route, by name or by its position from 1, and then gives the key
// relative to that route: "templates.failure", without the "telegram." prefix.
TEST(MessageTemplate, ARoutesMistakesNameTheRoute) {
  const struct {
    const char* route;
    const char* error;
  } cases[] = {
      {R"({"name": "ops", "chat_id": "2", "templates": {"failure": "{{#x}}"}})",
       R"(route "ops": "templates.failure" is not a valid template: Unclosed section "x" at 0)"},
      {R"({"chat_id": "2", "templates": {"start": {"file": "nowhere.mustache"}}})",
       R"(route #1: "templates.start" names a file that cannot be read: open nowhere.mustache: )"
       R"(no such file or directory)"},
  };
  for (const auto& c : cases) {
    Config conf;
    const MaybeError e = ReadConfig(std::string(R"({"routes": [)") + c.route + "]}", conf);
    EXPECT_EQ(e ? e->message : "(no error)", c.error) << c.route;
  }
  Config conf;
  const MaybeError e =
      ReadConfig(R"({"routes": [{"name": "ops", "chat_id": "2", "parse_mode": "Html"}]})", conf);
  // An ASSERT, because the message is read through e next and an empty e has to end the test here.
  ASSERT_TRUE(e);
  EXPECT_NE(
      e->message.find(R"("parse_mode" must be "Markdown", "HTML" or "MarkdownV2", not "Html")"),
      std::string::npos)
      << e->message;
}

mustache::data v(std::string_view value) { return mustache::data(std::string(value)); }

// Each node becomes an object with a "name", so a section over the list resolves {{name}} to the
// current node. No nodes give an empty list, for which the engine skips the section and renders
// its inverted form.
mustache::data names(const std::vector<std::string_view>& nodes) {
  mustache::data list{mustache::data::type::list};
  for (std::string_view n : nodes) list.push_back(mustache::data("name", v(n)));
  return list;
}

// Every value as one tree of the engine's own, the way a template's data is
// written by hand.
mustache::data wholeTree(const Notification& s, const SummaryStyle& style,
                         const std::string& failure, const std::string& fallback) {
  mustache::data job;
  job.set("name", v(s.jobName));
  job.set("group", v(s.group));
  job.set("project", v(s.project));
  job.set("id", v(s.jobID));
  job.set("description", v(s.jobDescription));
  mustache::data execution;
  // Dereferenced without a check, so a notification passed here must have an execution ID; sample
  // sets one.
  execution.set("id", v(*s.executionID));
  execution.set("href", v(s.execURL));
  execution.set("user", v(s.user));
  execution.set("status", v(s.executionStatus));
  execution.set("argstring", v(s.argstring));
  execution.set("date_started", v(s.startTime));
  execution.set("date_ended", v(s.endTime));
  mustache::data options{mustache::data::type::list};
  for (const auto& [name, value] : s.options) {
    mustache::data o("name", v(name));
    o.set("value", v(value));
    options.push_back(o);
  }
  mustache::data d;
  d.set("job", job);
  d.set("execution", execution);
  d.set("trigger", v(s.trigger));
  d.set("status", v(s.status));
  d.set("duration", v(s.durationSeconds ? FormatRunTime(*s.durationSeconds) : ""));
  d.set("successful_nodes", names(s.successfulNodeNames));
  // Numbers go in as text because the engine's data has no number type. This count is a field of
  // its own: once the names are cleared it still reads 1, whereas the failed count follows its
  // list from 2 down to 0.
  d.set("successful_nodes_count", v(std::to_string(s.successfulNodes)));
  d.set("failed_nodes", names(s.failedNodes));
  d.set("failed_nodes_count", v(std::to_string(s.failedNodes.size())));
  d.set("options", options);
  d.set("streak", v(s.streak));
  // Flags are set when false as well as when true: for a failure, is_failure is true and the other
  // four are false.
  for (const char* t : {"start", "success", "failure", "avgduration", "retryablefailure"}) {
    d.set(std::string("is_") + t, mustache::data(s.trigger == t));
  }
  d.set("summary", v(ComposeMessage(s, style)));
  mustache::data tail{mustache::data::type::list};
  if (s.logTail) {
    // Starts past the dropped lines: of three lines with dropped at 1, those at indexes 1 and 2 go
    // into the list.
    for (std::size_t i = s.logTail->dropped; i < s.logTail->lines.size(); ++i) {
      mustache::data line("node", v(s.logTail->lines[i].node));
      line.set("text", v(s.logTail->lines[i].text));
      tail.push_back(line);
    }
  }
  d.set("log_tail", tail);
  // The block is composed for the mode and brings its own markup, so the cases insert it raw, and
  // also escaped to compare that form too.
  d.set("log_tail_text",
        v(s.logTail ? rundeck::LogTailBlock(*s.logTail, style.Mode) : std::string()));
  // The two templates set in the compared configuration are the two partials here. The lambdas
  // hold copies of the texts, so they do not depend on this function's parameters still existing
  // when the engine calls them.
  d.set("failure", mustache::partial([failure] { return failure; }));
  d.set("default", mustache::partial([fallback] { return fallback; }));
  return d;
}

// Returns the text with its surrounding quotes. Cases below hold tabs, line feeds and carriage
// returns, which may not stand unescaped in a JSON string.
std::string quoted(const std::string& text) {
  return boost::json::serialize(boost::json::value(text));
}

// Renders each case twice, through ComposeText and through the mustache engine over a complete
// tree, and requires identical text. The expected output is computed, so a new case needs nothing
// but its template.
TEST(MessageTemplate, EveryKindOfNameRendersAsTheEngineRendersItFromAWholeTree) {
  // A partial is rendered in the context of the place that includes it, so the cases include this
  // text both at the top level and inside a section.
  const std::string fallback = "<{{job.name}}|{{#failed_nodes}}{{name}}{{/failed_nodes}}>";
  // Beyond plain names, these cover stray dots, lookups in outer sections, sections over strings,
  // changed delimiters, and section tags alone on a line with different line endings. Each text is
  // stored under "failure", so none may contain {{> failure}}: loading would refuse it as a cycle.
  const char* cases[] = {
      "{{job.name}} {{{job.name}}} {{&execution.href}} {{job.description}}",
      "{{#job}}{{name}}/{{group}}/{{id}}{{/job}} {{^job}}none{{/job}}",
      "{{#execution}}{{id}} {{href}} {{user}}{{/execution}}",
      "{{#failed_nodes}}{{name}}:{{job.name}}:{{trigger}};{{/failed_nodes}}",
      "{{#options}}{{name}}={{value}}{{#job}}[{{name}}]{{/job}} {{/options}}",
      "{{#successful_nodes}}{{.}}{{name}}{{/successful_nodes}}{{successful_nodes_count}}",
      "[{{.}}]{{#.}}{{job.name}}{{/.}}{{^.}}x{{/.}}",
      "{{job.}}|{{#job.}}in {{name}}{{/job.}}|{{.job}}|{{job..name}}|{{job.name.x}}|{{trigger.x}}",
      "{{#trigger}}[{{.}}]{{/trigger}}{{#status}}{{trigger}}{{/status}}",
      "{{nope}}{{#nope}}x{{/nope}}{{^nope}}y{{/nope}}{{nope.deeper}}{{job.nope}}",
      "{{ job.name }}{{# job }}{{ id }}{{/ job }}{{ # is_failure }}F{{ / is_failure }}",
      "{{#is_failure}}{{#failed_nodes}}{{name}} {{/failed_nodes}}{{/is_failure}}"
      "{{^is_success}}not a success{{/is_success}}{{#is_start}}start{{/is_start}}",
      "a\n  {{#is_failure}}  \nF\n  {{/is_failure}}\nb\n{{#nope}}\nx\n{{/nope}}\nc",
      "{{=<% %>=}}<% job.name %> <%#failed_nodes%><%name%><%/failed_nodes%> <%& streak %>",
      "{{=| |=}}|job.name| |> default| |#options||name||/options|",
      "{{> default}} then {{>default}} and {{> nope}}",
      "{{#failed_nodes}}{{> default}}{{/failed_nodes}}",
      "{{{summary}}}\n{{streak}}{{log_tail}}{{duration}}{{failed_nodes_count}}",
      "{{#execution}}{{#job}}{{name}}@{{href}}{{/job}}{{/execution}}",
      "{{! a comment }}{{status}}\r\n{{execution.status}}\r\n",
      "{{}}|{{ }}|{{{ job.name }}}|{{& job.name}}|{{&job .name}}|{{{trigger}}}{",
      "{{#log_tail}}{{node}}: {{text}} ({{job.name}})\n{{/log_tail}}{{^log_tail}}none{{/log_tail}}"
      "[{{log_tail}}]{{{log_tail_text}}}|{{log_tail_text}}",
      "{{#failure}}a partial's value as a section{{/failure}}{{failure}}{{^start}}no "
      "start{{/start}}",
      "{{#options}}{{.}}{{#options}}{{name}}{{/options}}|{{/options}}{{#duration}}{{.}}{{/"
      "duration}}",
      "{{#is_failure}}\n  {{#failed_nodes}}\n- {{name}}\n  {{/failed_nodes}}\n{{/is_failure}}\n",
      "\t{{#is_failure}}\t\r  {{^is_failure}} \r\n{{/is_failure}}{{/is_failure}}  \nend\n  ",
      "{{#is_failure}}\r\nF\r\n  "
      "{{/is_failure}}\r\n{{#failed_nodes}}\r{{name}}\r{{/failed_nodes}}\r.",
      "{{#nope}}\n{{/nope}}  \n{{#is_start}}x{{/is_start}}\n\u00e9 {{execution.date_started}}",
      "{{#job}}{{#execution}}{{name}}{{id}}{{job.id}}{{/execution}}{{/job}}{{#job.name}}{{.}}{{/"
      "job.name}}",
  };
  for (const char* mode : {"Markdown", "HTML", "MarkdownV2"}) {
    for (const char* text : cases) {
      Config c;
      const MaybeError e = ReadConfig(std::string(R"({"telegram": {"parse_mode": ")") + mode +
                                          R"(", "templates": {"failure": )" + quoted(text) +
                                          R"(, "default": )" + quoted(fallback) + "}}}",
                                      c);
      ASSERT_FALSE(e) << (e ? e->message : "");
      Notification s = sample("failure");
      // The underscore and the angle brackets give each mode something to escape.
      s.jobName = "db_backup <nightly>";
      s.execURL = "http://rundeck.example.com/e/42?a=1&b=2";
      s.streak = "3rd failure in a row";
      s.logTail.emplace();
      s.logTail->lines = {{"web-01", "dropped to fit"}, {"web-01", "a <b> & `c`"}, {"db_1", "d"}};
      s.logTail->dropped = 1;
      Notification none = s;  // every list empty, no duration
      none.successfulNodeNames.clear();
      none.failedNodes.clear();
      none.options.clear();
      none.durationSeconds.reset();
      none.logTail.reset();
      mustache::mustache reference(text);
      // Checks the case itself: a text that the engine cannot parse would give no reference to
      // compare with.
      ASSERT_TRUE(reference.is_valid()) << text;
      const handlers::ParseMode m = c.Telegram.Summary.Mode;
      // Replaces the engine's default HTML escaping with that of the mode under test, so that both
      // sides escape by the same rules.
      reference.set_custom_escape([m](const std::string& v) { return handlers::Escaped(v, m); });
      // The same configuration and reference render the full notification and then the empty one,
      // so values left over from the first render would show in the second.
      for (const Notification& n : {s, none}) {
        const std::string expected =
            reference.render(wholeTree(n, c.Telegram.Summary, text, fallback));
        EXPECT_EQ(handlers::ComposeText(n, c.Telegram), expected) << mode << ": " << text;
      }
    }
  }
}

}  // namespace
