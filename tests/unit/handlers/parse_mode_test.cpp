// parse_mode_test.cpp -- each parse mode's escapes and the summary's body bytes written in it
#include "handlers/parse_mode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "handlers/message_body.hpp"
#include "handlers/visible_length.hpp"
#include "summary.hpp"

namespace {

using handlers::ParseMode;
using handlers::ValuePlace;
using handlers::VisibleUnits;

// Every character any mode treats as markup, one after another.
constexpr std::string_view kSpecials = "_*[]()~`>#+-=|{}.!\\&<>\"'";

TEST(ParseModeEscape, EachModeEscapesItsOwnSpecialsAndNothingElse) {
  const struct {
    ParseMode mode;
    ValuePlace place;
    std::string_view value;
    std::string_view written;
  } cases[] = {
      {ParseMode::HTML, ValuePlace::Text, kSpecials, "_*[]()~`&gt;#+-=|{}.!\\&amp;&lt;&gt;&quot;'"},
      {ParseMode::HTML, ValuePlace::Address, "http://h/?a=1&b=\"2\"",
       "http://h/?a=1&amp;b=&quot;2&quot;"},
      {ParseMode::MarkdownV2, ValuePlace::Text, kSpecials,
       "\\_\\*\\[\\]\\(\\)\\~\\`\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!\\\\&<\\>\"'"},
      {ParseMode::MarkdownV2, ValuePlace::Address, kSpecials,
       "_*[](\\)~`>#+-=|{}.!\\\\&<>\"'" /* only ) and \ */},
      {ParseMode::Markdown, ValuePlace::Text, kSpecials, "\\_\\*\\[]()~\\`>#+-=|{}.!\\&<>\"'"},
      {ParseMode::Markdown, ValuePlace::Address, "a)b", "a%29b"},
      // Multi-byte text is never touched, in any mode.
      {ParseMode::HTML, ValuePlace::Text, "Ünïcødé \u2603 \U0001F680", "Ünïcødé \u2603 \U0001F680"},
      {ParseMode::MarkdownV2, ValuePlace::Text, "Ünïcødé \U0001F680.", "Ünïcødé \U0001F680\\."},
      {ParseMode::HTML, ValuePlace::Text, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::Escaped(c.value, c.mode, c.place), c.written)
        << handlers::NameOf(c.mode) << " " << c.value;
  }
}

// Ties EscapeCost to Escaped, so that a length worked out in advance agrees with the text written.
// In HTML & becomes the 5 bytes of &amp;, a cost of 4; in a legacy Markdown address ) becomes %29,
// a cost of 2; a character left alone costs 0.
TEST(ParseModeEscape, TheCostOfEachCharacterIsWhatEscapingAdds) {
  for (ParseMode mode : {ParseMode::Markdown, ParseMode::HTML, ParseMode::MarkdownV2}) {
    for (ValuePlace place : {ValuePlace::Text, ValuePlace::Address}) {
      for (char c : kSpecials) {
        const std::string one(1, c);
        EXPECT_EQ(handlers::Escaped(one, mode, place).size(),
                  1 + handlers::EscapeCost(c, mode, place))
            << handlers::NameOf(mode) << " " << c;
      }
    }
  }
}

// The match is exact: a name in other letter case, or an empty one, gives nullopt and not a
// default mode.
TEST(ParseModeNamed, KnowsTheThreeNamesWithTheirLetterCase) {
  EXPECT_EQ(handlers::ParseModeNamed("HTML"), ParseMode::HTML);
  EXPECT_EQ(handlers::ParseModeNamed("MarkdownV2"), ParseMode::MarkdownV2);
  EXPECT_EQ(handlers::ParseModeNamed("Markdown"), ParseMode::Markdown);
  EXPECT_EQ(handlers::ParseModeNamed("html"), std::nullopt);
  EXPECT_EQ(handlers::ParseModeNamed(""), std::nullopt);
}

// The values around the job need escaping too: the user has angle brackets, and the address ends
// in ), which would close a MarkdownV2 link early if left bare. The empty end time shows that its
// line stays, with nothing after the label.
Notification sample(std::string_view job) {
  Notification s;
  s.jobName = job;
  s.project = "ops";
  s.user = "a<b>";
  s.startTime = "2023-11-14T22:13:20Z";
  s.endTime = "";
  s.successfulNodes = 1;
  s.trigger = "failure";
  s.status = "failed";
  s.execURL = "http://r/x(1)";
  return s;
}

TEST(SummaryInParseMode, BodyBytesForEveryModeAndValue) {
  const std::string specials(kSpecials);
  const std::string multibyte = "Ünïcødé \U0001F680";
  // The HTML body around the job's value as written, which is all that differs.
  const auto html = [](std::string_view job) {
    return std::string(
               R"({"chat_id":"1","parse_mode":"HTML","text":"📢 \u003cb\u003eRundeck Job Notification\u003c/b\u003e\n)"
               R"(👷 \u003cb\u003eJob:\u003c/b\u003e )") +
           std::string(job) +
           R"(\n📁 \u003cb\u003eProject:\u003c/b\u003e ops\n)"
           R"(🙋 \u003cb\u003eUser:\u003c/b\u003e a\u0026lt;b\u0026gt;\n)"
           R"(⏱ \u003cb\u003eStart:\u003c/b\u003e 2023-11-14T22:13:20Z\n)"
           R"(🏁 \u003cb\u003eEnd:\u003c/b\u003e \n)"
           R"(✅ \u003cb\u003eSuccess Nodes:\u003c/b\u003e 1\n)"
           R"(📦 \u003cb\u003eStatus:\u003c/b\u003e failure (failed)\n)"
           R"(🔗 \u003ca href=\"http://r/x(1)\"\u003eView in Rundeck\u003c/a\u003e"})";
  };
  const struct {
    ParseMode mode;
    bool escapeMarkdown;
    std::string job;
    std::string body;
  } cases[] = {
      {ParseMode::HTML, false, specials,
       html(R"(_*[]()~`\u0026gt;#+-=|{}.!\\\u0026amp;\u0026lt;\u0026gt;\u0026quot;')")},
      {ParseMode::MarkdownV2, false, specials,
       R"({"chat_id":"1","parse_mode":"MarkdownV2","text":"📢 *Rundeck Job Notification*\n)"
       R"(👷 *Job:* \\_\\*\\[\\]\\(\\)\\~\\`\\\u003e\\#\\+\\-\\=\\|\\{\\}\\.\\!\\\\\u0026\u003c\\\u003e\"'\n)"
       R"(📁 *Project:* ops\n)"
       R"(🙋 *User:* a\u003cb\\\u003e\n)"
       R"(⏱ *Start:* 2023\\-11\\-14T22:13:20Z\n)"
       R"(🏁 *End:* \n)"
       R"(✅ *Success Nodes:* 1\n)"
       R"(📦 *Status:* failure \\(failed\\)\n)"
       R"~(🔗 [View in Rundeck](http://r/x(1\\))"})~"},
      // The escape_markdown setting changes nothing beyond legacy Markdown.
      {ParseMode::HTML, true, multibyte, html(multibyte)},
      {ParseMode::HTML, false, multibyte, html(multibyte)},
  };
  for (const auto& c : cases) {
    const SummaryStyle style{c.escapeMarkdown, {}, c.mode};
    const handlers::MessageOptions options{handlers::MarkupOf(c.mode)};
    EXPECT_EQ(handlers::SendMessageBody("1", ComposeMessage(sample(c.job), style), options), c.body)
        << handlers::NameOf(c.mode) << " " << c.job;
  }
}

// A value of 5,000 characters, full of what each mode escapes, is cut so that
// the message fits and no escape or tag is split.
TEST(SummaryInParseMode, ALongValueIsCutWholeEscapesFirst) {
  std::string job;
  // Each round adds six characters, so 834 rounds give 5004. The emoji takes two UTF-16 units and
  // four bytes, which makes the value 5838 units long and gives a careless cut a character to
  // split.
  for (std::size_t characters = 0; characters < 5000; characters += 6) job += "a&<_.\U0001F680";
  for (ParseMode mode : {ParseMode::Markdown, ParseMode::HTML, ParseMode::MarkdownV2}) {
    const SummaryStyle style{true, {}, mode};
    const std::string m = ComposeWithin(sample(job), style, handlers::kMaxMessageUnits);
    EXPECT_LE(handlers::MessageUnits(m, mode), handlers::kMaxMessageUnits)
        << handlers::NameOf(mode);
    // The job is the last thing on its line, so an ellipsis followed by a line break marks the end
    // of a shortened value.
    EXPECT_NE(m.find("\u2026\n"), std::string::npos) << handlers::NameOf(mode);
    // Takes the text from the label to the end of the line, so the checks below look at the cut
    // value and not at other lines.
    const std::size_t jobAt = m.find("Job:");
    const std::string jobLine = m.substr(jobAt, m.find('\n', jobAt) - jobAt);
    if (mode == ParseMode::HTML) {
      // Each entity whole: every & starts one of the four.
      for (std::size_t at = jobLine.find('&'); at != std::string::npos;
           at = jobLine.find('&', at + 1)) {
        // An entity cut short, such as &am, begins with none of the four.
        const std::string_view rest = std::string_view(jobLine).substr(at);
        EXPECT_TRUE(rest.starts_with("&amp;") || rest.starts_with("&lt;") ||
                    rest.starts_with("&gt;") || rest.starts_with("&quot;"))
            << rest.substr(0, 8);
      }
    }
    if (mode == ParseMode::MarkdownV2) {
      // The value's last character before the ellipsis is never a lone backslash.
      const std::size_t cut = jobLine.find("\u2026");
      // Counts the backslashes directly before the ellipsis. An even run consists of whole
      // escapes; an odd one would end in a backslash parted from its character, which would then
      // escape the ellipsis.
      std::size_t backslashes = 0;
      for (std::size_t i = cut; i > 0 && jobLine[i - 1] == '\\'; --i) ++backslashes;
      EXPECT_EQ(backslashes % 2, 0u);
    }
    // A cut inside the emoji's four bytes would leave invalid UTF-8.
    EXPECT_TRUE(utf8::IsValid(m));
  }
}

TEST(MessageBody, ParseModeIsNamedForEachMarkup) {
  using handlers::TextMarkup;
  EXPECT_EQ(handlers::SendMessageBody("1", "t", {TextMarkup::HTML}),
            R"({"chat_id":"1","parse_mode":"HTML","text":"t"})");
  EXPECT_EQ(handlers::SendMessageBody("1", "t", {TextMarkup::MarkdownV2}),
            R"({"chat_id":"1","parse_mode":"MarkdownV2","text":"t"})");
  // The message ID is written as a JSON number, while the chat ID stays a string.
  EXPECT_EQ(handlers::EditMessageTextBody("1", 5, "t", {TextMarkup::HTML}),
            R"({"chat_id":"1","message_id":5,"parse_mode":"HTML","text":"t"})");
}

// A summary whose values are full of what the mode escapes is cut only as far as what
// Telegram shows needs: no further than a few units short of the limit, though its
// written text is far longer.
TEST(ComposeWithinShown, CutsOnlyWhatIsShownBeyondTheLimit) {
  // A round is 10 bytes but 8 UTF-16 units, so 20000 bytes show as 16000 units.
  std::string job;
  while (job.size() < 20000) job += "a&<_.\"\U0001F680";
  for (ParseMode mode : {ParseMode::HTML, ParseMode::MarkdownV2}) {
    SCOPED_TRACE(handlers::NameOf(mode));
    const SummaryStyle style{false, {}, mode};
    const std::string m = ComposeWithin(sample(job), style, handlers::kMaxMessageUnits);
    EXPECT_LE(VisibleUnits(m, mode), handlers::kMaxMessageUnits);
    EXPECT_GE(VisibleUnits(m, mode), handlers::kMaxMessageUnits - 3);
    // For every 8 units shown, HTML writes 12 more (& adds 4, < adds 3, the quote adds 5) and
    // MarkdownV2 2 more (for _ and the dot). A cut that counted escapes against the limit could
    // not reach this length.
    EXPECT_GT(utf8::Utf16Units(m), handlers::kMaxMessageUnits + 500);
    EXPECT_NE(m.find("http://r/x"), std::string::npos);  // the address is never what gives way
    EXPECT_TRUE(utf8::IsValid(m));
  }
}

// Written far beyond the limit but shown within it, a summary goes whole.
TEST(ComposeWithinShown, LeavesWholeWhatIsShownWithinTheLimit) {
  for (ParseMode mode : {ParseMode::HTML, ParseMode::MarkdownV2}) {
    SCOPED_TRACE(handlers::NameOf(mode));
    const SummaryStyle style{false, {}, mode};
    // A single dot shows as one unit in both modes, so taking 1 away leaves what the rest of the
    // summary shows.
    const std::size_t fixed = VisibleUnits(ComposeMessage(sample("."), style), mode) - 1;
    // Tests the edge from inside: with room 0 the summary shows exactly the limit, with room 1 one
    // unit less, and neither may be cut.
    for (std::size_t room : {std::size_t{0}, std::size_t{1}}) {
      const std::string job((handlers::kMaxMessageUnits - fixed - room), '.');
      const std::string whole = ComposeMessage(sample(job), style);
      const std::string m = ComposeWithin(sample(job), style, handlers::kMaxMessageUnits);
      EXPECT_EQ(m, whole);
      EXPECT_EQ(VisibleUnits(m, mode), handlers::kMaxMessageUnits - room);
    }
    // Shows fixed + (limit - fixed + 1), which is one unit over the limit and so the shortest job
    // that has to be cut.
    const std::string over(handlers::kMaxMessageUnits - fixed + 1, '.');
    const std::string cut = ComposeWithin(sample(over), style, handlers::kMaxMessageUnits);
    EXPECT_NE(cut, ComposeMessage(sample(over), style));
    EXPECT_LE(VisibleUnits(cut, mode), handlers::kMaxMessageUnits);
  }
}

}  // namespace
