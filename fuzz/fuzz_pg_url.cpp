// fuzz_pg_url.cpp -- any bytes as a connection string, and after a newline as a message about it
//
// Whatever the string: the shown form of one libpq reads is read back as the
// same settings with every secret as "***"; one it cannot read is shown as the
// fixed stand-in; and no message made safe for it, not even the string itself
// taken as the message, holds a secret.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "queue/postgresql/pg_url.hpp"

namespace {

void mustHideSecrets(const std::string& safe, const queue::PgSettings& settings) {
  if (safe == queue::kWithheldMessage) return;
  for (const queue::PgOption& o : settings.options) {
    if (o.secret && !o.value.empty() && safe.find(o.value) != std::string::npos) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view conninfo = input.substr(0, eol);
  const std::string_view message = eol == std::string_view::npos ? input : input.substr(eol + 1);

  const queue::PgSettings settings = queue::ReadConnection(conninfo);
  const std::string shown = queue::ShownConnection(conninfo);
  if (settings.error) {
    if (shown != queue::kUnreadableConnection || !settings.options.empty()) __builtin_trap();
  } else {
    const queue::PgSettings again = queue::ReadConnection(shown);
    if (again.error || again.options.size() != settings.options.size()) __builtin_trap();
    for (size_t i = 0; i < settings.options.size(); ++i) {
      const queue::PgOption& was = settings.options[i];
      const queue::PgOption& now = again.options[i];
      if (now.keyword != was.keyword || now.secret != was.secret) __builtin_trap();
      if (now.value != (was.secret ? std::string(queue::kHidden) : was.value)) __builtin_trap();
    }
  }
  mustHideSecrets(queue::SafeMessage(message, conninfo), settings);
  mustHideSecrets(queue::SafeMessage(conninfo, conninfo), settings);
  return 0;
}
