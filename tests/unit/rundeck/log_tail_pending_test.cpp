// log_tail_pending_test.cpp -- the stand-in of a queued summary found, and replaced by the lines
// asked for
#include "rundeck/log_tail_pending.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "rundeck/log_tail_block.hpp"

namespace {

using handlers::ParseMode;
using rundeck::LogTail;
using rundeck::PendingExecution;
using rundeck::PendingLogTail;
using rundeck::WithLogTail;

std::string framed(const std::string& block) {
  std::string text = "status\n";
  text.append(block).append("link");
  return text;
}

// A summary as intake composes it: the stand-in's line between the status and the link.
std::string queued(std::string_view id, ParseMode mode) {
  return framed(rundeck::LogTailBlock(PendingLogTail(id), mode));
}

LogTail twoLines() {
  LogTail tail;
  tail.lines = {{"web-01", "a <b> & `c`"}, {"web-02", "d"}};
  return tail;
}

TEST(PendingLogTail, ReadsTheSameInEveryModeAndNamesItsExecution) {
  for (ParseMode mode : {ParseMode::Markdown, ParseMode::HTML, ParseMode::MarkdownV2}) {
    EXPECT_EQ(queued("1240", mode), "status\n\U0001F4DC Log not available: \u20601240\u2060\nlink");
    EXPECT_EQ(PendingExecution(queued("1240", mode)), "1240");
  }
}

TEST(PendingLogTail, OnlyTheWholeStandInCounts) {
  const char* const untouched[] = {
      "",
      "status\nlink",
      "\U0001F4DC Log not available: Rundeck answered 403\n",
      "\U0001F4DC Log not available: \u2060\u2060\n",     // no id
      "\U0001F4DC Log not available: \u206012\n",         // not closed
      "\U0001F4DC Log not available: \u206012x\u2060\n",  // not digits alone
      "\U0001F4DC Log not available: 12\u2060\n",         // not opened
  };
  for (const char* text : untouched) {
    EXPECT_EQ(PendingExecution(text), std::nullopt) << text;
    EXPECT_EQ(WithLogTail(text, twoLines(), ParseMode::HTML, 4096), text) << text;
  }
  // A look-alike before the real one is passed over.
  std::string both = "\U0001F4DC Log not available: \u2060x\u2060\n";
  both.append(queued("7", ParseMode::Markdown));
  EXPECT_EQ(PendingExecution(both), "7");
}

TEST(PendingLogTail, IsReplacedByTheBlockOfEachMode) {
  for (ParseMode mode : {ParseMode::Markdown, ParseMode::HTML, ParseMode::MarkdownV2}) {
    EXPECT_EQ(WithLogTail(queued("5", mode), twoLines(), mode, 4096),
              framed(rundeck::LogTailBlock(twoLines(), mode)));
    EXPECT_EQ(
        WithLogTail(queued("5", mode), LogTail::Unavailable("Rundeck answered 404"), mode, 4096),
        "status\n\U0001F4DC Log not available: Rundeck answered 404\nlink");
  }
  // A template that ends right after the block keeps no line feed of its own.
  std::string block = rundeck::LogTailBlock(twoLines(), ParseMode::HTML);
  block.pop_back();
  EXPECT_EQ(WithLogTail("x\U0001F4DC Log not available: \u20605\u2060", twoLines(), ParseMode::HTML,
                        4096),
            std::string("x").append(block));
}

TEST(PendingLogTail, DropsLinesFromTheTopToFitAtTheBoundary) {
  LogTail tail;
  for (int i = 0; i < 20; ++i) tail.lines.push_back({"n", std::string(300, 'a' + i)});
  const std::string text = queued("9", ParseMode::HTML);
  const std::string all = WithLogTail(text, tail, ParseMode::HTML, 1'000'000);
  const std::size_t whole = utf8::Utf16Units(all);
  // Exactly as long as the limit: nothing dropped; one unit less: the oldest line goes.
  EXPECT_EQ(WithLogTail(text, tail, ParseMode::HTML, whole), all);
  const std::string cut = WithLogTail(text, tail, ParseMode::HTML, whole - 1);
  EXPECT_LE(utf8::Utf16Units(cut), whole - 1);
  EXPECT_NE(cut.find("\U0001F4DC Last 19 of 20 lines:\n"), std::string::npos);
  EXPECT_EQ(cut.find(std::string(300, 'a')), std::string::npos);
  EXPECT_NE(cut.find(std::string(300, 'a' + 19)), std::string::npos);
}

}  // namespace
