// inline_keyboard_test.cpp -- buttons read from config.json, rendered per notification, and left
// out where Telegram would refuse the message for them
#include "handlers/inline_keyboard.hpp"

#include <gtest/gtest.h>

#include "config.hpp"
#include "handlers/message_body.hpp"

namespace {

Notification sample() {
  Notification s;
  s.jobName = "db_backup";
  s.project = "ops";
  s.executionID = "42";
  s.execURL = "https://rundeck.example.com/project/ops/execution/show/42";
  s.trigger = "failure";
  s.status = "failed";
  return s;
}

std::string readError(const std::string& json) {
  Config c;
  const MaybeError e = ReadConfig(json, c);
  return e ? e->message : "(no error)";
}

// The markup for `sample()` under `buttons`, and what the log says of it.
struct Rendered {
  std::string markup;
  std::string log;
};

Rendered render(const std::string& buttons, const Notification& s = sample(),
                const std::string& token = "t") {
  Config c;
  const MaybeError e = ReadConfig(
      R"({"telegram": {"bot_token": ")" + token + R"(", "buttons": )" + buttons + "}}", c);
  EXPECT_FALSE(e) << (e ? e->message : "");
  testing::internal::CaptureStderr();
  std::string markup;
  {
    logger::Batch log;
    markup = handlers::MarkupFor(s, c.Telegram, "", log);
  }
  return {markup, testing::internal::GetCapturedStderr()};
}

TEST(InlineKeyboard, AnAddressIsKeptOnlyWhenTelegramTakesIt) {
  const struct {
    const char* url;
    bool taken;
  } cases[] = {
      {"https://rundeck.example.com/project/ops/execution/show/42", true},
      {"http://rundeck.example.com", true},
      {"HTTPS://Rundeck.Example.COM/x", true},
      {"https://rundeck.example.com:4443/project/ops/execution/show/42?a=1#log", true},
      {"http://user:pass@rundeck.example.com:4440/x", true},
      {"tg://resolve?domain=ops_bot", true},
      {"http://192.0.2.7:4440/x", true},
      {"http://rundeck:4440/project/ops/execution/show/42", false},  // a host without a dot
      {"http://localhost/x", false},
      {"http://[2001:db8::1]:4440/x", false},  // an IPv6 literal has no dot
      {"ftp://files.example.com/x", false},
      {"mailto:ops@example.com", false},
      {"rundeck.example.com/x", false},  // no scheme
      {"https:rundeck.example.com", false},
      {"https://.com/x", false},
      {"https://example./x", false},
      {"http://a@localhost/x.y", false},  // the dot is in the path, not the host
      {"tg:", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::AddressTelegramTakes(c.url), c.taken) << c.url;
  }
}

TEST(InlineKeyboard, AGoodButtonIsRenderedWithTheNotificationsValues) {
  const Rendered r =
      render(R"([[{"text": "Open {{job.name}} #{{execution.id}}", "url": "{{execution.href}}"}]])");
  EXPECT_EQ(r.markup, R"({"inline_keyboard":[[{"text":"Open db_backup #42","url":)"
                      R"("https://rundeck.example.com/project/ops/execution/show/42"}]]})");
  EXPECT_EQ(r.log, "");
}

TEST(InlineKeyboard, ValuesGoInUnescapedAndTheJsonIsEscaped) {
  Notification s = sample();
  s.jobName = "a_b *c* <d> \"e\" & é";
  const Rendered r =
      render(R"([[{"text": "{{job.name}}", "url": "https://x.example/?j={{job.name}}"}]])", s);
  EXPECT_EQ(r.markup,
            "{\"inline_keyboard\":[[{\"text\":\"a_b *c* \\u003cd\\u003e \\\"e\\\" \\u0026 é\","
            "\"url\":\"https://x.example/?j=a_b *c* \\u003cd\\u003e \\\"e\\\" \\u0026 é\"}]]}");
}

TEST(InlineKeyboard, ButtonsTelegramRefusesAreLeftOutOnceLoggedAndEmptyRowsDisappear) {
  const struct {
    const char* buttons;
    const char* markup;
    const char* log;
  } cases[] = {
      {R"([[{"text": "Open", "url": "http://rundeck:4440/e/{{execution.id}}"}],
           [{"text": "Docs", "url": "https://docs.example.com"}]])",
       R"({"inline_keyboard":[[{"text":"Docs","url":"https://docs.example.com"}]]})",
       "🔘 Button \"Open\" left out: its address http://rundeck:4440/e/42 is one Telegram refuses"},
      {R"([[{"text": "Open", "url": "ftp://files.example.com"}]])", "",
       "🔘 Button \"Open\" left out: its address ftp://files.example.com is one Telegram refuses"},
      {R"([[{"text": "{{job.description}}", "url": "https://x.example"},
            {"text": "B", "url": "https://y.example"}]])",
       R"({"inline_keyboard":[[{"text":"B","url":"https://y.example"}]]})",
       "🔘 Button \"\" left out: its text or address renders empty"},
      {R"([[{"text": "A", "url": "{{log_tail}}"}]])", "",
       "🔘 Button \"A\" left out: its text or address renders empty"},
      {R"([[{"text": "A", "url": "tg://resolve?domain=x"}, {"text": "B", "url": "https://b.example"}],
           [], [{"text": "C", "url": "https://c.example"}]])",
       R"({"inline_keyboard":[[{"text":"A","url":"tg://resolve?domain=x"},)"
       R"({"text":"B","url":"https://b.example"}],[{"text":"C","url":"https://c.example"}]]})",
       nullptr},
      {"[]", "", nullptr},
  };
  for (const auto& c : cases) {
    Config conf;
    ASSERT_FALSE(ReadConfig(std::string(R"({"telegram": {"buttons": )") + c.buttons + "}}", conf))
        << c.buttons;
    for (int time = 0; time < 2; ++time) {
      testing::internal::CaptureStderr();
      std::string markup;
      {
        logger::Batch log;
        markup = handlers::MarkupFor(sample(), conf.Telegram, "", log);
      }
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(markup, c.markup) << c.buttons;
      if (c.log != nullptr && time == 0) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
      } else {
        EXPECT_EQ(log, "") << c.buttons << " time " << time;  // once per start
      }
    }
  }
}

TEST(InlineKeyboard, TheBotTokenNeverShowsInTheLog) {
  const Rendered r =
      render(R"([[{"text": "x 123:SECRET", "url": "http://localhost/bot123:SECRET"}]])", sample(),
             "123:SECRET");
  EXPECT_EQ(r.markup, "");
  EXPECT_EQ(r.log.find("123:SECRET"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("left out"), std::string::npos) << r.log;
}

TEST(InlineKeyboard, ARoutesButtonsTakeThePlaceOfTheTelegramOnes) {
  Config c;
  ASSERT_FALSE(
      ReadConfig(R"({"telegram": {"buttons": [[{"text": "T", "url": "https://t.example"}]]},
      "routes": [{"name": "own", "chat_id": "1", "buttons": [[{"text": "R", "url": "https://r.example"}]]},
                 {"name": "none", "chat_id": "2", "buttons": []},
                 {"name": "shaped", "chat_id": "3", "parse_mode": "HTML"},
                 {"name": "plain", "chat_id": "4"}]})",
                 c));
  logger::Batch log;
  EXPECT_EQ(handlers::MarkupFor(sample(), c.Telegram, "own", log),
            R"({"inline_keyboard":[[{"text":"R","url":"https://r.example"}]]})");
  EXPECT_EQ(handlers::MarkupFor(sample(), c.Telegram, "none", log), "");
  for (const char* route : {"shaped", "plain", ""}) {
    EXPECT_EQ(handlers::MarkupFor(sample(), c.Telegram, route, log),
              R"({"inline_keyboard":[[{"text":"T","url":"https://t.example"}]]})")
        << route;
  }
}

TEST(InlineKeyboard, ButtonsAreReadAsEveryListIsNullsAddingNothingAndALaterKeyReplacing) {
  EXPECT_EQ(
      render(R"([[null, {"TEXT": "A", "Url": "https://a.example", "url": null}], null])").markup,
      R"({"inline_keyboard":[[{"text":"A","url":"https://a.example"}]]})");
  Config c;
  ASSERT_FALSE(ReadConfig(R"({"telegram": {"buttons": [[{"text": "A", "url": "https://a.example"}]],
                                           "buttons": [[{"text": "B", "url": "https://b.example"}]]}})",
                          c));
  logger::Batch log;
  EXPECT_EQ(handlers::MarkupFor(sample(), c.Telegram, "", log),
            R"({"inline_keyboard":[[{"text":"B","url":"https://b.example"}]]})");
}

TEST(InlineKeyboard, NoButtonsKeyMeansNoKeyboard) {
  Config c;
  ASSERT_FALSE(ReadConfig(R"({"telegram": {"chat_id": "1"}})", c));
  logger::Batch log;
  EXPECT_EQ(handlers::MarkupFor(sample(), c.Telegram, "", log), "");
}

TEST(InlineKeyboard, MistakesInTheButtonsStopTheStartNamingThem) {
  const struct {
    const char* config;
    const char* error;
  } cases[] = {
      {R"({"telegram": {"buttons": {"text": "a"}}})",
       "\"telegram.buttons\" must be an array of rows, each an array of buttons as {\"text\": "
       "\"…\", \"url\": \"…\"}, not an object"},
      {R"({"telegram": {"buttons": [{"text": "a", "url": "https://a.example"}]}})",
       "\"telegram.buttons\" must be an array of rows, each an array of buttons as {\"text\": "
       "\"…\", \"url\": \"…\"}, not an object"},
      {R"({"telegram": {"buttons": [["a"]]}})",
       "\"telegram.buttons\" must be an array of rows, each an array of buttons as {\"text\": "
       "\"…\", \"url\": \"…\"}, not a string"},
      {R"({"telegram": {"buttons": [[[{"text": "a"}]]]}})",
       "\"telegram.buttons\" must be an array of rows, each an array of buttons as {\"text\": "
       "\"…\", \"url\": \"…\"}, not an array"},
      {R"({"telegram": {"buttons": [[{"text": 1, "url": "https://a.example"}]]}})",
       "\"text\" of a button in \"telegram.buttons\" must be a string, not a number"},
      {R"({"telegram": {"buttons": [[{"text": "a", "link": "https://a.example"}]]}})",
       "\"telegram.buttons\" holds a button with an unknown key \"link\" (known: text, url)"},
      {R"({"telegram": {"buttons": [[{"text": "a", "url": "x"}, {"text": "b", "url": "{{#x}}"}]]}})",
       "\"telegram.buttons[0][1].url\" is not a valid template: Unclosed section \"x\" at 0"},
      {R"({"routes": [{"name": "ops", "chat_id": "1", "buttons": [[{"text": "{{a", "url": "x"}]]}]})",
       "route \"ops\": \"buttons[0][0].text\" is not a valid template: Unclosed tag at 0"},
      {R"({"routes": [{"name": "ops", "chat_id": "1", "buttons": [[{"url": true}]]}]})",
       "route \"ops\": \"url\" of a button in \"buttons\" must be a string, not a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(readError(c.config), c.error) << c.config;
}

TEST(InlineKeyboard, TheButtonsGoInTheBodyOfASendAndOfAnEdit) {
  handlers::MessageOptions o;
  o.replyMarkup = R"({"inline_keyboard":[[{"text":"a","url":"https://a.example"}]]})";
  o.replyTo = 5;
  EXPECT_EQ(handlers::SendMessageBody("1", "hi", o),
            R"({"chat_id":"1","parse_mode":"Markdown","reply_markup":{"inline_keyboard":[[)"
            R"({"text":"a","url":"https://a.example"}]]},"reply_parameters":)"
            R"({"allow_sending_without_reply":true,"message_id":5},"text":"hi"})");
  EXPECT_EQ(handlers::EditMessageTextBody("1", 9, "hi", o),
            R"({"chat_id":"1","message_id":9,"parse_mode":"Markdown","reply_markup":)"
            R"({"inline_keyboard":[[{"text":"a","url":"https://a.example"}]]},"text":"hi"})");
}

}  // namespace
