// admin_routes.cpp -- the admin listener's /healthz and /metrics

#include "admin/admin_routes.hpp"

#include <chrono>
#include <memory>

#include "admin/queue_look.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "queue/delivery_queue.hpp"

namespace admin {
namespace {

bool isGet(const http::Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

// Notifications kept locally are on disk and will be delivered: the relay is
// healthy, so a check that steers Rundeck keeps sending here, but it says why
// nothing of them is delivered yet.
std::string keptLocally(queue::DeliveryQueue* queue) {
  if (queue == nullptr) return {};
  const std::optional<queue::KeptAside> kept = queue->Store().KeptElsewhere();
  if (!kept) return {};
  const std::string count = std::to_string(kept->count);
  if (!kept->why.empty()) {
    return ": the queue database cannot take notifications, " + count +
           " kept in the local file until it can: " + kept->why;
  }
  if (kept->count > 0)
    return ": " + count + " notifications kept in the local file go to the queue database";
  return {};
}

// Seconds since `queuedAt` (Unix seconds), never below 0 when clocks differ.
std::optional<std::int64_t> ageOf(std::optional<std::int64_t> queuedAt, std::chrono::seconds now) {
  if (!queuedAt) return std::nullopt;
  return std::max<std::int64_t>(0, now.count() - *queuedAt);
}

}  // namespace

void AddRoutes(http::Router& router, queue::DeliveryQueue* queue) {
  std::shared_ptr<QueueLook> look;
  if (queue != nullptr) look = std::make_shared<QueueLook>(queue->Store());
  router.Handle(
      "/healthz",
      [queue, look](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
        if (!isGet(r)) {
          w.Error("Method Not Allowed", 405);
          co_return;
        }
        if (queue != nullptr) {
          const QueueLook::Seen seen = co_await look->Look(false);
          if (!seen.writable) {
            w.Error(
                "the " + std::string(queue->Store().Called()) + " cannot be written: " + seen.why,
                503);
            co_return;
          }
        }
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.Reply(200, "ok" + keptLocally(queue) + "\n");
      });
  router.Handle(
      "/metrics",
      [queue, look](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
        if (!isGet(r)) {
          w.Error("Method Not Allowed", 405);
          co_return;
        }
        std::optional<metrics::QueueFigures> figures;
        if (queue != nullptr) {
          // The figures matter most while the store is in trouble, so a
          // failed read leaves out the counts, not the answer.
          // Writable says what /healthz would, from the same look.
          const QueueLook::Seen seen = co_await look->Look(true);
          figures = metrics::QueueFigures{};
          figures->writable = seen.writable;
          figures->called = queue->Store().Called();
          if (const auto kept = queue->Store().KeptElsewhere()) {
            figures->keptLocally = kept->count;
            figures->databaseTakes = kept->why.empty();
          }
          if (!seen.counts || seen.counts->error) {
            if (seen.countsRead) logger::Print("Queue error: " + seen.counts->error->message);
            figures->itemsKnown = false;
          } else {
            const queue::CountsResult& counts = *seen.counts;
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch());
            figures->pending = counts.pending;
            figures->givenUp = counts.givenUp;
            figures->oldestSeconds = ageOf(counts.oldestQueuedAt, now);
            for (const queue::ChatCounts& chat : counts.chats) {
              figures->chats.push_back(
                  {chat.chatId, chat.pending, chat.givenUp, ageOf(chat.oldestQueuedAt, now)});
            }
          }
        }
        w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.Reply(200, metrics::Exposition(figures));
      });
}

}  // namespace admin
