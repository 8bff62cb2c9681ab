// metrics.hpp -- the counters behind /metrics

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The relay's counters, kept in atomics so that every thread may count
// without a lock, and written out in the Prometheus text format (0.0.4).
namespace metrics {

enum class RequestOutcome {
  Ok,
  InvalidJson,
  MissingExecution,
  MissingJob,
  ReadFailed,
  Fault,
  DeliveryFailed,
  Queued,
  Unauthorized,
  Forbidden,
  Dropped,     // routes sent it nowhere; shown only while routes are in use
  InvalidXml,  // shown only while XML is accepted
  Count
};

enum class DeliveryResult { Ok, Failed, Retried, GivenUp, Count };

void CountRequest(RequestOutcome outcome);
// `route`: the route that chose the chat, while routes are in use; empty for
// the default. `kind`: "send", "edit" or "reply", while messages are edited.
void CountDeliveries(DeliveryResult result, std::uint64_t items = 1, std::string_view route = {},
                     std::string_view kind = "send");
// One for each of `routes`, the routes of the items a message carried.
void CountDeliveries(DeliveryResult result, const std::vector<std::string>& routes,
                     std::string_view kind = "send");

// From here on, deliveries are counted by route as well, and requests that
// routes drop are shown: called once at start, before any counting, when
// routes are configured; `names` are theirs, shown from the start. The
// default chat's deliveries count as route "default", or as route "" when a
// route has that name.
void CountByRoute(const std::vector<std::string>& names);
// From here on, deliveries are counted by kind as well: called once at start,
// before any counting, when one message per execution is in use.
void CountByKind();
// From here on, XML bodies that could not be read are shown: called once at
// start, before any counting, when Rundeck's XML is accepted.
void CountInvalidXml();
// From here on, connections turned down for their address that sent no
// request are shown, apart from the forbidden requests: called once at start,
// before any counting, when only some addresses are allowed.
void CountSilentConnections();
void CountSilentConnection();
// How each request to Rundeck's API for an execution's log ended.
enum class RundeckOutcome {
  Ok,
  Empty,
  Pending,
  ErrorStatus,
  NotJson,
  TooLarge,
  Timeout,
  Unreachable,
  Count
};
void CountRundeckRequest(RundeckOutcome outcome);
// From here on, requests to Rundeck are shown: called once at start, before
// any counting, when summaries carry the log's last lines.
void CountRundeckRequests();

// How long one request to the Bot API took, answered or not.
void ObserveDelivery(std::chrono::steady_clock::duration took);
// The HTTP status of one Bot API answer; none: the request got no answer.
void CountBotApiAnswer(std::optional<long> status);
// How long one request to /notify took, from its head read to its answer written.
void ObserveRequest(std::chrono::steady_clock::duration took);

// What the queue holds for one chat that has items in it.
struct ChatFigures {
  std::string chat;
  std::int64_t pending = 0;
  std::int64_t givenUp = 0;
  std::optional<std::int64_t> oldestSeconds;  // age of its oldest pending item
};

// What the queue file holds, when the queue is in use.
struct QueueFigures {
  bool itemsKnown = true;  // false when the file could not be read
  std::int64_t pending = 0;
  std::int64_t givenUp = 0;
  std::optional<std::int64_t> oldestSeconds;  // age of the oldest pending item
  std::vector<ChatFigures> chats;             // by chat id, with itemsKnown
  bool writable = true;                       // false while writes to the file fail
  std::string called = "queue file";          // what holds the queue, in the help texts
  // Notifications kept in a local file until the database takes them; none:
  // the store keeps nothing that way.
  std::optional<std::int64_t> keptLocally;
  // Shown with keptLocally: false while the database cannot take notifications.
  bool databaseTakes = true;
};

// The whole exposition, with the queue's figures when given.
std::string Exposition(const std::optional<QueueFigures>& queue);

}  // namespace metrics
