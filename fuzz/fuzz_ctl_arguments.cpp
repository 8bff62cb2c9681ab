// Any bytes as notify-relayctl's arguments, split at NUL bytes as the kernel
// splits a command line. Whatever they are, the reading ends with a command or
// a usage mistake in words, never a crash; a command read keeps what it was
// told: each id as given in decimal and an age only with --older-than.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/arguments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    args.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  const auto parsed = ctl::ParseArguments(args);
  if (const auto* e = std::get_if<ctl::UsageError>(&parsed)) {
    if (e->message.empty()) __builtin_trap();
    return 0;
  }
  const ctl::Command& c = std::get<ctl::Command>(parsed);
  for (std::int64_t id : c.ids) {
    if (id <= 0) __builtin_trap();
    bool given = false;
    for (std::string_view a : args) given = given || a == std::to_string(id);
    if (!given) __builtin_trap();
  }
  if (c.olderThan && (*c.olderThan < 0 || c.verb != ctl::Verb::QueuePurge)) __builtin_trap();
  if (c.configPath.empty()) __builtin_trap();
  return 0;
}
