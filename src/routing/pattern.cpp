// pattern.cpp -- shell-style patterns matched by UTF-8 character, with a backslash that escapes
// only specials
#include "routing/pattern.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace routing {
namespace {

// One character of a text: its code point, or for a stray byte a value past
// every code point, so that it equals only the same byte.
struct Char {
  char32_t code = 0;
  std::size_t length = 1;
};

Char charAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const std::size_t n = utf8::SequenceLength(text, at);
  if (n == 0) return {0x110000u + byte(0), 1};
  if (n == 1) return {byte(0), 1};
  char32_t code = byte(0) & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return {code, n};
}

bool isEscaped(std::string_view pattern, std::size_t at) {
  constexpr std::string_view kSpecials = "\\*?[]";
  return pattern[at] == '\\' && at + 1 < pattern.size() &&
         kSpecials.find(pattern[at + 1]) != std::string_view::npos;
}

// The character a pattern names at `at`, an escape taken as the one it escapes,
// and where the pattern goes on after it.
std::pair<Char, std::size_t> literalAt(std::string_view pattern, std::size_t at) {
  if (isEscaped(pattern, at)) return {charAt(pattern, at + 1), at + 2};
  const Char c = charAt(pattern, at);
  return {c, at + c.length};
}

// The named sets of the C locale, which hold ASCII alone.
bool inNamedSet(std::string_view name, char32_t code) {
  using Test = int (*)(int);
  constexpr std::array<std::pair<std::string_view, Test>, 12> kSets = {{
      {"alnum", std::isalnum},
      {"alpha", std::isalpha},
      {"blank", std::isblank},
      {"cntrl", std::iscntrl},
      {"digit", std::isdigit},
      {"graph", std::isgraph},
      {"lower", std::islower},
      {"print", std::isprint},
      {"punct", std::ispunct},
      {"space", std::isspace},
      {"upper", std::isupper},
      {"xdigit", std::isxdigit},
  }};
  if (code >= 0x80) return false;
  for (const auto& [known, test] : kSets) {
    if (known == name) return test(static_cast<int>(code)) != 0;
  }
  return false;
}

struct SetRead {
  bool holds;
  std::size_t next;  // just past the closing ']'
};

// The set that opens with the '[' at `at`, and whether it holds `c`; none when
// no ']' closes it, and the '[' is then itself.
std::optional<SetRead> readSet(std::string_view pattern, std::size_t at, char32_t c) {
  std::size_t p = at + 1;
  const bool negated = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
  if (negated) ++p;
  bool holds = false;
  for (bool first = true; p < pattern.size(); first = false) {
    if (pattern[p] == ']' && !first) return SetRead{holds != negated, p + 1};
    if (pattern.compare(p, 2, "[:") == 0) {
      const std::size_t close = pattern.find(":]", p + 2);
      if (close != std::string_view::npos) {
        holds = holds || inNamedSet(pattern.substr(p + 2, close - p - 2), c);
        p = close + 2;
        continue;
      }
    }
    const auto [low, afterLow] = literalAt(pattern, p);
    p = afterLow;
    char32_t high = low.code;
    if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
      const auto [rangeEnd, afterHigh] = literalAt(pattern, p + 1);
      high = rangeEnd.code;
      p = afterHigh;
    }
    holds = holds || (low.code <= c && c <= high);
  }
  return std::nullopt;
}

// Whether the character `c` of the value matches the pattern's element at
// `p` (anything but '*'), and where the pattern goes on after that element.
std::optional<std::size_t> matchOne(std::string_view pattern, std::size_t p, Char c) {
  if (pattern[p] == '?') return p + 1;
  if (pattern[p] == '[') {
    if (const std::optional<SetRead> set = readSet(pattern, p, c.code)) {
      if (!set->holds) return std::nullopt;
      return set->next;
    }
  }
  const auto [want, next] = literalAt(pattern, p);
  if (want.code != c.code) return std::nullopt;
  return next;
}

}  // namespace

bool PatternMatches(std::string_view pattern, std::string_view value) {
  if (pattern.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return pattern == value;
  }
  std::size_t p = 0, v = 0;
  // The last '*' seen, and where in the value it has got to: a mismatch later
  // lets it take one more character and tries again from there.
  std::optional<std::pair<std::size_t, std::size_t>> star;
  while (v < value.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star.emplace(++p, v);
      continue;
    }
    const Char c = charAt(value, v);
    if (p < pattern.size()) {
      if (const std::optional<std::size_t> next = matchOne(pattern, p, c)) {
        p = *next;
        v += c.length;
        continue;
      }
    }
    if (!star) return false;
    star->second += charAt(value, star->second).length;
    p = star->first;
    v = star->second;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace routing
