// ascii_case.hpp -- EqualsIgnoringCase: ASCII letters compared without regard to case
#pragma once

#include <string_view>

namespace ascii_case {

inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Beast 1.81's iequals reads one byte past both operands once they differ in
// letter case, so header values, which may end anywhere, are compared here.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace ascii_case
