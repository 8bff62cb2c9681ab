#include <thread>

#include "config.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log.hpp"
#include "notify_handler.hpp"

int main() {
  const ConfigLoadResult loaded = LoadConfigFile("config.json", config);
  if (loaded.failure == ConfigLoadResult::Failure::Open)
    logger::Fatal("Config error: " + loaded.message);
  if (loaded.failure == ConfigLoadResult::Failure::Parse) {
    logger::Fatal("Config parse error: " + loaded.message);
  }

  static web::Router router;
  router.Handle("/notify", notifyHandler);

  logger::Print("\U0001F527 Notification proxy started on :8181");
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  logger::Fatal(web::ListenAndServe(8181, router, threads));
}
