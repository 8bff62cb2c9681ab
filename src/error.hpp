#pragma once

#include <optional>
#include <string>

// A failure and the words that describe it. Operations that can fail return
// std::optional<Error>: empty means success.
struct Error {
  std::string message;
};

using MaybeError = std::optional<Error>;
