// parse_mode.hpp -- the Bot API's parse modes: how each marks text up and escapes a value
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace handlers {

// How the Bot API reads a message's text. Markdown is the legacy mode, whose
// values are escaped only when the settings ask; the others always are.
enum class ParseMode { Markdown, HTML, MarkdownV2 };

// The mode that `name` means in "parse_mode", letter case counting; none for another name.
std::optional<ParseMode> ParseModeNamed(std::string_view name);

// As the Bot API's "parse_mode" member names it.
std::string_view NameOf(ParseMode mode);

// Where in the markup a value goes: the visible text, or a link's address.
enum class ValuePlace { Text, Address };

// Appends `value` written so that it cannot break the markup around it in `mode`.
// HTML: & < > " as entities (never &apos;, which Telegram does not decode).
// MarkdownV2: a backslash before each of _*[]()~`>#+-=|{}.! and \, and in an
// address before ) and \ only. Markdown: before _ * ` [, and ) as %29 in an address.
void AppendEscaped(std::string& out, std::string_view value, ParseMode mode, ValuePlace place);

std::string Escaped(std::string_view value, ParseMode mode, ValuePlace place = ValuePlace::Text);

// How many bytes escaping adds to the character that starts with byte `c`.
std::size_t EscapeCost(char c, ParseMode mode, ValuePlace place);

// `label` in bold, as the summary's labels are shown.
void AppendBold(std::string& out, std::string_view label, ParseMode mode);

// A link that shows `text` (already written for the mode) and opens `address` (as given).
void AppendLink(std::string& out, std::string_view text, std::string_view address, ParseMode mode,
                bool escapeAddress);

}  // namespace handlers
