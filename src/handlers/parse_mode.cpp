// parse_mode.cpp -- the Bot API's parse modes: their markup and their escapes, byte by byte
#include "handlers/parse_mode.hpp"

namespace handlers {
namespace {

// Writes values, labels and links for the three parse modes, one byte at a time, without keeping
// state. Two helpers hold most of the escape rules: one gives HTML entities, the other says
// whether a backslash goes before a byte. AppendEscaped and EscapeCost both ask them, so a change
// to a set reaches the written text and its counted cost together. The special bytes are all
// ASCII, so a multi-byte UTF-8 character passes through whole.
constexpr std::string_view kMarkdownSpecials = "_*`[";
constexpr std::string_view kMarkdownV2Specials = "_*[]()~`>#+-=|{}.!\\";
constexpr std::string_view kMarkdownV2AddressSpecials = ")\\";

bool isOneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// An empty result means that the byte needs no entity and is written as it is.
std::string_view htmlEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return {};
  }
}

bool backslashed(char c, ParseMode mode, ValuePlace place) {
  if (mode == ParseMode::MarkdownV2) {
    return isOneOf(c,
                   place == ValuePlace::Address ? kMarkdownV2AddressSpecials : kMarkdownV2Specials);
  }
  // An address in legacy Markdown gets no backslash: its closing parenthesis becomes %29, a case
  // both callers settle themselves.
  return mode == ParseMode::Markdown && place == ValuePlace::Text && isOneOf(c, kMarkdownSpecials);
}

}  // namespace

std::optional<ParseMode> ParseModeNamed(std::string_view name) {
  // Comparing with NameOf keeps reading and writing of the names in step; a new mode must join
  // this list to be recognised.
  for (ParseMode m : {ParseMode::Markdown, ParseMode::HTML, ParseMode::MarkdownV2}) {
    if (name == NameOf(m)) return m;
  }
  return std::nullopt;
}

std::string_view NameOf(ParseMode mode) {
  switch (mode) {
    case ParseMode::HTML:
      return "HTML";
    case ParseMode::MarkdownV2:
      return "MarkdownV2";
    case ParseMode::Markdown:
      break;
  }
  return "Markdown";
}

void AppendEscaped(std::string& out, std::string_view value, ParseMode mode, ValuePlace place) {
  for (char c : value) {
    if (mode == ParseMode::HTML) {
      if (std::string_view entity = htmlEntity(c); !entity.empty()) {
        out.append(entity);
        continue;
      }
    } else if (mode == ParseMode::Markdown && place == ValuePlace::Address && c == ')') {
      out.append("%29");
      continue;
    } else if (backslashed(c, mode, place)) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
}

std::string Escaped(std::string_view value, ParseMode mode, ValuePlace place) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(out, value, mode, place);
  return out;
}

std::size_t EscapeCost(char c, ParseMode mode, ValuePlace place) {
  if (mode == ParseMode::HTML) {
    // The entity replaces the byte, so the byte's own length comes off: & becomes the five bytes
    // of &amp; and costs 4.
    const std::size_t n = htmlEntity(c).size();
    return n == 0 ? 0 : n - 1;
  }
  // Must match the %29 that AppendEscaped writes: three bytes in place of one, so 2 more.
  if (mode == ParseMode::Markdown && place == ValuePlace::Address) return c == ')' ? 2 : 0;
  return backslashed(c, mode, place) ? 1 : 0;
}

void AppendBold(std::string& out, std::string_view label, ParseMode mode) {
  if (mode == ParseMode::HTML) {
    out.append("<b>").append(label).append("</b>");
  } else {
    // A single asterisk is bold in both Markdown modes. The label is not escaped in any mode, so
    // it must hold no markup characters.
    out.append("*").append(label).append("*");
  }
}

void AppendLink(std::string& out, std::string_view text, std::string_view address, ParseMode mode,
                bool escapeAddress) {
  // Here the address is escaped whatever `escapeAddress` says, since a bare quote would end the
  // href attribute early.
  if (mode == ParseMode::HTML) {
    out.append("<a href=\"");
    AppendEscaped(out, address, mode, ValuePlace::Address);
    out.append("\">").append(text).append("</a>");
    return;
  }
  out.append("[").append(text).append("](");
  if (escapeAddress) {
    AppendEscaped(out, address, mode, ValuePlace::Address);
  } else {
    out.append(address);
  }
  out.append(")");
}

}  // namespace handlers
