// utf8.hpp -- UTF-8 checks, U+FFFD replacement and UTF-16 lengths

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the
// byte there does not begin one (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, or cut short).
size_t SequenceLength(std::string_view text, size_t at);

// True when every byte of the text is part of well-formed UTF-8.
bool IsValid(std::string_view text);

// The length of `text` in UTF-16 code units, as Telegram counts a message:
// two for each character beyond U+FFFF, one for every other character (and
// for each stray byte, which goes out as one U+FFFD).
size_t Utf16Units(std::string_view text);

// The text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string ReplaceInvalid(std::string_view text);

}  // namespace utf8
