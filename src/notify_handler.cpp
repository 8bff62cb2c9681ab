// notify_handler.cpp -- notifyHandler: read, check, compose, deliver or queue, answer

#include "notify_handler.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/utf8.hpp"
#include "config.hpp"
#include "handlers/message_body.hpp"
#include "handlers/telegram.hpp"
#include "json/request_json.hpp"
#include "queue/delivery_queue.hpp"

namespace {

// The answer is held back until the item is durable, so that nothing answered
// 202 can be lost.
boost::asio::awaitable<void> queueSummary(http::ResponseWriter& w, logger::Batch& log,
                                          const Notification& s,
                                          const handlers::TelegramConfig& telegram,
                                          queue::DeliveryQueue& deliveryQueue,
                                          std::string message) {
  // Telegram never takes more than this as one message, however often it is tried.
  // A text of no more bytes than that cannot be longer in units, so most are not counted.
  const std::size_t units =
      message.size() > handlers::kMaxMessageUnits ? utf8::Utf16Units(message) : message.size();
  if (units > handlers::kMaxMessageUnits) {
    message = ComposeWithin(s, telegram.Summary, handlers::kMaxMessageUnits);
    log.Print({"\u2702\uFE0F The summary for job: ", s.jobName, " was ", std::to_string(units),
               " characters, more than one Telegram message holds; its longest values were cut "
               "to fit ",
               std::to_string(handlers::kMaxMessageUnits)});
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Named rather than braced inside the co_await: GCC 12 destroys such a
  // temporary twice.
  queue::NewItem item{telegram.ChatID, std::string(s.trigger), std::move(message),
                      std::chrono::duration_cast<std::chrono::seconds>(now).count()};
  queue::AddResult added = co_await deliveryQueue.Enqueue(std::move(item));
  if (added.error) {
    metrics::CountRequest(metrics::RequestOutcome::Fault);
    log.Print({"Queue error: ", added.error->message});
    w.Error("Failed to queue notification", 500);
    co_return;
  }
  metrics::CountRequest(metrics::RequestOutcome::Queued);
  log.Print({"\U0001F4EC Notification queued for job: ", s.jobName, " as item ",
             std::to_string(added.id)});
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.Reply(202, "Queued\n");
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

  const request_json::Document doc = request_json::Parse(body.text);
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
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.Reply(200, "OK\n");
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
