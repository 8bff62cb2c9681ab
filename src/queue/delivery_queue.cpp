// delivery_queue.cpp -- queue mode as the rest of the relay sees it

#include "queue/delivery_queue.hpp"

#include <algorithm>

namespace queue {

std::variant<std::unique_ptr<DeliveryQueue>, Error> DeliveryQueue::Open(
    const QueueConfig& config, outbound::OutboundClient& client, DeliverySettings delivery) {
  auto opened = queue::Store::Open(config.Path);
  if (auto* e = std::get_if<Error>(&opened)) return *e;
  // Beyond a century the limit means "never"; the bound keeps the time sums in range.
  constexpr std::int64_t kCentury = 100LL * 366 * 86400;
  delivery.giveUpAfter = std::chrono::seconds(std::min(config.GiveUpAfterSeconds, kCentury));
  return std::unique_ptr<DeliveryQueue>(new DeliveryQueue(
      std::move(std::get<std::unique_ptr<queue::Store>>(opened)), client, std::move(delivery)));
}

boost::asio::awaitable<AddAllResult> DeliveryQueue::EnqueueAll(std::vector<NewItem> items) {
  AddAllResult added = co_await store_->AddAll(std::move(items));
  for (const AddResult& item : added.added) scheduler_.Wake(item.chatId);
  co_return added;
}

}  // namespace queue
