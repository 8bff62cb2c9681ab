// next_step_test.cpp -- the scheduler's next action for each kind of answer, by a table
#include "queue/next_step.hpp"

#include <gtest/gtest.h>

#include "handlers/bot_api.hpp"
#include "outbound/outbound_client.hpp"

namespace {

using Step = queue::NextStep::Kind;
using std::chrono::seconds;

outbound::PostResult answer(long status, std::string body, std::string retryAfter = "") {
  outbound::PostResult r;
  r.status = status;
  r.answerBody = std::move(body);
  r.retryAfter = std::move(retryAfter);
  return r;
}

const std::string kMarkup =
    R"({"ok":false,"error_code":400,"description":"Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 3"})";
const std::string kMoved =
    R"({"ok":false,"description":"Bad Request: group chat was upgraded to a supergroup chat","parameters":{"migrate_to_chat_id":-1001234567890}})";
const std::string kNotFound = R"({"ok":false,"description":"Bad Request: chat not found"})";

constexpr queue::SentMessage kSingle{false, false, 0};
constexpr queue::SentMessage kFolded{true, false, 0};
constexpr queue::SentMessage kPlain{false, true, 0};
constexpr queue::SentMessage kEdit{false, false, 0, true};
constexpr queue::SentMessage kPlainEdit{false, true, 0, true};
const std::string kNotModified =
    R"({"ok":false,"error_code":400,"description":"Bad Request: message is not modified: specified new message content and reply markup are exactly the same as a current content and reply markup of the message"})";
const std::string kEditNotFound =
    R"({"ok":false,"error_code":400,"description":"Bad Request: message to edit not found"})";
const std::string kCantEdit =
    R"({"ok":false,"error_code":400,"description":"Bad Request: message can't be edited"})";

queue::NextStep want(Step kind, seconds wait = seconds(0), std::string newChatId = "") {
  queue::NextStep step;
  step.kind = kind;
  step.wait = wait;
  step.newChatId = std::move(newChatId);
  return step;
}

queue::SentMessage failedBefore(queue::SentMessage sent, std::int64_t failures) {
  sent.failuresSoFar = failures;
  return sent;
}

TEST(NextStep, EachAnswerLeadsToOneAction) {
  const struct {
    const char* name;
    outbound::PostResult result;
    queue::SentMessage sent;
    queue::NextStep step;
  } cases[] = {
      {"delivered", answer(200, R"({"ok":true})"), kSingle, want(Step::Delivered)},
      {"folded, delivered", answer(200, ""), kFolded, want(Step::Delivered)},
      {"plain, delivered", answer(200, ""), kPlain, want(Step::Delivered)},
      {"429 with retry_after", answer(429, R"({"parameters":{"retry_after":7}})"),
       failedBefore(kSingle, 4), want(Step::RetryLater, seconds(7))},
      {"429 with retry_after, folded", answer(429, R"({"parameters":{"retry_after":2}})"), kFolded,
       want(Step::RetryLater, seconds(2))},
      {"429 with only Retry-After", answer(429, "", "5"), kSingle,
       want(Step::RetryLater, seconds(5))},
      {"429 without retry_after", answer(429, R"({"ok":false})"), kSingle,
       want(Step::RetryLater, seconds(1))},
      {"429 without retry_after, after 3 failures", answer(429, ""), failedBefore(kFolded, 3),
       want(Step::RetryLater, seconds(8))},
      {"500", answer(500, ""), kSingle, want(Step::RetryLater, seconds(1))},
      {"502 after 2 failures", answer(502, "<html>"), failedBefore(kFolded, 2),
       want(Step::RetryLater, seconds(4))},
      {"503 after many failures", answer(503, ""), failedBefore(kPlain, 40),
       want(Step::RetryLater, seconds(300))},
      {"no answer", outbound::PostResult::Failure("Connection timed out"), kSingle,
       want(Step::RetryLater, seconds(1))},
      {"no answer, folded, after 8 failures", outbound::PostResult::Failure("refused"),
       failedBefore(kFolded, 8), want(Step::RetryLater, seconds(256))},
      {"401", answer(401, R"({"ok":false,"description":"Unauthorized"})"), kSingle,
       want(Step::RetryLater, seconds(1))},
      {"can't parse entities, Markdown", answer(400, kMarkup), kSingle, want(Step::ResendPlain)},
      {"can't parse entities, plain", answer(400, kMarkup), kPlain, want(Step::GiveUp)},
      {"can't parse entities, folded", answer(400, kMarkup), kFolded, want(Step::SendAlone)},
      {"migrate_to_chat_id", answer(400, kMoved), kSingle,
       want(Step::MoveChat, seconds(0), "-1001234567890")},
      {"migrate_to_chat_id, folded", answer(400, kMoved), kFolded,
       want(Step::MoveChat, seconds(0), "-1001234567890")},
      {"migrate_to_chat_id, plain", answer(400, kMoved), kPlain,
       want(Step::MoveChat, seconds(0), "-1001234567890")},
      {"other 400", answer(400, kNotFound), kSingle, want(Step::GiveUp)},
      {"other 400, plain", answer(400, kNotFound), kPlain, want(Step::GiveUp)},
      {"other 400, folded", answer(400, kNotFound), kFolded, want(Step::SendAlone)},
      {"400 without a body", answer(400, ""), kSingle, want(Step::GiveUp)},
      {"edit, delivered", answer(200, R"({"ok":true,"result":{"message_id":5}})"), kEdit,
       want(Step::Delivered)},
      {"edit, not modified: it already says so", answer(400, kNotModified), kEdit,
       want(Step::Delivered)},
      {"edit, message gone", answer(400, kEditNotFound), kEdit, want(Step::SendAnew)},
      {"edit, too old to edit", answer(400, kCantEdit), kEdit, want(Step::SendAnew)},
      {"edit, gone while plain", answer(400, kCantEdit), kPlainEdit, want(Step::SendAnew)},
      {"a send is never told the message is gone, yet gives up", answer(400, kEditNotFound),
       kSingle, want(Step::GiveUp)},
      {"edit, can't parse entities", answer(400, kMarkup), kEdit, want(Step::ResendPlain)},
      {"edit, can't parse entities, plain", answer(400, kMarkup), kPlainEdit, want(Step::GiveUp)},
      {"edit, 429", answer(429, R"({"ok":false,"parameters":{"retry_after":7}})"), kEdit,
       want(Step::RetryLater, seconds(7))},
      {"edit, no answer", outbound::PostResult::Failure("reset"), kEdit,
       want(Step::RetryLater, seconds(1))},
      {"edit, other 400", answer(400, kNotFound), kEdit, want(Step::GiveUp)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const queue::NextStep step = queue::NextStepAfter(handlers::ReadAnswer(c.result), c.sent);
    EXPECT_EQ(step.kind, c.step.kind);
    EXPECT_EQ(step.wait, c.step.wait);
    EXPECT_EQ(step.newChatId, c.step.newChatId);
  }
}

TEST(NextStep, BackoffDoublesFromOneSecondToFiveMinutes) {
  const std::int64_t failures[] = {0, 1, 2, 8, 9, 10, 63, 1000};
  const seconds waits[] = {seconds(1),   seconds(2),   seconds(4),   seconds(256),
                           seconds(300), seconds(300), seconds(300), seconds(300)};
  for (size_t i = 0; i < std::size(failures); ++i) {
    EXPECT_EQ(queue::Backoff(failures[i]), waits[i]) << failures[i];
  }
}

}  // namespace
