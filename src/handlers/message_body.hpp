// message_body.hpp -- what a message request carries: its JSON body, and how long its text may be
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/parse_mode.hpp"

namespace handlers {

// The longest text one message may carry, in UTF-16 code units, as Telegram counts.
inline constexpr std::size_t kMaxMessageUnits = 4096;

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped, '<', '>' and '&' as \u003c, \u003e and \u0026, U+2028 and U+2029
// escaped, each byte that is not well-formed UTF-8 as \ufffd, all else raw.
void AppendJsonString(std::string& out, std::string_view text);

enum class TextMarkup { Markdown, Plain, HTML, MarkdownV2 };

// The markup a text written in `mode` is sent with.
TextMarkup MarkupOf(ParseMode mode);

// What a sendMessage request says besides the chat and the text.
struct MessageOptions {
  TextMarkup markup = TextMarkup::Markdown;
  std::int64_t threadID = 0;  // a forum topic; 0 for none
  bool silent = false;        // delivered without a sound
  std::int64_t replyTo = 0;   // the message this one answers; 0 for none
  // The buttons under it, as JSON ({"inline_keyboard":…}); empty for none.
  std::string_view replyMarkup = {};
};

// {"chat_id":"…","parse_mode":"Markdown","text":"…"}, compact, chat_id always a
// string, members sorted by name; disable_notification, message_thread_id and
// reply_markup and reply_parameters only when set, parse_mode unless the text is
// plain. A reply still goes out when the message it answers is gone.
std::string SendMessageBody(std::string_view chatID, std::string_view text,
                            const MessageOptions& options = {});

// {"chat_id":"…","message_id":N,"parse_mode":"Markdown","text":"…"}, written as
// SendMessageBody writes. Only the markup and buttons of `options` count: an
// edited message keeps its topic, and an edit neither rings nor answers
// anything. Without reply_markup, Telegram takes the buttons of the message away.
std::string EditMessageTextBody(std::string_view chatID, std::int64_t messageId,
                                std::string_view text, const MessageOptions& options = {});

}  // namespace handlers
