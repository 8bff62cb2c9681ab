// status_text.hpp -- status texts of the Bot API's answers

#pragma once

#include <string>
#include <string_view>

namespace outbound {

// The reason phrase the client gives a status code when the protocol carries none
// (HTTP/2); empty for codes it does not know.
std::string_view ReasonPhrase(int code);

// The status text of an HTTP/1.x status line: what follows the version, leading spaces removed.
std::string StatusTextFromLine(std::string_view statusLine);

// "<code> <phrase>", ending in the space when the phrase is empty.
std::string StatusTextFromCode(int code);

}  // namespace outbound
