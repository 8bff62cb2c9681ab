// next_step.cpp -- the step from a Bot API answer to the scheduler's next action
#include "queue/next_step.hpp"

#include <algorithm>

namespace queue {
namespace {

constexpr std::chrono::seconds kLongestBackoff{300};

}  // namespace

std::chrono::seconds Backoff(std::int64_t failuresSoFar) {
  if (failuresSoFar >= 9) return kLongestBackoff;
  return std::min(kLongestBackoff, std::chrono::seconds(1LL << failuresSoFar));
}

NextStep NextStepAfter(const handlers::AnswerVerdict& answer, const SentMessage& sent) {
  using Verdict = handlers::AnswerVerdict::Kind;
  NextStep step;
  switch (answer.kind) {
    // Only an edit is answered "not modified": the message already says it.
    case Verdict::Delivered:
    case Verdict::NotModified:
      step.kind = NextStep::Kind::Delivered;
      return step;
    case Verdict::RateLimited:
      step.kind = NextStep::Kind::RetryLater;
      step.wait = answer.wait.value_or(Backoff(sent.failuresSoFar));
      return step;
    case Verdict::Failed:
      step.kind = NextStep::Kind::RetryLater;
      step.wait = Backoff(sent.failuresSoFar);
      return step;
    case Verdict::ChatMoved:
      step.kind = NextStep::Kind::MoveChat;
      step.newChatId = answer.newChatId;
      return step;
    case Verdict::MessageGone:
      // Deleted, or too old to edit: the summary still has to reach the chat.
      if (sent.edit) {
        step.kind = NextStep::Kind::SendAnew;
        return step;
      }
      break;
    case Verdict::MarkupRefused:
    case Verdict::Refused:
      break;
  }
  if (sent.folded) {
    step.kind = NextStep::Kind::SendAlone;
  } else if (answer.kind == Verdict::MarkupRefused && !sent.plain) {
    step.kind = NextStep::Kind::ResendPlain;
  } else {
    step.kind = NextStep::Kind::GiveUp;
  }
  return step;
}

}  // namespace queue
