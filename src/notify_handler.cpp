#include "notify_handler.hpp"

#include <chrono>

#include "config.hpp"
#include "handlers/message_body.hpp"
#include "handlers/telegram.hpp"
#include "json/request_json.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "queue/delivery_queue.hpp"
#include "base/utf8.hpp"

namespace {

queue::DeliveryQueue* deliveryQueue = nullptr;

// The answer is held back until the item is durable, so that nothing answered
// 202 can be lost.
boost::asio::awaitable<void> queueSummary(http::ResponseWriter& w, logger::Batch& log,
                                          const NotificationSummary& s, std::string message) {
  // Telegram never takes more than this as one message, however often it is tried.
  if (const std::size_t units = utf8::Utf16Units(message); units > handlers::kMaxMessageUnits) {
    message = ComposeWithin(s, config.Telegram.Summary, handlers::kMaxMessageUnits);
    log.Print({"\u2702\uFE0F The summary for job: ", s.jobName, " was ", std::to_string(units),
               " characters, more than one Telegram message holds; its longest values were cut "
               "to fit ",
               std::to_string(handlers::kMaxMessageUnits)});
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Named rather than braced inside the co_await: GCC 12 destroys such a
  // temporary twice.
  queue::NewItem item{config.Telegram.ChatID, std::string(s.trigger), std::move(message),
                      std::chrono::duration_cast<std::chrono::seconds>(now).count()};
  queue::AddResult added = co_await deliveryQueue->Enqueue(std::move(item));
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

using request_json::ArrayLength;
using request_json::ObjectMember;
using request_json::StringMember;

// Everything up to the delivery's answer. A value that must be an object and is
// not throws KindError, which notifyHandler turns into a 500.
boost::asio::awaitable<void> handleNotification(http::ResponseWriter& w, http::Request& r) {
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
  const boost::json::object& payload = doc.Root();

  NotificationSummary s;
  s.trigger = StringMember(payload, "trigger");
  s.status = StringMember(payload, "status");

  const boost::json::object* execInfo = ObjectMember(payload, "execution");
  if (execInfo == nullptr) {
    metrics::CountRequest(metrics::RequestOutcome::MissingExecution);
    log.Print("\u26A0\uFE0F Missing 'execution' in payload");
    w.Error("Missing execution info", 400);
    co_return;
  }
  const boost::json::object* jobInfo = ObjectMember(*execInfo, "job");
  if (jobInfo == nullptr) {
    metrics::CountRequest(metrics::RequestOutcome::MissingJob);
    log.Print("\u26A0\uFE0F Missing 'job' inside execution");
    w.Error("Missing job info", 400);
    co_return;
  }
  s.jobName = StringMember(*jobInfo, "name");
  s.project = StringMember(*execInfo, "project");
  s.user = StringMember(*execInfo, "user");
  s.startTime = StringMember(request_json::AsObject(execInfo->if_contains("date-started")), "date");
  if (const boost::json::value* ended = execInfo->if_contains("date-ended")) {
    s.endTime = StringMember(request_json::AsObject(ended), "date");
  }
  s.execURL = StringMember(*execInfo, "href");
  s.successfulNodes = ArrayLength(*execInfo, "successfulNodes");

  ReadSummaryDetails(*execInfo, config.Telegram.Summary.Details, s);
  std::string message = ComposeMessage(s, config.Telegram.Summary);
  log.Print({"\U0001F514 Parsed Message: ", message});
  if (deliveryQueue != nullptr) {
    co_await queueSummary(w, log, s, std::move(message));
    co_return;
  }

  // A delivery can take seconds: what happened so far goes to the log before it starts.
  if (config.Telegram.Enabled) log.Flush();
  if (MaybeError err = co_await handlers::SendTelegramMessage(config.Telegram, message,
                                                              std::string(s.trigger))) {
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

void UseDeliveryQueue(queue::DeliveryQueue* queue) { deliveryQueue = queue; }

boost::asio::awaitable<void> notifyHandler(http::ResponseWriter& w, http::Request& r) {
  std::string fault;
  try {
    co_await handleNotification(w, r);
    co_return;
  } catch (const std::exception& e) {
    fault = e.what();
  }
  metrics::CountRequest(metrics::RequestOutcome::Fault);
  logger::Print("Recovered from panic: " + fault);
  w.Error("Internal Server Error", 500);
}
