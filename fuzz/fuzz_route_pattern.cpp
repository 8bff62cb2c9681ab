// Any bytes as a route pattern and a value: the text before the first newline
// is the pattern, the rest the value. Whatever they are, nothing reads outside
// them and the walk ends; a pattern matches itself once each special in it is
// escaped; and with only '*', '?' and ASCII the answer is the C library's.
#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing/pattern.hpp"

namespace {

bool plainASCII(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0 || b >= 0x80 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  const std::string pattern(input.substr(0, cut));
  const std::string value(input.substr(cut + 1));
  const bool matched = routing::PatternMatches(pattern, value);
  if (value.find('\0') == std::string::npos && !routing::PatternMatches(escaped(value), value)) {
    __builtin_trap();
  }
  if (plainASCII(pattern) && plainASCII(value) &&
      matched != (::fnmatch(pattern.c_str(), value.c_str(), 0) == 0)) {
    __builtin_trap();
  }
  return 0;
}
