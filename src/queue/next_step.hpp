// next_step.hpp -- what the scheduler does once the Bot API has answered a send
//
// The answer is read in handlers/; what follows from it is the queue's own
// policy, kept in one pure function so that a table can test it. A refusal
// of a folded message says nothing about which summary was at fault, so the
// items go again one by one before any is given up; a refused Markdown text
// gets one more chance as plain text; everything that may pass later waits,
// for as long as a 429 asks or else for a growing pause.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "handlers/bot_api_answer.hpp"

namespace queue {

// 1 s after the first failure, doubling, at most 300 s apart.
std::chrono::seconds Backoff(std::int64_t failuresSoFar);

// What the answered request carried, as far as it decides what comes next.
struct SentMessage {
  bool folded = false;             // more than one summary
  bool plain = false;              // without Markdown
  std::int64_t failuresSoFar = 0;  // of its oldest summary
  bool edit = false;               // an editMessageText of an earlier message
};

struct NextStep {
  enum class Kind {
    Delivered,
    RetryLater,   // the same items after `wait`
    ResendPlain,  // the one item again, as plain text
    SendAlone,    // the folded items again, one per message
    MoveChat,     // the chat is `newChatId` now; its items go there
    GiveUp,       // nothing sent again can help
    SendAnew,     // the message to edit is gone: the summary goes as a new message
  };
  Kind kind = Kind::GiveUp;
  std::chrono::seconds wait{0};
  std::string newChatId;

  bool operator==(const NextStep&) const = default;
};

NextStep NextStepAfter(const handlers::AnswerVerdict& answer, const SentMessage& sent);

}  // namespace queue
