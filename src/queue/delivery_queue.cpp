// delivery_queue.cpp -- queue mode as the rest of the relay sees it

#include "queue/delivery_queue.hpp"

#include <algorithm>

#include "queue/pg_store.hpp"

namespace queue {

std::variant<std::unique_ptr<DeliveryQueue>, Error> DeliveryQueue::Open(
    const QueueConfig& config, outbound::OutboundClient& client, DeliverySettings delivery) {
  const handlers::TelegramConfig& telegram = delivery.telegram;
  auto opened = config.Backend == "postgresql"
                    ? OpenPgStore(config.Url)
                    : queue::Store::Open(config.Path, telegram.OneMessage.Enabled ||
                                                          telegram.Summary.Details.Streak);
  if (auto* e = std::get_if<Error>(&opened)) return *e;
  // Beyond a century the limit means "never"; the bound keeps the time sums in range.
  constexpr std::int64_t kCentury = 100LL * 366 * 86400;
  delivery.giveUpAfter = std::chrono::seconds(std::min(config.GiveUpAfterSeconds, kCentury));
  delivery.lease = std::chrono::seconds(config.LeaseSeconds);
  return std::unique_ptr<DeliveryQueue>(new DeliveryQueue(
      std::move(std::get<std::unique_ptr<queue::Store>>(opened)), client, std::move(delivery)));
}

boost::asio::awaitable<IntakeAnswer> DeliveryQueue::TakeIn(
    const Notification& s, const std::vector<handlers::Destination>& targets,
    const handlers::TelegramConfig& telegram, std::string message, logger::Batch& log) {
  Intake taken = co_await queue::TakeIn(*store_, s, targets, telegram, std::move(message), log);
  // A copy is the relay's that took the original in, and should that relay
  // stop, every relay's look for waiting chats finds it.
  for (const std::string& chat : taken.chatsToWake) scheduler_.Wake(chat);
  co_return taken.answer;
}

}  // namespace queue
