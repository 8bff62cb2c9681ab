// notify_handler.cpp -- notifyHandler: read, check, compose, deliver or queue, answer

#include "notify_handler.hpp"

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "config.hpp"
#include "handlers/inline_keyboard.hpp"
#include "handlers/message_template.hpp"
#include "handlers/telegram.hpp"
#include "json/request_json.hpp"
#include "outbound/outbound_client.hpp"
#include "queue/delivery_queue.hpp"
#include "routing/routing.hpp"
#include "rundeck/log_tail_fetch.hpp"
#include "rundeck/xml_notification.hpp"

namespace {

void answerQueued(http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.Reply(202, "Queued\n");
}

void answerOk(http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.Reply(200, "OK\n");
}

// Where the summary goes: the routes' targets when routes are set, else the
// "telegram" chat. None: a route dropped it, or no route took it and there is
// no default chat; that is logged here.
std::vector<handlers::Destination> targetsOf(logger::Batch& log, const Notification& s,
                                             const Config& config) {
  const handlers::TelegramConfig& telegram = config.Telegram;
  if (config.Routes.empty()) return {handlers::DefaultDestination(telegram, s.trigger)};
  routing::Decision d = routing::RouteNotification(s, config.Routes, telegram);
  if (d.targets.empty()) {
    if (d.NoChat()) {
      log.Print({"\U0001F515 Not sent, no route for job: ", s.jobName});
    } else {
      log.Print({"\U0001F515 Not sent, dropped by route ", d.droppedBy, ": job ", s.jobName});
    }
    return {};
  }
  std::string routes;
  for (const handlers::Destination& to : d.targets) {
    if (!routes.empty()) routes += ", ";
    routes +=
        (to.route.empty() ? std::string("default") : to.route) + " \u2192 " + handlers::PlaceOf(to);
  }
  log.Print({"\U0001F9ED Routes for job: ", s.jobName, ": ", routes});
  return std::move(d.targets);
}

// Each target gets the summary at once, and only when all took it is the
// answer 200; none that took it is sent to again.
boost::asio::awaitable<void> deliverNow(http::ResponseWriter& w, logger::Batch& log,
                                        const Notification& s,
                                        const handlers::TelegramConfig& telegram,
                                        std::string message,
                                        std::vector<handlers::Destination> targets) {
  // A delivery can take seconds: what happened so far goes to the log before it starts.
  if (telegram.Enabled) log.Flush();
  std::vector<std::string> messages = handlers::TextsFor(s, telegram, targets, std::move(message));
  std::vector<std::string> markups = handlers::MarkupsFor(s, telegram, targets, log);
  const std::vector<MaybeError> errors = co_await handlers::SendTelegramMessages(
      telegram, std::move(messages), targets, std::move(markups));
  const bool several = targets.size() > 1;
  bool allTook = true;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const std::string to = several ? " to " + handlers::PlaceOf(targets[i]) : std::string();
    if (errors[i]) {
      allTook = false;
      log.Print({"Telegram error: ", several ? handlers::PlaceOf(targets[i]) + ": " : "",
                 errors[i]->message});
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

// The composed summary, delivered or queued, and the answer that says how it fared.
boost::asio::awaitable<void> deliver(http::ResponseWriter& w, logger::Batch& log,
                                     const Notification& s, NotifySettings with,
                                     std::string message) {
  const handlers::TelegramConfig& telegram = with.config->Telegram;
  std::vector<handlers::Destination> targets = targetsOf(log, s, *with.config);
  if (targets.empty()) {
    metrics::CountRequest(metrics::RequestOutcome::Dropped);
    // An outcome that goes nowhere is still one of its job's, for the streak.
    if (with.queue != nullptr) co_await with.queue->TakeIn(s, {}, telegram, {}, log);
    // Rundeck takes either answer as delivered.
    with.queue != nullptr ? answerQueued(w) : answerOk(w);
    co_return;
  }
  if (with.queue == nullptr) {
    co_await deliverNow(w, log, s, telegram, std::move(message), std::move(targets));
    co_return;
  }
  const queue::IntakeAnswer taken =
      co_await with.queue->TakeIn(s, targets, telegram, std::move(message), log);
  if (taken == queue::IntakeAnswer::Failed) {
    metrics::CountRequest(metrics::RequestOutcome::Fault);
    w.Error("Failed to queue notification", 500);
    co_return;
  }
  metrics::CountRequest(metrics::RequestOutcome::Queued);
  answerQueued(w);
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
  // In default mode the summary waits for its log's last lines; the queue asks later.
  if (rundeck::WantsLogTail(with.config->Rundeck, s.trigger)) {
    if (with.queue != nullptr) {
      s.logTail = rundeck::QueuedLogTail(s.executionID.value_or(""), log);
    } else {
      log.Flush();  // Rundeck may take seconds: what happened so far goes to the log first
      s.logTail =
          co_await rundeck::FetchLogTail(outbound::OutboundClient::Process(), with.config->Rundeck,
                                         s.executionID.value_or(""), log);
    }
  }
  std::string message = handlers::ComposeText(s, telegram);
  log.Print({"\U0001F514 Parsed Message: ", message});
  co_await deliver(w, log, s, with, std::move(message));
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
