// Any bytes as config.json: reading ends with a description or a filled Config.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config cfg;
  const MaybeError err = ReadConfig({reinterpret_cast<const char*>(data), size}, cfg);
  if (err && err->message.empty()) __builtin_trap();
  return 0;
}
