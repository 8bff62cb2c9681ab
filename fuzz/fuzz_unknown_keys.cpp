// Any bytes as config.json, read as notify-relayctl check reads it: with the
// unknown keys reported, the reading ends as the relay's own does, with the
// same words; every key reported stands at the end of its path, and its
// finding names it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config.hpp"
#include "ctl/nearest_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Config read;
  const MaybeError relays = ReadConfig(text, read);

  const int fd = memfd_create("config.json", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  Config checked;
  std::vector<config_decoder::UnknownKey> unknown;
  const ConfigLoadResult loaded =
      LoadConfigFile("/proc/self/fd/" + std::to_string(fd), checked, &unknown);
  ::close(fd);
  if (relays.has_value() != (loaded.failure != ConfigLoadResult::Failure::None)) __builtin_trap();
  if (relays && relays->message != loaded.message) __builtin_trap();
  for (const config_decoder::UnknownKey& u : unknown) {
    if (u.known == nullptr || u.path.size() < u.key.size()) __builtin_trap();
    if (u.path.compare(u.path.size() - u.key.size(), u.key.size(), u.key) != 0) __builtin_trap();
    if (ctl::UnknownKeyFinding(u).find(": unknown key") == std::string::npos) __builtin_trap();
  }
  return 0;
}
