// hex.hpp -- hex digits read and written, for percent-escapes, JSON escapes and error texts
#pragma once

#include <string>

namespace hex {

// The value of one hex digit of either case, or -1.
inline int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes are written in upper case, as RFC 3986 prefers; JSON escapes
// and the byte values in error texts in lower case.
enum class Case { Lower, Upper };

// Appends `byte` as two hex digits.
inline void AppendByte(std::string& out, unsigned char byte, Case letters) {
  const char* digits = letters == Case::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 15]);
}

}  // namespace hex
