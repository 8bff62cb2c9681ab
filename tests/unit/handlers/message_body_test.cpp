// message_body_test.cpp -- the request bodies byte for byte, and the escapes of their strings
#include "handlers/message_body.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>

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
      {{TextMarkup::Markdown, 0, false, 7},
       R"({"chat_id":"-1","parse_mode":"Markdown",)"
       R"("reply_parameters":{"allow_sending_without_reply":true,"message_id":7},"text":"t"})"},
      {{TextMarkup::Plain, 42, true, 9223372036854775807},
       R"({"chat_id":"-1","disable_notification":true,"message_thread_id":42,)"
       R"("reply_parameters":{"allow_sending_without_reply":true,"message_id":9223372036854775807},)"
       R"("text":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::SendMessageBody("-1", "t", c.options), c.body);
}

TEST(EditMessageTextBody, CarriesTheMessageIdAndOnlyTheMarkupOfTheOptions) {
  using handlers::MessageOptions;
  using handlers::TextMarkup;
  const struct {
    const char* name;
    std::string chatID;
    std::int64_t messageId;
    std::string text;
    MessageOptions options;
    std::string body;
  } cases[] = {
      {"Markdown",
       "-1001234567890",
       4321,
       "*done*",
       {},
       R"({"chat_id":"-1001234567890","message_id":4321,"parse_mode":"Markdown","text":"*done*"})"},
      {"plain", "-1", 1, "t", {TextMarkup::Plain}, R"({"chat_id":"-1","message_id":1,"text":"t"})"},
      {"topic, sound and reply stay out",
       "-1",
       9223372036854775807,
       "t",
       {TextMarkup::Markdown, 42, true, 7},
       R"({"chat_id":"-1","message_id":9223372036854775807,"parse_mode":"Markdown","text":"t"})"},
      {"escaped as a send is",
       "@ops\"",
       2,
       "a\n<b>&\xFF\xE2\x80\xA8",
       {TextMarkup::Plain},
       R"({"chat_id":"@ops\"","message_id":2,"text":"a\n\u003cb\u003e\u0026\ufffd\u2028"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handlers::EditMessageTextBody(c.chatID, c.messageId, c.text, c.options), c.body);
  }
}

// Whatever the options, both bodies are JSON whose members come in name order,
// the nested reply_parameters included.
TEST(MessageBodies, EveryCombinationIsJsonInNameOrder) {
  using handlers::MessageOptions;
  using handlers::TextMarkup;
  const auto inNameOrder = [](const boost::json::object& o) {
    return std::is_sorted(o.begin(), o.end(),
                          [](const auto& a, const auto& b) { return a.key() < b.key(); });
  };
  for (TextMarkup markup : {TextMarkup::Markdown, TextMarkup::Plain}) {
    for (std::int64_t thread : {0, 5}) {
      for (bool silent : {false, true}) {
        for (std::int64_t replyTo : {0, 9}) {
          const MessageOptions options{markup, thread, silent, replyTo};
          for (const std::string& body : {handlers::SendMessageBody("-1", "t\"", options),
                                          handlers::EditMessageTextBody("-1", 3, "t\"", options)}) {
            SCOPED_TRACE(body);
            boost::json::error_code ec;
            const boost::json::value doc = boost::json::parse(body, ec);
            ASSERT_FALSE(ec);
            const boost::json::object& o = doc.as_object();
            EXPECT_TRUE(inNameOrder(o));
            EXPECT_EQ(o.at("text"), "t\"");
            if (const auto* reply = o.if_contains("reply_parameters")) {
              EXPECT_TRUE(inNameOrder(reply->as_object()));
            }
          }
        }
      }
    }
  }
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
