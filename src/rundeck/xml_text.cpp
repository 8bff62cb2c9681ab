// xml_text.cpp -- references, control characters and bad UTF-8 in XML values

#include "rundeck/xml_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace rundeck {
namespace {

constexpr std::string_view kReplacement = "\uFFFD";

struct Reference {
  std::size_t length;  // '&' to ';' inclusive
  char32_t code;
};

constexpr std::array<std::pair<std::string_view, char32_t>, 5> kPredefined = {
    {{"&lt;", U'<'}, {"&gt;", U'>'}, {"&amp;", U'&'}, {"&apos;", U'\''}, {"&quot;", U'"'}}};

int digitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reference that `at` (which starts with '&') opens, when it is one the relay takes.
std::optional<Reference> readReference(std::string_view at) {
  for (const auto& [name, code] : kPredefined) {
    if (at.starts_with(name)) return Reference{name.size(), code};
  }
  if (!at.starts_with("&#")) return std::nullopt;
  const bool hex = at.size() > 2 && at[2] == 'x';
  std::size_t i = hex ? 3 : 2;
  const std::size_t first = i;
  std::uint32_t code = 0;
  for (; i < at.size(); ++i) {
    const int d = digitValue(at[i], hex);
    if (d < 0) break;
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    if (code > 0x10FFFF) return std::nullopt;  // stops before the figure can overflow
  }
  if (i == first || i == at.size() || at[i] != ';') return std::nullopt;
  if (code == 0 || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Reference{i + 1, code};
}

bool isStrayControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

void appendCode(std::string& out, char32_t c) {
  if (c < 0x20 && isStrayControl(static_cast<unsigned char>(c))) {
    out.append(kReplacement);
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool needsWork(std::string_view raw, bool decode) {
  for (char c : raw) {
    if ((decode && c == '&') || isStrayControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> RefusedReference(std::string_view raw) {
  for (std::size_t at = raw.find('&'); at != std::string_view::npos; at = raw.find('&', at + 1)) {
    if (!readReference(raw.substr(at))) return at;
  }
  return std::nullopt;
}

bool IsPlainText(std::string_view raw, bool decode) {
  // Eight bytes at a time: a word with no byte below 0x20, at or above 0x80, or
  // equal to '&' is plain; only a word with one is looked at byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= raw.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, raw.data() + i, 8);
    const std::uint64_t amp = w ^ (kOnes * '&');
    const std::uint64_t suspects =
        (w | ((w - kOnes * 0x20) & ~w) | (decode ? (amp - kOnes) & ~amp : 0)) & kHighs;
    if (suspects == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      const auto u = static_cast<unsigned char>(raw[j]);
      if (u >= 0x80 || isStrayControl(u) || (decode && u == '&')) return false;
    }
  }
  for (; i < raw.size(); ++i) {
    const auto u = static_cast<unsigned char>(raw[i]);
    if (u >= 0x80 || isStrayControl(u) || (decode && u == '&')) return false;
  }
  return true;
}

bool IsPlainBody(std::string_view raw) {
  // The least and greatest byte, tab, line feed and carriage return counted as
  // spaces: no branch and no early exit in the loop, so that it is vectorised.
  unsigned char least = 0xFF, greatest = 0;
  for (const char c : raw) {
    auto u = static_cast<unsigned char>(c);
    u = ((u == '\t') | (u == '\n') | (u == '\r')) ? ' ' : u;
    least = std::min(least, u);
    greatest = std::max(greatest, u);
  }
  return least >= 0x20 && greatest < 0x80;
}

std::string TextValue(std::string_view raw, bool decode) {
  // Most values are plain text: they are copied once, and checked once.
  if (!needsWork(raw, decode)) {
    return utf8::IsValid(raw) ? std::string(raw) : utf8::ReplaceInvalid(raw);
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (decode && c == '&') {
      const std::optional<Reference> ref = readReference(raw.substr(i));
      if (ref) {
        appendCode(out, ref->code);
        i += ref->length;
        continue;
      }
    }
    if (isStrayControl(static_cast<unsigned char>(c))) {
      out.append(kReplacement);
    } else {
      out.push_back(c);
    }
    ++i;
  }
  return utf8::IsValid(out) ? out : utf8::ReplaceInvalid(out);
}

std::size_t NthAmpersand(std::string_view original, std::size_t from, std::size_t nth) {
  std::size_t at = original.find('&', from);
  for (; nth > 0 && at != std::string_view::npos; --nth) at = original.find('&', at + 1);
  return at == std::string_view::npos ? from : at;
}

}  // namespace rundeck
