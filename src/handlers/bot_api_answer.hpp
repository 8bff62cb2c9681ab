// bot_api_answer.hpp -- what a Bot API answer means: its status, its JSON body and its Retry-After
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace handlers {

// What one answer to a sendMessage or an editMessageText means for the items it carried.
struct AnswerVerdict {
  enum class Kind {
    Delivered,      // 200
    NotModified,    // 400 "message is not modified": the edit asked for what is already shown
    MessageGone,    // 400 "message to edit not found" or "message can't be edited"
    RateLimited,    // 429: wait, then send again
    MarkupRefused,  // 400 "can't parse entities": the text may go again as plain text
    ChatMoved,      // 400 with migrate_to_chat_id: the group became a supergroup
    Refused,        // any other 400: sending it again cannot help
    Failed,         // everything else: may succeed later
  };
  Kind kind = Kind::Failed;
  // RateLimited: how long to wait, clamped to 1 s … 3600 s; none when the
  // answer named no usable time.
  std::optional<std::chrono::seconds> wait;
  std::string newChatId;  // ChatMoved: the new chat id, in decimal
  // Delivered: the message's id, when the answer's result.message_id is a
  // positive JSON integer; none when the body went unread, was cut short, or
  // has another shape.
  std::optional<std::int64_t> messageId;
  std::string description;  // the Bot API's own words, when it gave any
};

inline constexpr std::chrono::seconds kShortestWait{1};
inline constexpr std::chrono::seconds kLongestWait{3600};

// Reads an answer's status, its JSON body (any bytes: it may be cut short, not
// JSON, or of any shape) and its Retry-After header value.
AnswerVerdict ReadBotApiAnswer(long status, std::string_view body, std::string_view retryAfter);

}  // namespace handlers
