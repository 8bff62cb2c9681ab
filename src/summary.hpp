// summary.hpp -- the notification read into one record, and the summary composed from it

#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/parse_mode.hpp"
#include "rundeck/log_tail.hpp"

// The lines that can be added to a summary, between its status line and its
// link, always in this order whatever order the configuration lists them in.
struct SummaryDetails {
  bool Group = false;
  bool Duration = false;
  bool FailedNodes = false;
  bool ExecutionID = false;
  bool Streak = false;  // needs the queue's memory of earlier outcomes

  bool Any() const { return Group || Duration || FailedNodes || ExecutionID || Streak; }
};

// How a summary is written, beyond its fixed template.
struct SummaryStyle {
  bool EscapeMarkdown = false;  // values cannot break the Markdown around them
  SummaryDetails Details;
  // Beyond legacy Markdown every value is escaped, whatever EscapeMarkdown says.
  handlers::ParseMode Mode = handlers::ParseMode::Markdown;

  bool Escapes() const { return EscapeMarkdown || Mode != handlers::ParseMode::Markdown; }
};

// A job notification as the relay reads it: every value that any part of the
// relay uses, read once from the document (whose text the views point into).
struct Notification {
  std::string_view jobName, project, user, startTime, endTime;
  std::size_t successfulNodes = 0;
  std::string_view trigger, status, execURL;
  std::string_view executionType;  // how the run began: user, scheduled, …; only routes use it

  // The detail lines' values; each line is left out while its value is missing.
  std::string_view group;
  std::optional<std::int64_t> durationSeconds;
  std::vector<std::string_view> failedNodes;
  std::optional<std::string> executionID;
  std::string_view jobID;  // execution.job.id: whose outcomes make a streak
  std::string streak;      // the streak line, once the queue has told it; empty: none
  // The last lines of the execution's log, once Rundeck has been asked; none: not asked.
  std::optional<rundeck::LogTail> logTail;

  // Only templates show these.
  std::string_view jobDescription, argstring, executionStatus;
  std::vector<std::string_view> successfulNodeNames;
  std::vector<std::pair<std::string_view, std::string_view>> options;  // the job's, by name
};

// How far a document got as a notification.
enum class NotificationRead { Ok, MissingExecution, MissingJob };

// Reads the notification `payload` into `into`: the top-level trigger and
// status first, then the "execution" and its "job". A value that must be an
// object and is not ("date-started", "date-ended") throws request_json::KindError.
NotificationRead ReadNotification(const boost::json::object& payload, Notification& into);

// The summary posted to the chat, in the style's parse mode.
std::string ComposeMessage(const Notification& s, const SummaryStyle& style = {});

// What `compose` writes of `s`, made to fit into `maxUnits` UTF-16 code units
// by cutting the longest values of `s` as ComposeWithin does; when cutting
// them all is not enough, what is left.
std::string FitByCuttingValues(Notification s, const SummaryStyle& style, std::size_t maxUnits,
                               const std::function<std::string(const Notification&)>& compose);

// The message as ComposeMessage writes it, made to fit into `maxUnits` UTF-16
// code units by cutting its longest values, each ending in "…", so that every
// line stays; the link's address is cut only when nothing else is left to cut.
std::string ComposeWithin(Notification s, const SummaryStyle& style, std::size_t maxUnits);

// The detail lines' values, from the notification's "execution" object. A
// value that is missing or of another kind is simply not there; nothing here
// can fail. Part of ReadNotification.
void ReadDetails(const boost::json::object& execution, Notification& into);

// `text` with a backslash before each of _ * ` [, the Bot API's escape for its
// Markdown parse mode outside entities.
std::string EscapeMarkdown(std::string_view text);

// The streak line for an outcome that follows `failuresBefore` failures in a
// row: a failure from the second in a row on, or a success after failures;
// empty for everything else.
std::string StreakLine(std::string_view trigger, std::int64_t failuresBefore);

// The job's failures in a row once an outcome of `trigger` follows
// `failuresBefore` of them: a failure counts on, a success ends the run, and
// any other trigger leaves it as it was (none: nothing to write).
std::optional<std::int64_t> FailuresAfter(std::string_view trigger, std::int64_t failuresBefore);

// The status line alone, as a reply to an edited summary carries it.
std::string ComposeStatusLine(const Notification& s, const SummaryStyle& style = {});

// The reply to an edited summary: its status line, and below it the log's
// last lines when the summary has them, so that the message that makes a
// sound says why the job failed.
std::string ComposeReply(const Notification& s, const SummaryStyle& style = {});

// The reply made to fit into `maxUnits` UTF-16 code units as ComposeWithin
// does: the log's lines dropped from the top first, then its longer value
// cut, each cut ending in "…".
std::string ComposeReplyWithin(Notification s, const SummaryStyle& style, std::size_t maxUnits);

// Whole seconds as "1h 2m 3s", "2m 3s" or "3s".
std::string FormatRunTime(std::int64_t seconds);
