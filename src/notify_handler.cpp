// notify_handler.cpp -- notifyHandler: read, check, compose, deliver or queue, answer

#include "notify_handler.hpp"

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "handlers/message_body.hpp"
#include "handlers/telegram.hpp"
#include "json/request_json.hpp"
#include "queue/delivery_queue.hpp"
#include "routing/routing.hpp"
#include "rundeck/xml_notification.hpp"

namespace {

// How the log names where a summary goes.
std::string placeOf(const handlers::Destination& d) {
  std::string place = "chat " + d.chatId;
  if (d.threadId != 0) place += " topic " + std::to_string(d.threadId);
  return place;
}

// Telegram never takes more than one message's worth as one message, however
// often it is tried, so the summary is cut to fit before it is stored.
// `unitsBefore` learns how long it was when it had to be cut.
std::string fitForQueue(const Notification& s, const handlers::TelegramConfig& telegram,
                        std::string message, std::size_t& unitsBefore) {
  // A text of no more bytes than that cannot be longer in units, so most are not counted.
  const std::size_t units =
      message.size() > handlers::kMaxMessageUnits ? utf8::Utf16Units(message) : message.size();
  if (units <= handlers::kMaxMessageUnits) return message;
  unitsBefore = units;
  return ComposeWithin(s, telegram.Summary, handlers::kMaxMessageUnits);
}

void logCut(logger::Batch& log, const Notification& s, std::size_t unitsBefore) {
  if (unitsBefore == 0) return;
  log.Print({"\u2702\uFE0F The summary for job: ", s.jobName, " was ", std::to_string(unitsBefore),
             " characters, more than one Telegram message holds; its longest values were cut "
             "to fit ",
             std::to_string(handlers::kMaxMessageUnits)});
}

// One message per execution: the item knows its execution, so that a later
// notification of it edits the message this one becomes.
std::optional<queue::ItemRun> runOf(const Notification& s, const handlers::TelegramConfig& telegram,
                                    std::int64_t threadId) {
  if (!telegram.OneMessage.Enabled || !s.executionID) return std::nullopt;
  queue::ItemRun run;
  run.executionId = std::stoll(*s.executionID);
  run.threadId = threadId;
  if (handlers::RepliesTo(telegram, s.trigger)) run.reply = ComposeStatusLine(s, telegram.Summary);
  return run;
}

std::int64_t unixSecondsNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

// The outcome that a job's streak counts, when the summaries tell streaks.
std::optional<queue::StreakUpdate> streakOf(const Notification& s,
                                            const handlers::TelegramConfig& telegram) {
  if (!telegram.Summary.Details.Streak || s.jobID.empty()) return std::nullopt;
  return queue::StreakUpdate{std::string(s.jobID), std::string(s.trigger), unixSecondsNow()};
}

void answerQueued(http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.Reply(202, "Queued\n");
}

void answerOk(http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.Reply(200, "OK\n");
}

// The answer is held back until every item is durable, so that nothing
// answered 202 can be lost. No targets: the "telegram" chat, as configured.
boost::asio::awaitable<void> queueSummary(http::ResponseWriter& w, logger::Batch& log,
                                          const Notification& s,
                                          const handlers::TelegramConfig& telegram,
                                          queue::DeliveryQueue& deliveryQueue, std::string message,
                                          const std::vector<handlers::Destination>& targets = {}) {
  std::size_t unitsBefore = 0;
  const std::int64_t queuedAt = unixSecondsNow();
  // The streak line needs the job's earlier outcomes, which only the store
  // knows; it composes the text in the same transaction that counts this one.
  std::optional<queue::StreakUpdate> streak = streakOf(s, telegram);
  std::function<std::string(std::int64_t)> compose;
  if (streak) {
    compose = [&s, &telegram, &unitsBefore](std::int64_t failuresBefore) {
      Notification withStreak = s;
      withStreak.streak = StreakLine(withStreak.trigger, failuresBefore);
      return fitForQueue(withStreak, telegram, ComposeMessage(withStreak, telegram.Summary),
                         unitsBefore);
    };
  } else {
    message = fitForQueue(s, telegram, std::move(message), unitsBefore);
    logCut(log, s, unitsBefore);
  }
  std::vector<queue::NewItem> items;
  if (targets.empty()) {
    items.push_back({telegram.ChatID,
                     std::string(s.trigger),
                     std::move(message),
                     queuedAt,
                     {},
                     runOf(s, telegram, telegram.MessageThreadID)});
  }
  for (const handlers::Destination& to : targets) {
    queue::NewItem& item = items.emplace_back(queue::NewItem{
        to.chatId, std::string(s.trigger), message, queuedAt, {}, runOf(s, telegram, to.threadId)});
    // The default chat's items follow the "telegram" settings, as without routes.
    if (!to.route.empty()) item.target = queue::ItemTarget{to.threadId, to.silent, to.route};
  }
  if (s.executionID) {
    for (queue::NewItem& item : items) item.executionKey = std::string(*s.executionID);
  }
  const bool composedInStore = streak.has_value();
  queue::AddAllResult added =
      co_await deliveryQueue.EnqueueAll(std::move(items), std::move(streak), std::move(compose));
  if (composedInStore) logCut(log, s, unitsBefore);
  if (added.error) {
    metrics::CountRequest(metrics::RequestOutcome::Fault);
    log.Print({"Queue error: ", added.error->message});
    w.Error("Failed to queue notification", 500);
    co_return;
  }
  metrics::CountRequest(metrics::RequestOutcome::Queued);
  // A copy of a notification that a relay sharing the store took first: it
  // stands there already, and is answered as taken.
  const bool allCopies = std::all_of(added.added.begin(), added.added.end(),
                                     [](const queue::AddResult& a) { return a.duplicate; });
  if (allCopies) {
    log.Print({"\U0001F4EC Notification already queued for job: ", s.jobName});
    answerQueued(w);
    co_return;
  }
  std::string where = "item " + std::to_string(added.added[0].id);
  if (added.added.size() > 1) {
    where.clear();
    for (std::size_t i = 0; i < added.added.size(); ++i) {
      if (added.added[i].duplicate) continue;
      if (!where.empty()) where += ", ";
      where += "item " + std::to_string(added.added[i].id) + " for " + placeOf(targets[i]);
    }
  }
  log.Print({"\U0001F4EC Notification queued for job: ", s.jobName, " as ", where});
  answerQueued(w);
}

// Routes are in use: each target gets the summary at once, and only when all
// took it is the answer 200; none that took it is sent to again.
boost::asio::awaitable<void> deliverRouted(http::ResponseWriter& w, logger::Batch& log,
                                           const Notification& s, NotifySettings with,
                                           std::string message) {
  const handlers::TelegramConfig& telegram = with.config->Telegram;
  routing::Decision d = routing::RouteNotification(s, with.config->Routes, telegram);
  if (d.targets.empty()) {
    metrics::CountRequest(metrics::RequestOutcome::Dropped);
    if (d.NoChat()) {
      log.Print({"\U0001F515 Not sent, no route for job: ", s.jobName});
    } else {
      log.Print({"\U0001F515 Not sent, dropped by route ", d.droppedBy, ": job ", s.jobName});
    }
    // An outcome that goes nowhere is still one of its job's, for the streak.
    if (std::optional<queue::StreakUpdate> streak = streakOf(s, telegram); streak && with.queue) {
      const queue::AddAllResult counted = co_await with.queue->EnqueueAll(
          {}, std::move(streak), [](std::int64_t) { return std::string(); });
      if (counted.error) log.Print({"Queue error: ", counted.error->message});
    }
    // Rundeck takes either answer as delivered.
    with.queue != nullptr ? answerQueued(w) : answerOk(w);
    co_return;
  }
  std::string routes;
  for (const handlers::Destination& to : d.targets) {
    if (!routes.empty()) routes += ", ";
    routes += (to.route.empty() ? std::string("default") : to.route) + " \u2192 " + placeOf(to);
  }
  log.Print({"\U0001F9ED Routes for job: ", s.jobName, ": ", routes});
  if (with.queue != nullptr) {
    co_await queueSummary(w, log, s, telegram, *with.queue, std::move(message), d.targets);
    co_return;
  }

  if (telegram.Enabled) log.Flush();
  const std::vector<MaybeError> errors =
      co_await handlers::SendTelegramMessages(telegram, std::move(message), d.targets);
  const bool several = d.targets.size() > 1;
  bool allTook = true;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const std::string to = several ? " to " + placeOf(d.targets[i]) : std::string();
    if (errors[i]) {
      allTook = false;
      log.Print(
          {"Telegram error: ", several ? placeOf(d.targets[i]) + ": " : "", errors[i]->message});
    } else {
      log.Print({"\u2705 Notification sent for job: ", s.jobName, to});
    }
  }
  if (!allTook) {
    metrics::CountRequest(metrics::RequestOutcome::DeliveryFailed);
    w.Error("Failed to notify Telegram", 500);
    co_return;
  }
  metrics::CountRequest(metrics::RequestOutcome::Ok);
  answerOk(w);
}

// Everything up to the delivery's answer. A value that must be an object and is
// not throws KindError, which notifyHandler turns into a 500.
boost::asio::awaitable<void> handleNotification(http::ResponseWriter& w, http::Request& r,
                                                NotifySettings with) {
  const handlers::TelegramConfig& telegram = with.config->Telegram;
  logger::Batch log;
  http::Request::Body body = co_await r.ReadBody();
  if (body.error) {
    metrics::CountRequest(metrics::RequestOutcome::ReadFailed);
    log.Print({"Failed to read request body: ", body.error->message});
    w.Error("Failed to read body", 400);
    co_return;
  }

  log.Print("\U0001F4E5 Raw payload received:");
  // The body goes in followed by a line feed of its own, so a body that already
  // ends in one leaves an empty line; appended in place to spare a copy.
  body.text.push_back('\n');
  log.Print(body.text);
  body.text.pop_back();

  // Content-Type is not looked at: Rundeck's XML is told by its first byte.
  const bool asXml = with.config->Rundeck.AcceptXml && rundeck::LooksLikeXml(body.text);
  const request_json::Document doc =
      asXml ? rundeck::ReadXmlNotification(body.text) : request_json::Parse(body.text);
  if (doc.error && asXml) {
    metrics::CountRequest(metrics::RequestOutcome::InvalidXml);
    log.Print({"XML parse error: ", doc.error->message});
    w.Error("Invalid XML", 400);
    co_return;
  }
  if (doc.error) {
    metrics::CountRequest(metrics::RequestOutcome::InvalidJson);
    log.Print({"JSON unmarshal error: ", doc.error->message});
    w.Error("Invalid JSON", 400);
    co_return;
  }

  Notification s;
  switch (ReadNotification(doc.Root(), s)) {
    case NotificationRead::MissingExecution:
      metrics::CountRequest(metrics::RequestOutcome::MissingExecution);
      log.Print("\u26A0\uFE0F Missing 'execution' in payload");
      w.Error("Missing execution info", 400);
      co_return;
    case NotificationRead::MissingJob:
      metrics::CountRequest(metrics::RequestOutcome::MissingJob);
      log.Print("\u26A0\uFE0F Missing 'job' inside execution");
      w.Error("Missing job info", 400);
      co_return;
    case NotificationRead::Ok:
      break;
  }
  std::string message = ComposeMessage(s, telegram.Summary);
  log.Print({"\U0001F514 Parsed Message: ", message});
  if (!with.config->Routes.empty()) {
    co_await deliverRouted(w, log, s, with, std::move(message));
    co_return;
  }
  if (with.queue != nullptr) {
    co_await queueSummary(w, log, s, telegram, *with.queue, std::move(message));
    co_return;
  }

  // A delivery can take seconds: what happened so far goes to the log before it starts.
  if (telegram.Enabled) log.Flush();
  if (MaybeError err =
          co_await handlers::SendTelegramMessage(telegram, message, std::string(s.trigger))) {
    metrics::CountRequest(metrics::RequestOutcome::DeliveryFailed);
    log.Print({"Telegram error: ", err->message});
    w.Error("Failed to notify Telegram", 500);
    co_return;
  }
  metrics::CountRequest(metrics::RequestOutcome::Ok);
  log.Print({"\u2705 Notification sent for job: ", s.jobName});
  answerOk(w);
}

}  // namespace

boost::asio::awaitable<void> notifyHandler(http::ResponseWriter& w, http::Request& r,
                                           NotifySettings with) {
  std::string fault;
  try {
    co_await handleNotification(w, r, with);
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  }
  metrics::CountRequest(metrics::RequestOutcome::Fault);
  logger::Print("Recovered from panic: " + fault);
  w.Error("Internal Server Error", 500);
}
