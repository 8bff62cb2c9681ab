// admin_routes.cpp -- the admin listener's /healthz and /metrics

#include "admin/admin_routes.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "queue/delivery_queue.hpp"

namespace admin {
namespace {

bool isGet(const http::Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

}  // namespace

void AddRoutes(http::Router& router, queue::DeliveryQueue* queue) {
  router.Handle("/healthz",
                [queue](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
                  if (!isGet(r)) {
                    w.Error("Method Not Allowed", 405);
                    co_return;
                  }
                  if (queue != nullptr) {
                    const queue::WriteResult probe = co_await queue->Store().ProbeWrite();
                    if (probe.error) {
                      w.Error("the " + std::string(queue->Store().Called()) +
                                  " cannot be written: " + probe.error->message,
                              503);
                      co_return;
                    }
                  }
                  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
                  w.Reply(200, "ok\n");
                });
  router.Handle("/metrics",
                [queue](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
                  if (!isGet(r)) {
                    w.Error("Method Not Allowed", 405);
                    co_return;
                  }
                  std::optional<metrics::QueueFigures> figures;
                  if (queue != nullptr) {
                    // The figures matter most while the file is in trouble, so a
                    // failed read leaves out the counts, not the answer.
                    const queue::CountsResult counts = co_await queue->Store().Counts();
                    figures = metrics::QueueFigures{};
                    figures->writable = !counts.writeFailing;
                    figures->called = queue->Store().Called();
                    if (counts.error) {
                      logger::Print("Queue error: " + counts.error->message);
                      figures->itemsKnown = false;
                    } else {
                      figures->pending = counts.pending;
                      figures->givenUp = counts.givenUp;
                      if (counts.oldestQueuedAt) {
                        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch());
                        figures->oldestSeconds =
                            std::max<std::int64_t>(0, now.count() - *counts.oldestQueuedAt);
                      }
                    }
                  }
                  w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
                  w.Reply(200, metrics::Exposition(figures));
                });
}

}  // namespace admin
