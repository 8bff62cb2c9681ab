// json_text_repair.cpp -- the same-length repair of valid JSON that Boost.JSON refuses

#include "json/json_text_repair.hpp"

#include <algorithm>

#include "base/hex.hpp"

namespace {

// Rewrites, in place and at equal length, huge number exponents and unpaired surrogate escapes in
// JSON text that arrives in pieces. Feed appends a piece to the pending text, repairPending scans
// it and says how much is settled, and take hands that much out. An unsettled tail stays pending
// for the next piece, and the in-string state carries over with it. Finish must come last, since
// it releases whatever tail remains.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The code unit of the four hex digits at `at`, or -1.
long hex4(std::string_view s, size_t at) {
  // The caller must ensure that four characters exist from `at`, since nothing here checks the
  // length.
  long v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int h = hex::DigitValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Ten exponent digits, leading zeros aside, put the value beyond any text this
// relay reads: its magnitude is 0 or infinite whatever the mantissa holds.
constexpr size_t kHugeExponentDigits = 10;

void repairNumber(std::string& text, size_t start, size_t end) {
  const std::string_view token(text.data() + start, end - start);
  size_t i = 0;
  const bool negative = token[0] == '-';
  if (negative) ++i;
  bool mantissaZero = true;
  const size_t intStart = i;
  while (i < token.size() && isDigit(token[i])) mantissaZero &= token[i++] == '0';
  // A token that breaks the number grammar is left as it stands, so the parser still sees the
  // malformed text.
  if (i == intStart) return;
  if (i < token.size() && token[i] == '.') {
    const size_t fracStart = ++i;
    while (i < token.size() && isDigit(token[i])) mantissaZero &= token[i++] == '0';
    if (i == fracStart) return;
  }
  if (i == token.size() || (token[i] != 'e' && token[i] != 'E')) return;
  ++i;
  bool negativeExponent = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-'))
    negativeExponent = token[i++] == '-';
  while (i < token.size() && token[i] == '0') ++i;
  const size_t significant = i;
  while (i < token.size() && isDigit(token[i])) ++i;
  // Leading zeros are already skipped: 1e0000000005 has one significant digit and stays, while
  // 1e10000000000 has eleven and is replaced.
  if (i != token.size() || i - significant < kHugeExponentDigits) return;

  std::string replacement = negative ? "-" : "";
  replacement += (mantissaZero || negativeExponent) ? "0" : "1e999";
  // Spaces keep later byte offsets unchanged. The token has at least twelve characters here, so
  // even "-1e999" fits without being cut.
  replacement.resize(token.size(), ' ');
  text.replace(start, token.size(), replacement);
}

}  // namespace

size_t JsonTextRepair::repairPending(bool last) {
  std::string& p = pending_;
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (!inString_) {
      if (c == '"') {
        inString_ = true;
      } else if (c == '-' || isDigit(c)) {
        size_t end = i;
        while (end < n && isNumberChar(p[end])) ++end;
        // A number touching the end may continue in the next piece: "1e1" could still grow a huge
        // exponent.
        if (end == n && !last) return i;
        repairNumber(p, i, end);
        i = end;
        continue;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString_ = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 6 > n || (p[i + 1] == 'u' && isHighSurrogate(hex4(p, i + 2)) && i + 12 > n)) {
      if (!last) return i;      // the escape, or the pair it may start, goes on in the next piece
      if (i + 6 > n) return n;  // cut short: the parser reports that itself
    }
    if (p[i + 1] != 'u') {
      // Skipping both characters keeps an escaped quote from ending the string, and an escaped
      // backslash from starting another escape.
      i += 2;
      continue;
    }
    const long unit = hex4(p, i + 2);
    if (isHighSurrogate(unit)) {
      const bool paired =
          i + 12 <= n && p[i + 6] == '\\' && p[i + 7] == 'u' && isLowSurrogate(hex4(p, i + 8));
      if (paired) {
        i += 12;
        continue;
      }
      // Only these six characters are passed, so an escape that follows is judged by itself and
      // may begin a valid pair.
      p.replace(i + 2, 4, "fffd");
    } else if (isLowSurrogate(unit)) {
      p.replace(i + 2, 4, "fffd");
    }
    i += 6;
  }
  return n;
}

std::string JsonTextRepair::take(size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string JsonTextRepair::Feed(std::string_view piece) {
  pending_.append(piece);
  return take(repairPending(false));
}

std::string JsonTextRepair::Finish() { return take(repairPending(true)); }

std::string JsonTextRepair::Repaired(std::string_view text) {
  JsonTextRepair repair;
  repair.pending_.assign(text);
  repair.repairPending(true);
  return std::move(repair.pending_);
}

size_t NumberStart(std::string_view text, size_t end) {
  // The clamp allows an `end` beyond the text. For "[12.5," and end 5, the walk back stops at 1.
  size_t start = std::min(end, text.size());
  while (start > 0 && isNumberChar(text[start - 1])) --start;
  return start;
}

std::string_view NumberToken(std::string_view text, size_t start) {
  size_t end = std::min(start, text.size());
  while (end < text.size() && isNumberChar(text[end])) ++end;
  return text.substr(start, end - start);
}
