// log_tail_test.cpp -- Rundeck's output answer read into lines, and the block each parse mode shows
#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "rundeck/execution_output.hpp"
#include "rundeck/log_tail_block.hpp"
#include "rundeck/log_tail_fetch.hpp"

namespace {

using rundeck::LogTail;
using rundeck::OutputAnswer;
using rundeck::ReadOutputAnswer;
using rundeck::TailLine;
using State = OutputAnswer::State;

// The defaults let a row that yields no lines and no wait stop after its state.
struct OutputCase {
  const char* name;
  std::string body;
  State state;
  std::vector<TailLine> lines = {};
  std::int64_t backoff = 0;
};

// Entries of another type than log are skipped, while one with no type still counts if its log is
// a string. An answer that is not completed is Pending when the execution itself has ended,
// because the rest of the log is still to come; while the execution runs, the lines so far are
// taken as Complete.
TEST(ExecutionOutput, ReadsEachKindOfAnswer) {
  const OutputCase cases[] = {
      {"two nodes, state events between",
       R"({"completed":true,"execCompleted":true,"entries":[)"
       R"({"type":"stepbegin","node":"web-01"},)"
       R"({"log":"one","node":"web-01","type":"log"},{"log":"two\nthree","node":"web-02"},)"
       R"({"type":"nodeend","node":"web-02"}]})",
       State::Complete,
       {{"web-01", "one"}, {"web-02", "two"}, {"web-02", "three"}}},
      {"only the last lines are kept",
       R"({"entries":[{"log":"a\r\nb\nc","node":"n"},{"log":"d","node":"n"}]})",
       State::Complete,
       {{"n", "b"}, {"n", "c"}, {"n", "d"}}},
      {"pending",
       R"({"pending":"Log is being stored","retryBackoff":250,"entries":[]})",
       State::Pending,
       {},
       250},
      {"not completed while the execution is",
       R"({"completed":false,"execCompleted":true,"entries":[]})", State::Pending},
      {"running execution",
       R"({"completed":false,"execCompleted":false,"entries":[{"log":"x"}]})",
       State::Complete,
       {{"", "x"}}},
      {"empty", R"({"empty":true,"entries":[]})", State::Empty},
      {"no log entries", R"({"entries":[{"type":"stepbegin"}]})", State::Empty},
      {"no entries at all", R"({})", State::Empty},
      {"error member", R"({"error":true,"message":"Execution not found"})", State::Refused},
      {"not JSON", "<html>", State::NotJson},
      {"JSON of another kind", "[1,2]", State::NotJson},
      {"cut short", R"({"entries":[{"log":"x")", State::NotJson},
      {"entries of other kinds",
       R"({"entries":[1,"s",{"log":5},{"log":"ok","node":7}]})",
       State::Complete,
       {{"", "ok"}}},
  };
  for (const OutputCase& c : cases) {
    // The limit of 3 counts lines, not entries: "a\r\nb\nc" and "d" are two entries but four
    // lines, so a is dropped and b, c, d remain.
    const OutputAnswer a = ReadOutputAnswer(c.body, 3);
    EXPECT_EQ(a.state, c.state) << c.name;
    EXPECT_EQ(a.lines, c.lines) << c.name;
    EXPECT_EQ(a.retryBackoffMs, c.backoff) << c.name;
  }
}

TEST(ExecutionOutput, RefusalKeepsRundecksWords) {
  EXPECT_EQ(ReadOutputAnswer(R"({"error":true,"message":"Execution not found"})", 3).why,
            "Execution not found");
}

// Leaves the other members at their defaults, so the tail counts as available with nothing
// dropped.
LogTail tailOf(std::vector<TailLine> lines) {
  LogTail t;
  t.lines = std::move(lines);
  return t;
}

struct BlockCase {
  handlers::ParseMode mode;
  std::string expected;
};

// Each mode has its own way out of the block to close off. Markdown shortens runs of three and
// four backticks to two, so no fence can appear; HTML escapes the angle brackets and the
// ampersand; MarkdownV2 puts a backslash before backticks and backslashes. Two different nodes
// make the names appear before the lines.
TEST(LogTailBlock, EachParseModeWritesTheLinesSoTheyCannotEndTheBlock) {
  const LogTail tail = tailOf({{"web-01", "a ``` b <i> & \\"}, {"web-02", "````"}});
  const BlockCase cases[] = {
      {handlers::ParseMode::Markdown,
       "\U0001F4DC Last 2 lines:\n```\nweb-01: a `` b <i> & \\\nweb-02: ``\n```\n"},
      {handlers::ParseMode::HTML,
       "\U0001F4DC Last 2 lines:\n<pre>web-01: a ``` b &lt;i&gt; &amp; \\\nweb-02: ````</pre>\n"},
      {handlers::ParseMode::MarkdownV2,
       "\U0001F4DC Last 2 lines:\n```\nweb-01: a \\`\\`\\` b <i> & \\\\\nweb-02: "
       "\\`\\`\\`\\`\n```\n"},
  };
  for (const BlockCase& c : cases) EXPECT_EQ(rundeck::LogTailBlock(tail, c.mode), c.expected);
}

TEST(LogTailBlock, OneNodeGoesWithoutNamesAndAMissingLogSaysWhy) {
  EXPECT_EQ(rundeck::LogTailBlock(tailOf({{"n", "x"}}), handlers::ParseMode::Markdown),
            "\U0001F4DC Last 1 line:\n```\nx\n```\n");
  EXPECT_EQ(rundeck::LogTailBlock(LogTail::Unavailable("Rundeck answered 403"),
                                  handlers::ParseMode::MarkdownV2),
            "\U0001F4DC Log not available: Rundeck answered 403\n");
  // The reason stands outside a code block, where MarkdownV2 reserves the period, so it must be
  // escaped there.
  EXPECT_EQ(rundeck::LogTailBlock(LogTail::Unavailable("Rundeck's answer is not JSON."),
                                  handlers::ParseMode::MarkdownV2),
            "\U0001F4DC Log not available: Rundeck's answer is not JSON\\.\n");
}

// Twelve lines would take 12 * 301 = 3612 units, and with the 500 before them already 4112, over
// the limit. Eleven take 3311, which leaves room for the header and the fences.
TEST(LogTailBlock, LinesAreDroppedFromTheTopUntilTheMessageFits) {
  std::vector<TailLine> lines;
  for (int i = 0; i < 20; ++i) lines.push_back({"n", std::string(300, 'a' + i)});
  LogTail tail = tailOf(lines);
  const std::string before(500, 'x');
  // Captures tail by reference, so each call measures the tail as FitLogTail has changed it so
  // far. A copy would report the same length for ever.
  const auto units = [&] {
    return utf8::Utf16Units(before + rundeck::LogTailBlock(tail, handlers::ParseMode::Markdown));
  };
  rundeck::FitLogTail(tail, 4096, units);
  EXPECT_LE(units(), 4096u);
  EXPECT_EQ(tail.dropped, 9u);  // 11 lines of 301 and the header fit beside 500
  const std::string block = rundeck::LogTailBlock(tail, handlers::ParseMode::Markdown);
  // rfind from position 0 can match only at the start. After nine dropped lines, a to i, the first
  // one left is made of j.
  EXPECT_EQ(block.rfind("\U0001F4DC Last 11 of 20 lines:\n```\n" + std::string(300, 'j'), 0), 0u);
  EXPECT_NE(block.find(std::string(300, 't') + "\n```\n"), std::string::npos);
}

// The é is two bytes but one UTF-16 unit, so length is also the line's size in units. Even 4096 of
// them are too many once the frame is added. The older line goes first, then the last one is cut.
TEST(LogTailBlock, ALineTooLongAloneIsCut) {
  for (const std::size_t length : {4096u, 5000u, 100000u}) {
    LogTail tail = tailOf({{"n", "first"}, {"n", ""}});
    for (std::size_t i = 0; i < length; ++i) tail.lines.back().text += "\xC3\xA9";  // é
    const auto units = [&] {
      return utf8::Utf16Units(rundeck::LogTailBlock(tail, handlers::ParseMode::HTML));
    };
    rundeck::FitLogTail(tail, 4096, units);
    EXPECT_LE(units(), 4096u) << length;
    // Guards against a cut that throws away much more than it has to.
    EXPECT_GE(units(), 4000u) << length;
    EXPECT_EQ(tail.dropped, 1u) << length;
    // A whole é before the ellipsis shows that the cut did not split a character.
    EXPECT_TRUE(tail.lines.back().text.ends_with("\xC3\xA9\u2026")) << length;
  }
}

TEST(LogTailBlock, AMessageThatFitsKeepsEveryLine) {
  LogTail tail = tailOf({{"n", "a"}, {"n", "b"}});
  // The measure is a constant below the limit, so nothing may be dropped or cut.
  rundeck::FitLogTail(tail, 4096, [] { return std::size_t{100}; });
  EXPECT_EQ(tail.dropped, 0u);
  EXPECT_EQ(tail.lines.back().text, "b");
}

// The slash that ends Url is not doubled in the address, and the port is kept. Triggers are
// compared with regard to letter case, and without a log_tail section no trigger asks for a log.
TEST(LogTailFetch, AsksRundecksOwnAddressForTheLinesOfTheTriggersNamed) {
  rundeck::RundeckConfig conf;
  conf.Url = "https://rundeck.example.com:4443/";
  conf.ApiVersion = 45;
  // Creates the section and sets one member; its triggers stay at their defaults, which the checks
  // below rely on.
  conf.LogTail.emplace().Lines = 7;
  EXPECT_EQ(rundeck::OutputUrl(conf, "1250"),
            "https://rundeck.example.com:4443/api/45/execution/1250/output?lastlines=7");
  EXPECT_TRUE(rundeck::WantsLogTail(conf, "failure"));
  EXPECT_TRUE(rundeck::WantsLogTail(conf, "retryablefailure"));
  EXPECT_FALSE(rundeck::WantsLogTail(conf, "Failure"));
  EXPECT_FALSE(rundeck::WantsLogTail(conf, "success"));
  conf.LogTail.reset();
  EXPECT_FALSE(rundeck::WantsLogTail(conf, "failure"));
}

}  // namespace
