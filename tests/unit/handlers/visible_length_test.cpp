// visible_length_test.cpp -- what each parse mode shows of a text, counted as Telegram counts it
#include "handlers/visible_length.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace {

using handlers::MessageUnits;
using handlers::ParseMode;
using handlers::VisibleUnits;

// Four bytes in UTF-8 but a surrogate pair in UTF-16, so counting bytes would give 4 and counting
// code points 1; only a count of UTF-16 units gives 2.
const std::string kAstral = "\U0001F680";  // two units
// This and the next take two and three bytes in UTF-8, so a byte count would show: the row that
// joins all three constants wants 1 + 1 + 2 = 4 units, against 9 bytes.
const std::string kTwoBytes = "\u00E9";    // one unit
const std::string kThreeBytes = "\u2026";  // one unit

// Malformed or unknown markup is kept and counted as written: &apos; counts 6 and the unended &amp
// counts 4. A mark's meaning also hangs on mode and place: in MarkdownV2 > vanishes at the start
// of a line but counts in a>b, and * counts inside code.
TEST(VisibleUnits, CountsWhatEachModeShows) {
  const struct {
    ParseMode mode;
    std::string text;
    // Totals written as sums have a term for each part: 3 + 2 + 2 is three ampersands and two
    // astral characters. Line breaks count as well, so the row of quotes is 5 + 1 + 4 + 1 + 4 =
    // 15.
    std::size_t units;
  } cases[] = {
      // HTML: every tag Telegram knows, gone; its four named entities and numeric ones, one
      // character each; anything else as written.
      {ParseMode::HTML, "<b>a</b><strong>a</strong><i>a</i><em>a</em><u>a</u><ins>a</ins>", 6},
      {ParseMode::HTML, "<s>a</s><strike>a</strike><del>a</del><tg-spoiler>a</tg-spoiler>", 4},
      {ParseMode::HTML, "<span class=\"tg-spoiler\">a</span><code>a</code><pre>a</pre>", 3},
      {ParseMode::HTML, "<pre><code class=\"language-c\">a</code></pre><blockquote>a</blockquote>",
       2},
      {ParseMode::HTML,
       "<blockquote expandable>a</blockquote><tg-emoji emoji-id=\"5\">a</tg-emoji>", 2},
      {ParseMode::HTML, "<a href=\"http://h/?a=1&amp;b=&quot;2&quot;\">link</a>", 4},
      {ParseMode::HTML, "&amp;&lt;&gt;&quot;", 4},
      {ParseMode::HTML, "&#38;&#x26;&#X26;&#128640;&#x1F680;", 3 + 2 + 2},
      {ParseMode::HTML, "&apos;&nbsp;&#;&#x;&#12a;&amp", 6 + 6 + 3 + 4 + 6 + 4},
      {ParseMode::HTML, "a < b", 5},
      {ParseMode::HTML, "\n\t ", 3},
      {ParseMode::HTML, kTwoBytes + kThreeBytes + kAstral, 4},
      {ParseMode::HTML, "<b>" + kAstral + "</b>&#x1F680;", 4},
      // MarkdownV2: a backslash before any ASCII character shows that character; the marks
      // of bold, italic, underline, strike, spoiler, links and quotes vanish.
      {ParseMode::MarkdownV2, "\\_\\*\\[\\]\\(\\)\\~\\`\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!\\\\", 19},
      {ParseMode::MarkdownV2, "*a* _a_ __a__ ~a~ ||a||", 9},
      {ParseMode::MarkdownV2, "*bold _italic bold ~strike~ __under__ ||spoil||_*", 35},
      {ParseMode::MarkdownV2, "[link](http://h/a\\)b\\\\c)", 4},
      {ParseMode::MarkdownV2, "[*bold* link](tg://user?id=1)", 9},
      {ParseMode::MarkdownV2, "![" + kAstral + "](tg://emoji?id=5)", 2},
      {ParseMode::MarkdownV2, ">quote\n>more\n**>wide||", 15},
      {ParseMode::MarkdownV2, "a>b", 3},
      {ParseMode::MarkdownV2, "`*a\\`b\\\\`", 5},
      {ParseMode::MarkdownV2, "```\n*x*\n```", 5},
      {ParseMode::MarkdownV2, "\\" + kAstral, 3},
      {ParseMode::MarkdownV2, "a\\", 2},
      {ParseMode::MarkdownV2, kTwoBytes + "\\." + kAstral, 4},
      // Markdown: *bold*, _italic_, `code` and [text](url); a backslash only before _ * ` [.
      {ParseMode::Markdown, "*a* _a_ `a`", 5},
      {ParseMode::Markdown, "\\_\\*\\`\\[\\.\\\\", 4 + 4},
      {ParseMode::Markdown, "[View in Rundeck](http://r/x%29y)", 15},
      {ParseMode::Markdown, "`*_\\`", 3},
      {ParseMode::Markdown, "~a~ ||a|| >a", 12},
      {ParseMode::Markdown, "*" + kAstral + "*", 2},
      // Nothing at all.
      {ParseMode::HTML, "", 0},
      {ParseMode::MarkdownV2, "", 0},
      {ParseMode::Markdown, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VisibleUnits(c.text, c.mode), c.units) << handlers::NameOf(c.mode) << " " << c.text;
  }
}

TEST(VisibleUnits, StrayBytesCountOneEach) {
  // Neither 0xFF nor 0xFE can occur in valid UTF-8, so there is no character to decode and each
  // byte stands for one unit.
  EXPECT_EQ(VisibleUnits("<b>\xFF\xFE</b>", ParseMode::HTML), 2u);
  // The backslash is no escape here because 0xFF is not ASCII, so it counts along with the stray
  // byte.
  EXPECT_EQ(VisibleUnits("\\\xFF", ParseMode::MarkdownV2), 2u);
}

// Around the limit, with far more markup than text: 4095, 4096 and 4097 characters shown.
TEST(VisibleUnits, CountsAroundTheLimitWhateverTheMarkup) {
  // Each repeated group shows 3 units and each filler 1, so any total can be built: 4097 is 1365
  // groups, 4095 units, plus 4097 % 3 = 2 fillers.
  for (std::size_t shown : {4095u, 4096u, 4097u}) {
    std::string html;
    std::string v2;
    std::string legacy;
    // One unit for the decoded ampersand and two for the astral character, out of 21 units
    // written.
    for (std::size_t i = 0; i < shown / 3; ++i) html += "<b>&amp;</b><i>" + kAstral + "</i>";
    for (std::size_t i = 0; i < shown % 3; ++i) html += "<u>&quot;</u>";
    // The escaped parenthesis belongs to the URL; if it ended the link, the real closing one would
    // be counted as text.
    for (std::size_t i = 0; i < shown / 3; ++i) v2 += "*\\.*[" + kAstral + "](http://h/\\))";
    for (std::size_t i = 0; i < shown % 3; ++i) v2 += "_\\\\_";
    for (std::size_t i = 0; i < shown / 3; ++i) legacy += "*\\_*[" + kAstral + "](http://h/)";
    for (std::size_t i = 0; i < shown % 3; ++i) legacy += "`*`";
    EXPECT_EQ(VisibleUnits(html, ParseMode::HTML), shown);
    EXPECT_EQ(VisibleUnits(v2, ParseMode::MarkdownV2), shown);
    EXPECT_EQ(VisibleUnits(legacy, ParseMode::Markdown), shown);
    // Guards the test itself: the written text must stay far longer than the shown one, or a count
    // that ignored markup could come close to passing.
    EXPECT_GT(utf8::Utf16Units(html), 3 * shown);
    EXPECT_GT(utf8::Utf16Units(v2), 3 * shown);
    EXPECT_GT(utf8::Utf16Units(legacy), 3 * shown);
  }
}

TEST(MessageUnits, LegacyMarkdownCountsAsWritten) {
  // All 18 written characters count here, though VisibleUnits takes the marks and the URL away in
  // this same mode.
  EXPECT_EQ(MessageUnits("*a* [b](http://h/)", ParseMode::Markdown), 18u);
  EXPECT_EQ(MessageUnits("<b>a</b>", ParseMode::HTML), 1u);
  EXPECT_EQ(MessageUnits("*a*", ParseMode::MarkdownV2), 1u);
}

TEST(FitsWithin, HoldsWhatIsCountedAgainstTheLimit) {
  // Puts length letters between an opening and a closing mark, so the shown length is known
  // exactly and the written one is longer by the marks.
  const auto wrapped = [](std::string_view open, std::size_t length, std::string_view close) {
    return std::string(open).append(length, 'a').append(close);
  };
  EXPECT_TRUE(handlers::FitsWithin(wrapped("<b>", 4096, "</b>"), ParseMode::HTML, 4096));
  EXPECT_FALSE(handlers::FitsWithin(wrapped("<b>", 4097, "</b>"), ParseMode::HTML, 4096));
  EXPECT_TRUE(handlers::FitsWithin(wrapped("*", 4096, "*"), ParseMode::MarkdownV2, 4096));
  // Legacy Markdown is measured as written: 4095 letters and two asterisks make 4097, one over.
  // The next check shows that the limit itself still fits.
  EXPECT_FALSE(handlers::FitsWithin(wrapped("*", 4095, "*"), ParseMode::Markdown, 4096));
  EXPECT_TRUE(handlers::FitsWithin(wrapped("", 4096, ""), ParseMode::Markdown, 4096));
}

}  // namespace
