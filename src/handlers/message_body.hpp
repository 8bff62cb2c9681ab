#pragma once

#include <string>
#include <string_view>

namespace handlers {

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped, '<', '>' and '&' as \u003c, \u003e and \u0026, U+2028 and U+2029
// escaped, each byte that is not well-formed UTF-8 as \ufffd, all else raw.
void AppendJsonString(std::string& out, std::string_view text);

enum class TextMarkup { Markdown, Plain };

// {"chat_id":"…","parse_mode":"Markdown","text":"…"}, compact, chat_id always a
// string; with TextMarkup::Plain the parse_mode member is left out.
std::string SendMessageBody(std::string_view chatID, std::string_view text,
                            TextMarkup markup = TextMarkup::Markdown);

}  // namespace handlers
