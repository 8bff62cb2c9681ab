// error.hpp -- the error value every fallible call returns

#pragma once

#include <optional>
#include <string>
#include <string_view>

// A failure and the words that describe it. Operations that can fail return
// std::optional<Error>: empty means success.
struct Error {
  std::string message;
};

using MaybeError = std::optional<Error>;

// System error texts start with a capital ("Address already in use"); inside
// an entry they follow a colon, so they read as a clause: "bind: address already in use".
inline std::string AsClause(std::string_view cause) {
  std::string text(cause);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}
