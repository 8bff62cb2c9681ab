#include "handlers/message_body.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SendMessageBody, HasThreeMembersInOrderAndChatIdAsString) {
  EXPECT_EQ(handlers::SendMessageBody("12345", "hi"),
            R"({"chat_id":"12345","parse_mode":"Markdown","text":"hi"})");
  EXPECT_EQ(handlers::SendMessageBody("", ""),
            R"({"chat_id":"","parse_mode":"Markdown","text":""})");
}

TEST(SendMessageBody, OptionalMembersKeepTheMembersSortedByName) {
  using handlers::MessageOptions;
  using handlers::TextMarkup;
  const struct {
    MessageOptions options;
    const char* body;
  } cases[] = {
      {{TextMarkup::Markdown, 0, false}, R"({"chat_id":"-1","parse_mode":"Markdown","text":"t"})"},
      {{TextMarkup::Markdown, 42, false},
       R"({"chat_id":"-1","message_thread_id":42,"parse_mode":"Markdown","text":"t"})"},
      {{TextMarkup::Markdown, 0, true},
       R"({"chat_id":"-1","disable_notification":true,"parse_mode":"Markdown","text":"t"})"},
      {{TextMarkup::Plain, 0, false}, R"({"chat_id":"-1","text":"t"})"},
      {{TextMarkup::Markdown, 9007199254740993, true},
       R"({"chat_id":"-1","disable_notification":true,"message_thread_id":9007199254740993,)"
       R"("parse_mode":"Markdown","text":"t"})"},
      {{TextMarkup::Plain, -5, true},
       R"({"chat_id":"-1","disable_notification":true,"message_thread_id":-5,"text":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::SendMessageBody("-1", "t", c.options), c.body);
}

TEST(AppendJsonString, EscapesExactlyWhatItMust) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain / slash", R"("plain / slash")"},
      {"q\" b\\", R"("q\" b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},
      {"\xF0\x9F\x93\xA2 \xE6\x95\xB0", "\"\xF0\x9F\x93\xA2 \xE6\x95\xB0\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    handlers::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
