// delivery_queue.cpp -- queue mode as the rest of the relay sees it

#include "queue/delivery_queue.hpp"

#include <algorithm>

#include "queue/local_keep.hpp"
#include "queue/postgresql/pg_store.hpp"

namespace queue {
namespace {

using Opened = std::variant<std::unique_ptr<Store>, Error>;

// Every kind of store opens from the same settings. `remember`: it also keeps
// what earlier notifications were, for edits and streaks.
struct Backend {
  std::string_view name;  // as "queue.backend" names it
  Opened (*open)(const QueueConfig& config, bool remember);
};

constexpr Backend kBackends[] = {
    {"sqlite", [](const QueueConfig& c, bool remember) { return Store::Open(c.Path, remember); }},
    // The database has every table from the start.
    {"postgresql",
     [](const QueueConfig& c, bool) -> Opened {
       Opened database = OpenPgStore(c.Url);
       if (!c.KeepLocally || std::holds_alternative<Error>(database)) return database;
       return KeepLocally(std::move(std::get<std::unique_ptr<Store>>(database)), c.Path);
     }},
};

}  // namespace

std::variant<std::unique_ptr<DeliveryQueue>, Error> DeliveryQueue::Open(
    const QueueConfig& config, outbound::OutboundClient& client, DeliverySettings delivery) {
  const handlers::TelegramConfig& telegram = delivery.telegram;
  const Backend* backend = std::find_if(std::begin(kBackends), std::end(kBackends),
                                        [&](const Backend& b) { return b.name == config.Backend; });
  // The settings' reader lets no other name through.
  if (backend == std::end(kBackends)) return Error{"no queue backend " + config.Backend};
  Opened opened =
      backend->open(config, telegram.OneMessage.Enabled || telegram.Summary.Details.Streak);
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
