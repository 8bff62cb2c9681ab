// Any bytes as an age in the "7d" form. Whatever they are, the reading ends
// with seconds or none, never an overflow (UBSan stops on one); an age read is
// never negative, and written back as seconds it reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ctl/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int64_t> seconds = ctl::ParseDuration(input);
  if (!seconds) return 0;
  if (*seconds < 0) __builtin_trap();
  if (ctl::ParseDuration(std::to_string(*seconds) + "s") != seconds) __builtin_trap();
  return 0;
}
