// summary.cpp -- the notification read into one record, and the summary composed from it

#include "summary.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <deque>

#include "base/utf8.hpp"
#include "handlers/visible_length.hpp"
#include "json/request_json.hpp"
#include "rundeck/log_tail_block.hpp"

namespace {

// After this many names the rest of the failed nodes are only counted.
constexpr std::size_t kNodesNamed = 20;

constexpr double kLargestExactInteger = 9007199254740992.0;  // 2^53

using handlers::ParseMode;
using handlers::ValuePlace;

// Appends `value` as it goes into the text: unchanged, or escaped for the mode.
void appendValue(std::string& m, std::string_view value, const SummaryStyle& style) {
  if (!style.Escapes()) {
    m.append(value);
    return;
  }
  handlers::AppendEscaped(m, value, style.Mode, ValuePlace::Text);
}

// Fixed punctuation, which only MarkdownV2 reads as markup.
void appendFixed(std::string& m, std::string_view text, const SummaryStyle& style) {
  if (style.Mode == ParseMode::MarkdownV2) {
    handlers::AppendEscaped(m, text, style.Mode, ValuePlace::Text);
  } else {
    m.append(text);
  }
}

// A line's label, in bold, after its emoji.
void appendLabel(std::string& m, std::string_view emoji, std::string_view label,
                 const SummaryStyle& style) {
  m.append(emoji).push_back(' ');
  handlers::AppendBold(m, label, style.Mode);
  m.push_back(' ');
}

// Whether a message is held against the limit as Telegram shows it, markup unseen.
bool countsShown(const SummaryStyle& style) { return style.Mode != ParseMode::Markdown; }

// What one character of a value costs once written: escaping adds to some, unless
// only what Telegram shows is counted, where an escape shows as the one character.
std::size_t extraUnits(char c, const SummaryStyle& style, ValuePlace place) {
  if (!style.Escapes() || countsShown(style)) return 0;
  return handlers::EscapeCost(c, style.Mode, place);
}

std::size_t unitsAsWritten(std::string_view value, const SummaryStyle& style, ValuePlace place) {
  std::size_t units = utf8::Utf16Units(value);
  for (char c : value) units += extraUnits(c, style, place);
  return units;
}

// The longest start of `value` that takes at most `units` once written.
std::string_view prefixAsWritten(std::string_view value, std::size_t units,
                                 const SummaryStyle& style, ValuePlace place) {
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t length = utf8::SequenceLength(value, at);
    const std::size_t cost = (length == 4 ? 2 : 1) + extraUnits(value[at], style, place);
    if (cost > units) break;
    units -= cost;
    at += length == 0 ? 1 : length;
  }
  return value.substr(0, at);
}

std::optional<double> unixtimeOf(const boost::json::object& execution, std::string_view key) {
  const boost::json::value* date = execution.if_contains(key);
  const boost::json::object* o = date ? date->if_object() : nullptr;
  const boost::json::value* t = o ? o->if_contains("unixtime") : nullptr;
  if (t == nullptr || !t->is_number()) return std::nullopt;
  return t->to_number<double>();
}

// The strings of the array `key`; anything else in it is no node's name.
void namesOf(const boost::json::object& execution, std::string_view key,
             std::vector<std::string_view>& into) {
  if (const boost::json::value* nodes = execution.if_contains(key)) {
    if (const boost::json::array* list = nodes->if_array()) {
      for (const boost::json::value& n : *list) {
        if (const boost::json::string* name = n.if_string()) into.emplace_back(*name);
      }
    }
  }
}

}  // namespace

std::string EscapeMarkdown(std::string_view text) {
  return handlers::Escaped(text, ParseMode::Markdown);
}

std::string FormatRunTime(std::int64_t seconds) {
  const std::int64_t h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  std::string text;
  if (h > 0) text += std::to_string(h) + "h ";
  if (h > 0 || m > 0) text += std::to_string(m) + "m ";
  return text + std::to_string(s) + "s";
}

NotificationRead ReadNotification(const boost::json::object& payload, Notification& into) {
  using request_json::StringMember;
  into.trigger = StringMember(payload, "trigger");
  into.status = StringMember(payload, "status");
  const boost::json::object* execution = request_json::ObjectMember(payload, "execution");
  if (execution == nullptr) return NotificationRead::MissingExecution;
  const boost::json::object* job = request_json::ObjectMember(*execution, "job");
  if (job == nullptr) return NotificationRead::MissingJob;
  into.jobName = StringMember(*job, "name");
  into.project = StringMember(*execution, "project");
  into.user = StringMember(*execution, "user");
  into.executionType = StringMember(*execution, "executionType");
  into.startTime =
      StringMember(request_json::AsObject(execution->if_contains("date-started")), "date");
  if (const boost::json::value* ended = execution->if_contains("date-ended")) {
    into.endTime = StringMember(request_json::AsObject(ended), "date");
  }
  into.execURL = StringMember(*execution, "href");
  into.successfulNodes = request_json::ArrayLength(*execution, "successfulNodes");
  ReadDetails(*execution, into);
  return NotificationRead::Ok;
}

void ReadDetails(const boost::json::object& execution, Notification& into) {
  if (const boost::json::object* job = request_json::ObjectMember(execution, "job")) {
    into.group = request_json::StringMember(*job, "group");
    into.jobID = request_json::StringMember(*job, "id");
    into.jobDescription = request_json::StringMember(*job, "description");
    if (const boost::json::object* options = request_json::ObjectMember(*job, "options")) {
      for (const auto& [name, value] : *options) {
        if (const boost::json::string* v = value.if_string()) into.options.emplace_back(name, *v);
      }
    }
  }
  into.argstring = request_json::StringMember(execution, "argstring");
  into.executionStatus = request_json::StringMember(execution, "status");
  const auto started = unixtimeOf(execution, "date-started");
  const auto ended = unixtimeOf(execution, "date-ended");
  if (started && ended) {
    const double seconds = std::floor((*ended - *started) / 1000);
    // Beyond any real run's length the figure means nothing, and would not fit.
    if (seconds >= 0 && seconds < 1e15) into.durationSeconds = static_cast<std::int64_t>(seconds);
  }
  namesOf(execution, "failedNodes", into.failedNodes);
  namesOf(execution, "successfulNodes", into.successfulNodeNames);
  // The request reader keeps every number as a double, as the document's own
  // rules have it; an integer is one with no fraction, within the exact range.
  if (const boost::json::value* id = execution.if_contains("id"); id && id->is_number()) {
    const double d = id->to_number<double>();
    if (d == std::floor(d) && std::fabs(d) <= kLargestExactInteger) {
      into.executionID = std::to_string(static_cast<std::int64_t>(d));
    }
  }
}

std::string ComposeStatusLine(const Notification& s, const SummaryStyle& style) {
  std::string m;
  appendLabel(m, "\U0001F4E6", "Status:", style);
  appendValue(m, s.trigger, style);
  appendFixed(m, " (", style);
  appendValue(m, s.status, style);
  appendFixed(m, ")", style);
  return m;
}

std::string ComposeReply(const Notification& s, const SummaryStyle& style) {
  std::string m = ComposeStatusLine(s, style);
  if (s.logTail) {
    m.push_back('\n');
    rundeck::AppendLogTailBlock(m, *s.logTail, style.Mode);
    m.pop_back();  // the reply ends with its last line, as the status line alone does
  }
  return m;
}

std::string StreakLine(std::string_view trigger, std::int64_t failuresBefore) {
  if (trigger == "failure" && failuresBefore >= 1) {
    return "\u274C Failed " + std::to_string(failuresBefore + 1) + " times in a row";
  }
  if (trigger == "success" && failuresBefore >= 1) {
    return "\u2705 Recovered after " + std::to_string(failuresBefore) +
           (failuresBefore == 1 ? " failure" : " failures");
  }
  return {};
}

std::optional<std::int64_t> FailuresAfter(std::string_view trigger, std::int64_t failuresBefore) {
  if (trigger == "failure") return failuresBefore + 1;
  if (trigger == "success") return 0;
  return std::nullopt;
}

std::string ComposeMessage(const Notification& s, const SummaryStyle& style) {
  std::string m;
  m.reserve(256 + s.jobName.size() + s.project.size() + s.user.size() + s.execURL.size());
  m.append("\U0001F4E2 ");
  handlers::AppendBold(m, "Rundeck Job Notification", style.Mode);
  m.push_back('\n');
  const auto line = [&m, &style](std::string_view emoji, std::string_view label,
                                 std::string_view value) {
    appendLabel(m, emoji, label, style);
    appendValue(m, value, style);
    m.push_back('\n');
  };
  line("\U0001F477", "Job:", s.jobName);
  line("\U0001F4C1", "Project:", s.project);
  line("\U0001F64B", "User:", s.user);
  line("\u23F1", "Start:", s.startTime);
  line("\U0001F3C1", "End:", s.endTime);
  line("\u2705", "Success Nodes:", std::to_string(s.successfulNodes));
  m.append(ComposeStatusLine(s, style)).push_back('\n');

  const SummaryDetails& d = style.Details;
  if (d.Group && !s.group.empty()) line("\U0001F4C2", "Group:", s.group);
  if (d.Duration && s.durationSeconds) {
    line("\u231B", "Duration:", FormatRunTime(*s.durationSeconds));
  }
  if (d.FailedNodes && !s.failedNodes.empty()) {
    appendLabel(m, "\u274C", "Failed Nodes:", style);
    for (std::size_t i = 0; i < s.failedNodes.size() && i < kNodesNamed; ++i) {
      if (i > 0) m.append(", ");
      appendValue(m, s.failedNodes[i], style);
    }
    if (s.failedNodes.size() > kNodesNamed) {
      m.append(" and ").append(std::to_string(s.failedNodes.size() - kNodesNamed)).append(" more");
    }
    m.push_back('\n');
  }
  if (d.ExecutionID && s.executionID) line("\U0001F194", "Execution:", *s.executionID);
  if (d.Streak && !s.streak.empty()) m.append(s.streak).push_back('\n');
  if (s.logTail) rundeck::AppendLogTailBlock(m, *s.logTail, style.Mode);

  m.append("\U0001F517 ");
  handlers::AppendLink(m, "View in Rundeck", s.execURL, style.Mode, style.Escapes());
  return m;
}

namespace {

// `compose(s)` made to fit into `maxUnits` by cutting the longest of the values
// `valuesOf(s)` points at, each ending in "…", and the link's address (when
// `address` points at it) only when nothing else is left to cut.
template <class Compose, class Values>
std::string cutToFit(Notification& s, const SummaryStyle& style, std::size_t maxUnits,
                     Compose compose, Values valuesOf, std::string_view* address) {
  constexpr std::string_view kEllipsis = "\u2026";
  std::deque<std::string> shortened;  // what the cut values now point at
  for (;;) {
    std::string m = compose(s, style);
    const std::size_t units = handlers::MessageUnits(m, style.Mode);
    if (units <= maxUnits) return m;
    std::string_view* longest = nullptr;
    ValuePlace place = ValuePlace::Text;
    std::size_t longestUnits = 1;  // a value of one unit gains nothing from an ellipsis
    for (std::string_view* v : valuesOf(s)) {
      const std::size_t n = unitsAsWritten(*v, style, ValuePlace::Text);
      if (n > longestUnits) longest = v, longestUnits = n;
    }
    // An address Telegram does not show gains nothing from being cut.
    if (longest == nullptr && address != nullptr && !countsShown(style) &&
        unitsAsWritten(*address, style, ValuePlace::Address) > 1) {
      longest = address;
      place = ValuePlace::Address;
      longestUnits = unitsAsWritten(*address, style, place);
    }
    if (longest == nullptr) return m;  // only the template is left, and it always fits
    const std::size_t excess = units - maxUnits + utf8::Utf16Units(kEllipsis);
    const std::size_t keep = longestUnits > excess ? longestUnits - excess : 0;
    shortened.push_back(std::string(prefixAsWritten(*longest, keep, style, place)) +
                        std::string(kEllipsis));
    *longest = shortened.back();
  }
}

}  // namespace

namespace {

// The log's lines go first, from the top, before any value is cut.
template <class Compose>
void fitLogTail(Notification& s, handlers::ParseMode mode, std::size_t maxUnits, Compose compose) {
  if (!s.logTail) return;
  rundeck::FitLogTail(*s.logTail, maxUnits,
                      [&] { return handlers::MessageUnits(compose(), mode); });
}

std::vector<std::string_view*> summaryValues(Notification& n) {
  std::vector<std::string_view*> v{&n.jobName, &n.project, &n.user,   &n.startTime,
                                   &n.endTime, &n.trigger, &n.status, &n.group};
  for (std::size_t i = 0; i < n.failedNodes.size() && i < kNodesNamed; ++i) {
    v.push_back(&n.failedNodes[i]);
  }
  return v;
}

}  // namespace

std::string FitByCuttingValues(Notification s, const SummaryStyle& style, std::size_t maxUnits,
                               const std::function<std::string(const Notification&)>& compose) {
  const auto values = [](Notification& n) {
    std::vector<std::string_view*> v = summaryValues(n);
    for (std::string_view* more : {&n.jobDescription, &n.argstring, &n.executionStatus}) {
      v.push_back(more);
    }
    for (std::size_t i = kNodesNamed; i < n.failedNodes.size(); ++i) v.push_back(&n.failedNodes[i]);
    for (std::string_view& node : n.successfulNodeNames) v.push_back(&node);
    for (auto& [name, value] : n.options) v.push_back(&value);
    return v;
  };
  const auto composeIn = [&compose](const Notification& n, const SummaryStyle&) {
    return compose(n);
  };
  fitLogTail(s, style.Mode, maxUnits, [&] { return compose(s); });
  return cutToFit(s, style, maxUnits, composeIn, values, &s.execURL);
}

std::string ComposeWithin(Notification s, const SummaryStyle& style, std::size_t maxUnits) {
  const auto values = [](Notification& n) { return summaryValues(n); };
  const auto compose = [](const Notification& n, const SummaryStyle& st) {
    return ComposeMessage(n, st);
  };
  fitLogTail(s, style.Mode, maxUnits, [&] { return ComposeMessage(s, style); });
  return cutToFit(s, style, maxUnits, compose, values, &s.execURL);
}

std::string ComposeReplyWithin(Notification s, const SummaryStyle& style, std::size_t maxUnits) {
  const auto values = [](Notification& n) {
    return std::vector<std::string_view*>{&n.trigger, &n.status};
  };
  const auto compose = [](const Notification& n, const SummaryStyle& st) {
    return ComposeReply(n, st);
  };
  fitLogTail(s, style.Mode, maxUnits, [&] { return ComposeReply(s, style); });
  return cutToFit(s, style, maxUnits, compose, values, nullptr);
}
