// main.cpp -- the start-up sequence: wires the pieces, owns nothing

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "admin/admin_routes.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/stack_thread.hpp"
#include "base/systemd_notify.hpp"
#include "config.hpp"
#include "handlers/bot_api.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "inbound/inbound_checks.hpp"
#include "notify_handler.hpp"
#include "outbound/outbound_client.hpp"
#include "queue/delivery_queue.hpp"

namespace {

// Each open connection holds a descriptor and the relay sets no bound on
// connections, so the soft limit (often 1024) is raised to what the system allows.
void allowAllDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void run() {
  allowAllDescriptors();
  const ConfigLoadResult loaded = LoadConfigFile("config.json", config);
  if (loaded.failure == ConfigLoadResult::Failure::Open)
    logger::Fatal("Config error: " + loaded.message);
  if (loaded.failure == ConfigLoadResult::Failure::Parse) {
    logger::Fatal("Config parse error: " + loaded.message);
  }

  if (!config.Routes.empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < config.Routes.size(); ++i) {
      if (!config.Routes[i].Drop) names.push_back(routing::RouteName(config.Routes[i], i));
    }
    metrics::CountByRoute(names);
  }
  if (config.Telegram.OneMessage.Enabled) metrics::CountByKind();
  if (config.Rundeck.AcceptXml) metrics::CountInvalidXml();
  if (config.Rundeck.LogTail) metrics::CountRundeckRequests();

  // The queue only matters when there is something to deliver.
  std::unique_ptr<queue::DeliveryQueue> deliveryQueue;
  if (config.Queue.Enabled && config.Telegram.Enabled) {
    queue::DeliverySettings delivery{std::string(handlers::kBotApiBase), config.Telegram, {}};
    delivery.rundeck = config.Rundeck;
    auto opened = queue::DeliveryQueue::Open(config.Queue, outbound::OutboundClient::Process(),
                                             std::move(delivery));
    if (auto* e = std::get_if<Error>(&opened)) logger::Fatal("Queue error: " + e->message);
    deliveryQueue = std::move(std::get<std::unique_ptr<queue::DeliveryQueue>>(opened));
  }

  static http::Router router;
  const NotifySettings notifying{&config, deliveryQueue.get()};
  router.Handle("/notify", [notifying](http::ResponseWriter& w, http::Request& r) {
    w.WhenWritten(metrics::ObserveRequest);
    return notifyHandler(w, r, notifying);
  });
  if (config.Inbound.BasicAuth)
    router.SetGuard(inbound::RequireCredentials(*config.Inbound.BasicAuth));

  const http::ListenAddress listenAt = config.Listen.value_or(http::ListenAddress{{}, 8181});
  logger::Print("\U0001F527 Notification proxy started on " + http::ListenText(listenAt));
  if (deliveryQueue) deliveryQueue->Resume();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  http::ServeOptions serving;
  serving.listening = NotifySystemdReady;
  if (!config.Inbound.Allow.empty()) {
    metrics::CountSilentConnections();
    serving.admit = inbound::AdmitOnly(config.Inbound.Allow);
    serving.turnedDown = inbound::CountTurnedDown;
  }
  static const http::ClientLimits clientLimits = inbound::LimitClients(config.Inbound);
  if (config.Inbound.LimitsClients()) serving.limits = &clientLimits;
  if (deliveryQueue) {
    serving.stopStarting = [&deliveryQueue] { deliveryQueue->StopSending(); };
    serving.workInProgress = [&deliveryQueue] { return deliveryQueue->SendsInFlight(); };
  }
  serving.stopped = [&deliveryQueue](unsigned cutShort) {
    if (deliveryQueue && !deliveryQueue->FinishWrites(std::chrono::seconds(5))) {
      logger::Print("Queue error: the " + std::string(deliveryQueue->Store().Called()) +
                    " was still being written at the stop");
    }
    if (const unsigned open = deliveryQueue ? deliveryQueue->SendsInFlight() : 0; open > 0) {
      logger::Print("\u26A0\uFE0F The " + std::string(deliveryQueue->Store().Called()) +
                    " does not hold the outcome of " + std::to_string(open) +
                    (open == 1 ? " delivery" : " deliveries") + " still under way at the stop; " +
                    (open == 1 ? "it goes" : "they go") + " again after the next start");
    }
    inbound::WriteRefusalsHeldBack();
    logger::Print("\U0001F6D1 Notification proxy stopped; " + std::to_string(cutShort) +
                  (cutShort == 1 ? " request" : " requests") + " cut short");
    // Threads that still wait on peers have nothing left that must reach the disk.
    logger::ExitNow(0);
  };
  static http::Router adminRouter;
  if (config.Admin.Listen) {
    admin::AddRoutes(adminRouter, deliveryQueue.get());
    serving.more.push_back({*config.Admin.Listen, config.Admin.ListenText, &adminRouter});
  }
  logger::Fatal(http::ListenAndServe(listenAt, router, threads, serving));
}

}  // namespace

int main() {
  // Blocked before any thread exists, so that every thread inherits the mask: a
  // stop signal that comes during start-up waits for the one handler serving
  // installs, instead of ending the process by its default action.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Start-up reads config.json, which may nest as deep as a request.
  StackThread relay(run);
  relay.Join();
  return 1;
}
