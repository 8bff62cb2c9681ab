// delivery_queue.hpp -- queue mode as the rest of the relay sees it

#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "queue/delivery_scheduler.hpp"
#include "queue/intake.hpp"
#include "queue/queue_config.hpp"
#include "queue/store.hpp"

namespace queue {

// The queue mode as the rest of the relay sees it: an item is taken in once
// it is durable in the store, and delivered from there in the background.
class DeliveryQueue {
 public:
  static std::variant<std::unique_ptr<DeliveryQueue>, Error> Open(const QueueConfig& config,
                                                                  outbound::OutboundClient& client,
                                                                  DeliverySettings delivery);

  // A notification and the chats it goes to, taken in (see queue::TakeIn);
  // resumes once its items are committed and synced, or storing them failed.
  boost::asio::awaitable<IntakeAnswer> TakeIn(const Notification& s,
                                              const std::vector<handlers::Destination>& targets,
                                              const handlers::TelegramConfig& telegram,
                                              std::string message, logger::Batch& log);

  // Starts delivering what earlier runs left waiting.
  void Resume() { scheduler_.Resume(); }

  queue::Store& Store() { return *store_; }

  // For a clean stop; see DeliveryScheduler.
  void StopSending() { scheduler_.StopSending(); }
  unsigned SendsInFlight() const { return scheduler_.SendsInFlight(); }

  // Before the process ends: lets the transaction that runs, and what waits
  // for the next, reach the disk.
  bool FinishWrites(std::chrono::milliseconds limit) { return store_->WaitUntilWritten(limit); }

 private:
  DeliveryQueue(std::unique_ptr<queue::Store> store, outbound::OutboundClient& client,
                DeliverySettings delivery)
      : store_(std::move(store)), scheduler_(*store_, client, std::move(delivery)) {}

  std::unique_ptr<queue::Store> store_;
  DeliveryScheduler scheduler_;
};

}  // namespace queue
