// pg_url.hpp -- a PostgreSQL connection string as libpq reads it, and as the log may show it
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace queue {

// One setting of a connection string. `secret` is libpq's own mark (a
// password, a key's passphrase): its value is never shown.
struct PgOption {
  std::string keyword;
  std::string value;
  bool secret = false;
};

// The settings the string itself gives, in libpq's order, without defaults
// from the environment. `error` is set, and holds none of the string's text,
// when libpq cannot read it.
struct PgSettings {
  std::vector<PgOption> options;
  MaybeError error;
};
PgSettings ReadConnection(std::string_view conninfo);

// What stands for a string libpq cannot read, in the log and in messages.
inline constexpr std::string_view kUnreadableConnection = "(a connection string libpq cannot read)";
// What stands for a secret value.
inline constexpr std::string_view kHidden = "***";
// What stands for a message that would still show a secret once each of its
// occurrences is hidden (a secret that "***" itself holds, say).
inline constexpr std::string_view kWithheldMessage =
    "(libpq's message is withheld: it would show a secret)";

// The string as key=value settings that libpq reads back the same, except
// that each secret reads "***"; a URI is shown in that form too.
std::string ShownConnection(std::string_view conninfo);

// libpq's message (from a connection made with `conninfo`, or a result) as
// one line that holds none of the string's secrets.
std::string SafeMessage(std::string_view message, std::string_view conninfo);

}  // namespace queue
