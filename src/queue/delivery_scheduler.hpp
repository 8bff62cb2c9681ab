// delivery_scheduler.hpp -- the background delivery of the queue, chat by chat

#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "handlers/telegram_config.hpp"
#include "rundeck/rundeck_config.hpp"

namespace outbound {
class OutboundClient;
}

namespace queue {

class Store;

struct DeliverySettings {
  std::string base;  // the Bot API's address, without the /bot… part
  handlers::TelegramConfig telegram;
  std::chrono::seconds giveUpAfter{86400};
  // With a store that several relays share: how long a turn at a chat lasts unrenewed.
  std::chrono::seconds lease{30};
  // Where the summaries that show their log's last lines ask for them.
  rundeck::RundeckConfig rundeck = {};
};

// Delivers the queue's items in the background, chat by chat in queue order,
// with at most one request in flight per chat, within the Bot API's flood
// limits, folding a storm of summaries into as few messages as fit, and
// retrying what may still succeed. Its coroutines and timers run on a thread
// of its own; requests go through the outbound client; the items themselves
// stay in the store, and only a small window of each chat's is held here.
class DeliveryScheduler {
 public:
  DeliveryScheduler(Store& store, outbound::OutboundClient& client, DeliverySettings settings);
  ~DeliveryScheduler();
  DeliveryScheduler(const DeliveryScheduler&) = delete;
  DeliveryScheduler& operator=(const DeliveryScheduler&) = delete;

  // Takes up every chat that has items waiting in the store.
  void Resume();

  // New items for `chatId` are in the store; callable from any thread.
  void Wake(std::string chatId);

  // For a clean stop: no request starts once this has returned, while those in
  // flight go on until their outcome is in the store. Callable from any thread.
  void StopSending();
  // Sends whose outcome the store does not hold yet.
  unsigned SendsInFlight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace queue
