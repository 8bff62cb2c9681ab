// bot_api_answer_test.cpp -- each kind of Bot API answer read from its bytes, by tables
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
      {"edit of the same text", 400,
       R"({"ok":false,"error_code":400,"description":"Bad Request: message is not modified: specified new message content and reply markup are exactly the same as a current content and reply markup of the message"})",
       "", Kind::NotModified, std::nullopt, "",
       "Bad Request: message is not modified: specified new message content and reply markup are "
       "exactly the same as a current content and reply markup of the message"},
      {"edit of a deleted message", 400,
       R"({"ok":false,"error_code":400,"description":"Bad Request: message to edit not found"})",
       "", Kind::MessageGone, std::nullopt, "", "Bad Request: message to edit not found"},
      {"edit of a message too old", 400,
       R"({"ok":false,"error_code":400,"description":"Bad Request: message can't be edited"})", "",
       Kind::MessageGone, std::nullopt, "", "Bad Request: message can't be edited"},
      {"the words outside a 400", 403, R"({"description":"message can't be edited"})", "",
       Kind::Failed, std::nullopt, "", "message can't be edited"},
      {"the words cut short", 400, R"({"description":"Bad Request: message to edit not fou)", "",
       Kind::Refused},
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

TEST(BotApiAnswer, MessageIdOnlyFromAWholePositiveNumberInADeliveredAnswer) {
  const struct {
    const char* name;
    long status;
    std::string body;
    std::optional<std::int64_t> messageId;
  } cases[] = {
      {"a sent message", 200,
       R"({"ok":true,"result":{"message_id":4321,"from":{"id":1,"is_bot":true},)"
       R"("chat":{"id":-1001234567890,"type":"supergroup"},"date":1700000000,"text":"hi"}})",
       4321},
      {"an edited message", 200,
       R"({"ok":true,"result":{"message_id":7,"date":1,"edit_date":2,"text":"hi"}})", 7},
      {"the largest", 200, R"({"ok":true,"result":{"message_id":9223372036854775807}})",
       9223372036854775807},
      {"one past the largest", 200, R"({"ok":true,"result":{"message_id":9223372036854775808}})",
       std::nullopt},
      {"huge", 200, R"({"ok":true,"result":{"message_id":1e400}})", std::nullopt},
      {"negative", 200, R"({"ok":true,"result":{"message_id":-5}})", std::nullopt},
      {"zero", 200, R"({"ok":true,"result":{"message_id":0}})", std::nullopt},
      {"a fraction", 200, R"({"ok":true,"result":{"message_id":43.5}})", std::nullopt},
      {"a float without a fraction", 200, R"({"ok":true,"result":{"message_id":43.0}})",
       std::nullopt},
      {"a string", 200, R"({"ok":true,"result":{"message_id":"4321"}})", std::nullopt},
      {"missing", 200, R"({"ok":true,"result":{}})", std::nullopt},
      {"result true, as for an inline message", 200, R"({"ok":true,"result":true})", std::nullopt},
      {"result a list", 200, R"({"ok":true,"result":[{"message_id":1}]})", std::nullopt},
      {"beside result", 200, R"({"ok":true,"message_id":1,"result":{}})", std::nullopt},
      {"cut short after the id", 200, R"({"ok":true,"result":{"message_id":4321,"da)",
       std::nullopt},
      {"cut short in the id", 200, R"({"ok":true,"result":{"message_id":43)", std::nullopt},
      {"body not read", 200, "", std::nullopt},
      {"not JSON", 200, "<html>ok</html>", std::nullopt},
      {"trailing bytes", 200, R"({"ok":true,"result":{"message_id":5}} x)", std::nullopt},
      {"not delivered", 400,
       R"({"ok":false,"description":"Bad Request: chat not found","result":{"message_id":5}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handlers::ReadBotApiAnswer(c.status, c.body, "").messageId, c.messageId);
  }
}

}  // namespace
