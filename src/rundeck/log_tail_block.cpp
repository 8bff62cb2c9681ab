// log_tail_block.cpp -- the log's last lines as a summary shows them, in each parse mode
#include "rundeck/log_tail_block.hpp"

#include <algorithm>

namespace rundeck {
namespace {

using handlers::ParseMode;

bool severalNodes(const LogTail& tail) {
  for (std::size_t i = tail.dropped + 1; i < tail.lines.size(); ++i) {
    if (tail.lines[i].node != tail.lines[tail.dropped].node) return true;
  }
  return false;
}

// Legacy Markdown has no escape inside a code block: a run of three backticks
// would end it, so every longer run is written as two.
std::string withoutFences(std::string text) {
  for (std::size_t at = text.find("```"); at != std::string::npos; at = text.find("```", at)) {
    text.erase(at, 1);
  }
  return text;
}

// MarkdownV2 reads only ` and \ as markup inside a code block.
std::string codeEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '`' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string header(const LogTail& tail) {
  const std::size_t shown = tail.lines.size() - tail.dropped;
  std::string h = "\U0001F4DC Last " + std::to_string(shown);
  if (tail.dropped > 0) h += " of " + std::to_string(tail.lines.size());
  h += tail.lines.size() == 1 ? " line:" : " lines:";
  return h;
}

}  // namespace

std::string ShownText(const LogTail& tail) {
  const bool named = severalNodes(tail);
  std::string text;
  for (std::size_t i = tail.dropped; i < tail.lines.size(); ++i) {
    if (i > tail.dropped) text.push_back('\n');
    if (named) text.append(tail.lines[i].node).append(": ");
    text.append(tail.lines[i].text);
  }
  return text;
}

void AppendLogTailBlock(std::string& m, const LogTail& tail, ParseMode mode) {
  if (tail.lines.size() <= tail.dropped) {
    const std::string why = "\U0001F4DC Log not available: " +
                            (tail.unavailable.empty() ? std::string("no lines") : tail.unavailable);
    handlers::AppendEscaped(m, why, mode, handlers::ValuePlace::Text);
    m.push_back('\n');
    return;
  }
  m.append(header(tail)).push_back('\n');
  const std::string text = ShownText(tail);
  switch (mode) {
    case ParseMode::Markdown:
      m.append("```\n").append(withoutFences(text)).append("\n```\n");
      break;
    case ParseMode::HTML:
      m.append("<pre>");
      handlers::AppendEscaped(m, text, mode, handlers::ValuePlace::Text);
      m.append("</pre>\n");
      break;
    case ParseMode::MarkdownV2:
      m.append("```\n").append(codeEscaped(text)).append("\n```\n");
      break;
  }
}

std::string LogTailBlock(const LogTail& tail, ParseMode mode) {
  std::string m;
  AppendLogTailBlock(m, tail, mode);
  return m;
}

void FitLogTail(LogTail& tail, std::size_t maxUnits,
                const std::function<std::size_t()>& unitsWith) {
  if (tail.lines.empty()) return;
  while (tail.dropped + 1 < tail.lines.size() && unitsWith() > maxUnits) ++tail.dropped;
  constexpr std::string_view kEllipsis = "\u2026";
  std::string& last = tail.lines.back().text;
  for (std::size_t units = unitsWith(); units > maxUnits; units = unitsWith()) {
    if (last.empty() || last == kEllipsis) return;  // the rest of the message is cut elsewhere
    if (last.ends_with(kEllipsis)) last.resize(last.size() - kEllipsis.size());
    // One character per unit over, and one for the ellipsis; a character never
    // costs less than a unit, so this never cuts more than it must by much.
    std::size_t cut = std::min(last.size(), units - maxUnits + 1);
    std::size_t at = last.size();
    while (cut > 0 && at > 0) {
      --at;
      while (at > 0 && (static_cast<unsigned char>(last[at]) & 0xC0) == 0x80) --at;
      --cut;
    }
    last.resize(at);
    last.append(kEllipsis);
  }
}

}  // namespace rundeck
