// visible_length.hpp -- how long a text is once the Bot API has parsed its markup
#pragma once

#include <cstddef>
#include <string_view>

#include "handlers/parse_mode.hpp"

namespace handlers {

// The UTF-16 units of what Telegram shows of `text` read in `mode`, which is what it
// holds against its limit: HTML without its tags and with its entities decoded,
// MarkdownV2 and Markdown without their markup characters, escapes or link addresses.
// Markup that would not parse is counted as it is written, so a text is never found
// shorter than the plain text Telegram would then be sent.
std::size_t VisibleUnits(std::string_view text, ParseMode mode);

// The units of `text` held against the limit of one message. Legacy Markdown's count
// stays as written: its values go in unescaped unless asked, and a text Telegram
// cannot parse goes again as plain text, every mark counting then.
std::size_t MessageUnits(std::string_view text, ParseMode mode);

// Whether `text` takes at most `maxUnits` as MessageUnits counts; most texts are
// shorter in bytes than that, and are not counted at all.
bool FitsWithin(std::string_view text, ParseMode mode, std::size_t maxUnits);

}  // namespace handlers
