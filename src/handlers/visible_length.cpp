// visible_length.cpp -- the text as each parse mode shows it, counted in UTF-16 units
#include "handlers/visible_length.hpp"

#include <array>
#include <charconv>

#include "base/utf8.hpp"

namespace handlers {
namespace {

// The units and bytes of the one character that starts at text[at].
struct Character {
  std::size_t units;
  std::size_t bytes;
};

Character characterAt(std::string_view text, std::size_t at) {
  const std::size_t length = utf8::SequenceLength(text, at);
  return {length == 4 ? std::size_t{2} : std::size_t{1}, length == 0 ? std::size_t{1} : length};
}

// How many units the entity at text[at] ("&...;") shows as, and how many bytes it
// takes; none for an entity Telegram does not decode, which then counts as written.
struct Entity {
  std::size_t units = 0;
  std::size_t bytes = 0;
};

Entity htmlEntityAt(std::string_view text, std::size_t at) {
  static constexpr std::array<std::string_view, 4> kNamed{"&lt;", "&gt;", "&amp;", "&quot;"};
  const std::string_view rest = text.substr(at);
  for (std::string_view named : kNamed) {
    if (rest.starts_with(named)) return {1, named.size()};
  }
  if (!rest.starts_with("&#")) return {};
  const bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
  const std::size_t digits = hex ? 3 : 2;
  const std::size_t end = rest.find(';', digits);
  if (end == std::string_view::npos || end == digits) return {};
  unsigned long code = 0;
  const char* first = rest.data() + digits;
  const char* last = rest.data() + end;
  const auto [stop, error] = std::from_chars(first, last, code, hex ? 16 : 10);
  if (error != std::errc{} || stop != last || code > 0x10FFFF) return {};
  return {code > 0xFFFF ? std::size_t{2} : std::size_t{1}, end + 1};
}

std::size_t htmlUnits(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '<') {
      const std::size_t close = text.find('>', at);
      if (close != std::string_view::npos) {
        at = close + 1;
        continue;
      }
    } else if (text[at] == '&') {
      if (const Entity e = htmlEntityAt(text, at); e.bytes != 0) {
        units += e.units;
        at += e.bytes;
        continue;
      }
    }
    const Character c = characterAt(text, at);
    units += c.units;
    at += c.bytes;
  }
  return units;
}

// Where the two Markdown modes differ: which marks vanish outside code, which
// characters a backslash may stand before (none named: any ASCII one), whether
// code knows escapes, and whether a '>' that opens a line is a quote's mark.
struct MarkdownRules {
  std::string_view marks;
  std::string_view escapes;
  bool codeEscapes;
  bool quotes;
};

bool escapable(char c, bool inCode, const MarkdownRules& rules) {
  if (inCode) return rules.codeEscapes && (c == '`' || c == '\\');
  if (rules.escapes.empty()) return c > 0 && c < 127;
  return rules.escapes.find(c) != std::string_view::npos;
}

// The index just past the link address that opens at text[at] ("(...)"), or npos.
std::size_t pastAddress(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == ')') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Whether the '>' at text[at] opens a line, alone or after the "**" of a quote that expands.
bool opensLine(std::string_view text, std::size_t at) {
  if (at >= 2 && text.substr(at - 2, 2) == "**") at -= 2;
  return at == 0 || text[at - 1] == '\n';
}

std::size_t markdownUnits(std::string_view text, const MarkdownRules& rules) {
  std::size_t units = 0;
  bool inCode = false;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '\\' && at + 1 < text.size() && escapable(text[at + 1], inCode, rules)) {
      units += 1;
      at += 2;
      continue;
    }
    if (c == '`') {
      inCode = !inCode;
      ++at;
      continue;
    }
    if (!inCode) {
      if (rules.marks.find(c) != std::string_view::npos) {
        ++at;
        continue;
      }
      if (c == ']' && at + 1 < text.size() && text[at + 1] == '(') {
        if (const std::size_t past = pastAddress(text, at + 1); past != std::string_view::npos) {
          at = past;
          continue;
        }
      }
      if (rules.quotes && c == '>' && opensLine(text, at)) {
        ++at;
        continue;
      }
    }
    const Character one = characterAt(text, at);
    units += one.units;
    at += one.bytes;
  }
  return units;
}

}  // namespace

std::size_t VisibleUnits(std::string_view text, ParseMode mode) {
  switch (mode) {
    case ParseMode::HTML:
      return htmlUnits(text);
    case ParseMode::MarkdownV2:
      return markdownUnits(text, {"*_~|[!", "", true, true});
    case ParseMode::Markdown:
      break;
  }
  return markdownUnits(text, {"*_[", "_*`[", false, false});
}

std::size_t MessageUnits(std::string_view text, ParseMode mode) {
  return mode == ParseMode::Markdown ? utf8::Utf16Units(text) : VisibleUnits(text, mode);
}

bool FitsWithin(std::string_view text, ParseMode mode, std::size_t maxUnits) {
  return text.size() <= maxUnits || MessageUnits(text, mode) <= maxUnits;
}

}  // namespace handlers
