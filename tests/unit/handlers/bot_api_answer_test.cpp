#include "handlers/bot_api_answer.hpp"

#include <gtest/gtest.h>

namespace {

using Kind = handlers::AnswerVerdict::Kind;
using std::chrono::seconds;

struct AnswerCase {
  const char* name;
  long status;
  std::string body;
  std::string retryAfter;
  Kind kind;
  std::optional<seconds> wait = std::nullopt;
  std::string newChatId = "";
  std::string description = "";
};

TEST(BotApiAnswer, EachKindOfAnswer) {
  const AnswerCase cases[] = {
      {"ok", 200, R"({"ok":true})", "", Kind::Delivered},
      {"ok whatever the body", 200, "<html>", "", Kind::Delivered},
      {"flood", 429, R"({"ok":false,"parameters":{"retry_after":2}})", "", Kind::RateLimited,
       seconds(2)},
      {"fraction rounds up", 429, R"({"parameters":{"retry_after":2.2}})", "", Kind::RateLimited,
       seconds(3)},
      {"body wins over header", 429, R"({"parameters":{"retry_after":5}})", "9", Kind::RateLimited,
       seconds(5)},
      {"header when the body has none", 429, "not json", "7", Kind::RateLimited, seconds(7)},
      {"neither", 429, R"({"parameters":{"retry_after":"2"}})", "Wed, 21 Oct 2015 07:28:00 GMT",
       Kind::RateLimited},
      {"zero", 429, R"({"parameters":{"retry_after":0}})", "", Kind::RateLimited, seconds(1)},
      {"negative", 429, R"({"parameters":{"retry_after":-5}})", "", Kind::RateLimited, seconds(1)},
      {"huge", 429, R"({"parameters":{"retry_after":1e300}})", "", Kind::RateLimited,
       seconds(3600)},
      {"huge header", 429, "", "99999999999999999999999", Kind::RateLimited, seconds(3600)},
      {"markup", 400,
       R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 12"})",
       "", Kind::MarkupRefused, std::nullopt, "",
       "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset "
       "12"},
      {"moved", 400,
       R"({"ok":false,"description":"Bad Request: group chat was upgraded to a supergroup chat","parameters":{"migrate_to_chat_id":-1001234567890}})",
       "", Kind::ChatMoved, std::nullopt, "-1001234567890",
       "Bad Request: group chat was upgraded to a supergroup chat"},
      {"moved to a non-integer", 400, R"({"parameters":{"migrate_to_chat_id":"-100"}})", "",
       Kind::Refused},
      {"other 400", 400, R"({"ok":false,"description":"Bad Request: chat not found"})", "",
       Kind::Refused, std::nullopt, "", "Bad Request: chat not found"},
      {"400 without a body", 400, "", "", Kind::Refused},
      {"400 of another shape", 400, R"([1,{"description":"x"}])", "", Kind::Refused},
      {"description of the wrong kind", 400, R"({"description":{"a":1}})", "", Kind::Refused},
      {"unauthorized", 401, R"({"ok":false,"description":"Unauthorized"})", "", Kind::Failed,
       std::nullopt, "", "Unauthorized"},
      {"server error", 502, "<html>bad gateway</html>", "", Kind::Failed},
      {"cut short", 500, R"({"ok":false,"descr)", "", Kind::Failed},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const handlers::AnswerVerdict v = handlers::ReadBotApiAnswer(c.status, c.body, c.retryAfter);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.wait, c.wait);
    EXPECT_EQ(v.newChatId, c.newChatId);
    EXPECT_EQ(v.description, c.description);
  }
}

}  // namespace
