#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The lines that can be added to a summary, between its status line and its
// link, always in this order whatever order the configuration lists them in.
struct SummaryDetails {
  bool Group = false;
  bool Duration = false;
  bool FailedNodes = false;
  bool ExecutionID = false;

  bool Any() const { return Group || Duration || FailedNodes || ExecutionID; }
};

// How a summary is written, beyond its fixed template.
struct SummaryStyle {
  bool EscapeMarkdown = false;  // values cannot break the Markdown around them
  SummaryDetails Details;
};

// The summary posted to the chat, in the Bot API's Markdown.
struct NotificationSummary {
  std::string_view jobName, project, user, startTime, endTime;
  std::size_t successfulNodes = 0;
  std::string_view trigger, status, execURL;

  // The detail lines' values; each line is left out while its value is missing.
  std::string_view group;
  std::optional<std::int64_t> durationSeconds;
  std::vector<std::string_view> failedNodes;
  std::optional<std::string> executionID;
};

std::string ComposeMessage(const NotificationSummary& s, const SummaryStyle& style = {});

// The message as ComposeMessage writes it, made to fit into `maxUnits` UTF-16
// code units by cutting its longest values, each ending in "…", so that every
// line stays; the link's address is cut only when nothing else is left to cut.
std::string ComposeWithin(NotificationSummary s, const SummaryStyle& style, std::size_t maxUnits);

// Fills the detail values that `wanted` asks for from the notification's
// "execution" object. A value that is missing or of another kind is simply
// not there; nothing here can fail.
void ReadSummaryDetails(const boost::json::object& execution, const SummaryDetails& wanted,
                        NotificationSummary& into);

// `text` with a backslash before each of _ * ` [, the Bot API's escape for its
// Markdown parse mode outside entities.
std::string EscapeMarkdown(std::string_view text);

// Whole seconds as "1h 2m 3s", "2m 3s" or "3s".
std::string FormatRunTime(std::int64_t seconds);
