// log_tail_pending.cpp -- the stand-in a queued summary carries until its log's last lines are
// asked for
#include "rundeck/log_tail_pending.hpp"

#include "base/utf8.hpp"
#include "rundeck/log_tail_block.hpp"

namespace rundeck {
namespace {

// Word joiners: invisible, and no parse mode escapes them or a digit, so the
// line reads the same in every mode and cannot be confused with a reason.
constexpr std::string_view kJoiner = "\u2060";
constexpr std::string_view kLead = "\U0001F4DC Log not available: \u2060";

struct Found {
  std::size_t at = 0;
  std::size_t end = 0;
  std::string id;
};

std::optional<Found> find(std::string_view text) {
  for (std::size_t at = text.find(kLead); at != std::string_view::npos;
       at = text.find(kLead, at + 1)) {
    std::size_t end = at + kLead.size();
    const std::size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digits || text.substr(end, kJoiner.size()) != kJoiner) continue;
    return Found{at, end + kJoiner.size(), std::string(text.substr(digits, end - digits))};
  }
  return std::nullopt;
}

}  // namespace

LogTail PendingLogTail(std::string_view executionId) {
  return LogTail::Unavailable(std::string(kJoiner) + std::string(executionId) +
                              std::string(kJoiner));
}

std::optional<std::string> PendingExecution(std::string_view text) {
  std::optional<Found> found = find(text);
  if (!found) return std::nullopt;
  return std::move(found->id);
}

std::string WithLogTail(std::string_view text, LogTail tail, handlers::ParseMode mode,
                        std::size_t maxUnits) {
  const std::optional<Found> found = find(text);
  if (!found) return std::string(text);
  const std::string_view before = text.substr(0, found->at);
  const std::string_view after = text.substr(found->end);
  const auto compose = [&] {
    std::string block = LogTailBlock(tail, mode);
    // The stand-in's own line feed, if any, is still in `after`.
    if (!block.empty() && block.back() == '\n') block.pop_back();
    std::string whole;
    whole.reserve(before.size() + block.size() + after.size());
    whole.append(before).append(block).append(after);
    return whole;
  };
  FitLogTail(tail, maxUnits, [&] { return utf8::Utf16Units(compose()); });
  return compose();
}

}  // namespace rundeck
