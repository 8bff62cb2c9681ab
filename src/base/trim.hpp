// trim.hpp -- white space cut from the ends of header values and list items
#pragma once

#include <string_view>

namespace trim {

// The white space HTTP allows around a header value or a list item.
inline constexpr std::string_view kBlanks = " \t";

// `s` without any of `chars` at its start.
inline std::string_view Front(std::string_view s, std::string_view chars = kBlanks) {
  const size_t first = s.find_first_not_of(chars);
  return s.substr(first == std::string_view::npos ? s.size() : first);
}

// `s` without any of `chars` at its end.
inline std::string_view Back(std::string_view s, std::string_view chars = kBlanks) {
  const size_t last = s.find_last_not_of(chars);
  return s.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

// `s` without spaces and tabs at either end.
inline std::string_view Blanks(std::string_view s) { return Back(Front(s)); }

}  // namespace trim
