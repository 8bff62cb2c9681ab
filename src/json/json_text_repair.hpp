// json_text_repair.hpp -- the same-length repair of valid JSON that Boost.JSON refuses

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Rewrites, byte for byte in place, the two kinds of valid JSON that Boost.JSON
// refuses, into text it reads with the same meaning:
// - a lone surrogate escape ("\ud800" unpaired, or "\udc00" alone) becomes
//   "\ufffd", as an ill-formed byte in a string becomes U+FFFD;
// - a number whose exponent has ten digits or more is zero or infinite: it
//   becomes "0" (or "-0") or "1e999" (or "-1e999"), padded with spaces.
// The length never changes, so every byte offset in a parser's error text still
// points into the original. Works on a text given whole or in pieces.
class JsonTextRepair {
 public:
  // Takes the next piece and returns the repaired text up to the last token known
  // to be complete; the rest is held back for the next piece or Finish.
  std::string Feed(std::string_view piece);
  // The held-back rest, repaired, once nothing more will come.
  std::string Finish();

  // A whole text at once.
  static std::string Repaired(std::string_view text);

 private:
  size_t repairPending(bool last);
  std::string take(size_t n);

  std::string pending_;
  bool inString_ = false;
};

// Where the number token that ends just before `end` in `text` starts.
size_t NumberStart(std::string_view text, size_t end);
// The number token that starts at `start` in `text`.
std::string_view NumberToken(std::string_view text, size_t start);
