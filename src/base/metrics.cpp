// metrics.cpp -- the counters and histogram behind /metrics, in the Prometheus text format

#include "base/metrics.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

namespace metrics {
namespace {

// Exposition pairs the text at each position with the counter in requests at the same position,
// and CountRequest picks that counter by the enumerator's value, so the order here must follow
// RequestOutcome. An enumerator added before Count without a text leaves a null pointer in the
// last place.
constexpr std::array<const char*, static_cast<size_t>(RequestOutcome::Count)> kOutcomes = {
    "ok",           "invalid_json", "missing_execution", "missing_job",
    "read_failed",  "fault",        "delivery_failed",   "queued",
    "unauthorized", "forbidden",    "dropped",           "invalid_xml"};
constexpr std::array<const char*, static_cast<size_t>(DeliveryResult::Count)> kResults = {
    "ok", "failed", "retried", "given_up"};
constexpr std::array<const char*, static_cast<size_t>(RundeckOutcome::Count)> kRundeckOutcomes = {
    "ok", "empty", "pending", "error_status", "not_json", "too_large", "timeout", "unreachable"};

// %g keeps six significant digits and drops trailing zeros: 0.25 gives "0.25", 10 gives "10",
// 1.234567 gives "1.23457".
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Durations in seconds, counted into fixed buckets without a lock.
template <size_t N>
class Histogram {
 public:
  explicit Histogram(const std::array<double, N>& bounds) : bounds_(bounds) {}

  // Raises only the first bucket whose bound is not below the duration. With the bounds of
  // deliverySeconds, 0.3 s misses 0.1 and 0.25 and lands in the 0.5 bucket; 25 s fits none and
  // shows up only in the total, which Write gives as le="+Inf".
  void Observe(std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    for (size_t i = 0; i < N; ++i) {
      if (seconds <= bounds_[i]) {
        counts_[i].fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
    observations_.fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole microseconds so that it can be an integer atomic; Write divides by
    // 1e6 to get seconds back.
    sumMicroseconds_.fetch_add(
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
        std::memory_order_relaxed);
  }

  void Write(std::string& out, const std::string& name, std::string_view help) const {
    out += "# HELP " + name + " ";
    out += help;
    out += "\n# TYPE " + name + " histogram\n";
    // The text format wants each bucket to include all the smaller ones, while counts_ holds each
    // observation once. Stored counts of 2, 1, 0 are therefore written as 2, 3, 3.
    std::uint64_t cumulative = 0;
    for (size_t i = 0; i < N; ++i) {
      cumulative += counts_[i].load(std::memory_order_relaxed);
      out +=
          name + "_bucket{le=\"" + number(bounds_[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    // Loaded once and used twice, so the +Inf bucket and _count agree within one answer even while
    // other threads go on observing.
    const std::uint64_t count = observations_.load(std::memory_order_relaxed);
    out += name + "_bucket{le=\"+Inf\"} " + std::to_string(count) + "\n";
    out += name + "_sum " +
           number(static_cast<double>(sumMicroseconds_.load(std::memory_order_relaxed)) / 1e6) +
           "\n";
    out += name + "_count " + std::to_string(count) + "\n";
  }

 private:
  // The bounds must ascend: Observe stops at the first that fits, and Write adds the buckets up in
  // this order.
  std::array<double, N> bounds_;
  std::array<std::atomic<std::uint64_t>, N> counts_{};  // not cumulative
  std::atomic<std::uint64_t> observations_{0};
  std::atomic<std::uint64_t> sumMicroseconds_{0};
};

// Seconds; a Bot API request takes a fraction of a second when all is well,
// and the relay gives up on one after 12 s of silence.
Histogram<8> deliverySeconds({0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20});
// Seconds; a queued notification is answered in milliseconds, one delivered at
// once waits for the Bot API, for every chat it goes to.
Histogram<12> requestSeconds({0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});

// Indexed by the enumerator's value, as are the two arrays below; each has as many places as its
// table of label texts.
std::array<std::atomic<std::uint64_t>, kOutcomes.size()> requests{};
std::array<std::atomic<std::uint64_t>, kResults.size()> deliveries{};
std::array<std::atomic<std::uint64_t>, kRundeckOutcomes.size()> rundeckRequests{};
// By HTTP status, which has three digits; 0 for requests that got no answer.
std::array<std::atomic<std::uint64_t>, 1000> botApiAnswers{};
// A plain bool, as are the other switches below, so it has to be set before other threads count or
// call Exposition.
bool showRundeck = false;
std::atomic<std::uint64_t> silentConnections{0};

// By route and kind, for the few deliveries of a relay that routes or edits: a
// lock is cheap at that rate.
bool byRoute = false;
// With byRoute or byKind on, deliveries are counted in routeDeliveries; with both off, in the
// deliveries array. Exposition reads whichever the switches name, so what was counted before a
// switch went on is no longer shown.
bool byKind = false;
bool showInvalidXml = false;
bool showSilentConnections = false;
// Guards routeDeliveries between threads that count and those that write the answer. CountByRoute
// and CountByKind also change the switches and clear the map outside it, so they belong at start,
// before such threads run.
std::mutex routeLock;
using Labels = std::pair<std::string, std::string>;  // route, kind
// A label that is not in use is kept as an empty string in the key. The map's order keeps the
// series of one route together, and a new entry starts with all its results at 0.
std::map<Labels, std::array<std::uint64_t, kResults.size()>> routeDeliveries;
// The kinds shown from the start; a kind not listed here still gets its series once it is first
// counted.
constexpr std::array<std::string_view, 3> kKinds = {"send", "edit", "reply"};
// The route label of deliveries to the default chat: "default", unless a route
// has that name; then the empty label, which no route has (one without a name
// is called by its place), so that the two never share a series.
std::string defaultRoute = "default";

// A label value as the text format wants it.
std::string labelValue(std::string_view v) {
  // An unescaped quote would end the label value early and a line feed would split the sample in
  // two. The name a"b comes out as a\"b.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void CountRequest(RequestOutcome outcome) {
  requests[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

void CountDeliveries(DeliveryResult result, std::uint64_t items, std::string_view route,
                     std::string_view kind) {
  // Without labels a single atomic add is enough, and the lock is never taken.
  if (!byRoute && !byKind) {
    deliveries[static_cast<size_t>(result)].fetch_add(items, std::memory_order_relaxed);
    return;
  }
  // The strings are built before the lock is taken, which keeps the time under it short. An empty
  // route stands for the default chat and takes the label in defaultRoute.
  Labels labels{
      byRoute ? std::string(route.empty() ? std::string_view(defaultRoute) : route) : std::string(),
      byKind ? std::string(kind) : std::string()};
  const std::lock_guard hold(routeLock);
  // An item queued under a route that has since been renamed still counts.
  routeDeliveries[std::move(labels)][static_cast<size_t>(result)] += items;
}

// Counts one item for each entry of `routes`, so a route listed twice counts twice.
void CountDeliveries(DeliveryResult result, const std::vector<std::string>& routes,
                     std::string_view kind) {
  // Without route labels the names make no difference, so the entries are added in one step: three
  // routes count as 3 items.
  if (!byRoute) {
    CountDeliveries(result, routes.size(), {}, kind);
    return;
  }
  for (const std::string& route : routes) CountDeliveries(result, 1, route, kind);
}

namespace {

// Every label set known at start is shown from the start, at 0.
void showAtZero(const std::vector<std::string>& routes) {
  // try_emplace leaves an existing entry as it is, so a name that comes twice does no harm.
  const std::lock_guard hold(routeLock);
  for (const std::string& route : routes) {
    if (!byKind) {
      routeDeliveries.try_emplace(Labels{route, ""});
      continue;
    }
    for (std::string_view kind : kKinds) routeDeliveries.try_emplace(Labels{route, kind});
  }
}

// Until CountByRoute replaces it, the one empty route matches the key that CountDeliveries builds
// when only kinds are counted.
std::vector<std::string> knownRoutes = {""};

}  // namespace

void CountByRoute(const std::vector<std::string>& names) {
  byRoute = true;
  // With a route named "default", the default chat's label becomes empty: the names "default" and
  // "ops" give the routes "", "default" and "ops".
  if (std::find(names.begin(), names.end(), defaultRoute) != names.end()) defaultRoute.clear();
  knownRoutes = {defaultRoute};
  knownRoutes.insert(knownRoutes.end(), names.begin(), names.end());
  // If CountByKind ran first, the map holds entries with an empty route from the old labelling;
  // they would stay as extra series beside the new ones.
  routeDeliveries.clear();
  showAtZero(knownRoutes);
}

void CountByKind() {
  // Set before showAtZero, which reads it to choose between one entry per route and one per kind.
  // The two calls may come in either order, since each rebuilds the map from knownRoutes.
  byKind = true;
  routeDeliveries.clear();
  showAtZero(knownRoutes);
}

// Only makes the invalid_xml outcome visible; CountRequest counts it either way.
void CountInvalidXml() { showInvalidXml = true; }

// Switches the series on and counts nothing; CountSilentConnection, in the singular, adds one
// connection.
void CountSilentConnections() { showSilentConnections = true; }

void CountSilentConnection() { silentConnections.fetch_add(1, std::memory_order_relaxed); }

void CountRundeckRequest(RundeckOutcome outcome) {
  rundeckRequests[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

// Switches the series on; CountRundeckRequest does the counting, whether or not they are shown.
void CountRundeckRequests() { showRundeck = true; }

void ObserveDelivery(std::chrono::steady_clock::duration took) { deliverySeconds.Observe(took); }

void CountBotApiAnswer(std::optional<long> status) {
  // A status outside 1 to 999 would index past the array or clash with place 0, so it is counted
  // there with the missing answers: 429 goes to place 429, 1000 to place 0.
  const bool fits = status && *status > 0 && *status < static_cast<long>(botApiAnswers.size());
  botApiAnswers[fits ? static_cast<size_t>(*status) : 0].fetch_add(1, std::memory_order_relaxed);
}

void ObserveRequest(std::chrono::steady_clock::duration took) { requestSeconds.Observe(took); }

namespace {

// Only chats that have items are shown, so the series come and go with them.
void writeChats(std::string& out, const QueueFigures& queue) {
  // The samples of one metric must stand together under its HELP and TYPE lines, hence two passes
  // over the chats instead of one.
  out += "# HELP notify_relay_queue_chat_items Items in the " + queue.called +
         ", by chat and state.\n";
  out += "# TYPE notify_relay_queue_chat_items gauge\n";
  for (const ChatFigures& c : queue.chats) {
    const std::string chat = "chat=\"" + labelValue(c.chat) + "\"";
    out += "notify_relay_queue_chat_items{" + chat + ",state=\"pending\"} " +
           std::to_string(c.pending) + "\n";
    out += "notify_relay_queue_chat_items{" + chat + ",state=\"given_up\"} " +
           std::to_string(c.givenUp) + "\n";
  }
  out +=
      "# HELP notify_relay_queue_chat_oldest_seconds Age of the oldest pending item of each "
      "chat; 0 when it has none.\n";
  out += "# TYPE notify_relay_queue_chat_oldest_seconds gauge\n";
  for (const ChatFigures& c : queue.chats) {
    out += "notify_relay_queue_chat_oldest_seconds{chat=\"" + labelValue(c.chat) + "\"} " +
           std::to_string(c.oldestSeconds.value_or(0)) + "\n";
  }
}

}  // namespace

// Counters are read one after another while others may be raising them, so the answer is not a
// snapshot of a single moment. An empty `queue` leaves out all the queue's gauges.
std::string Exposition(const std::optional<QueueFigures>& queue) {
  std::string out;
  out += "# HELP notify_relay_requests_total Requests to /notify, by how they ended.\n";
  out += "# TYPE notify_relay_requests_total counter\n";
  for (size_t i = 0; i < kOutcomes.size(); ++i) {
    // Left out, not shown at 0, when the relay does not count by route.
    if (i == static_cast<size_t>(RequestOutcome::Dropped) && !byRoute) continue;
    if (i == static_cast<size_t>(RequestOutcome::InvalidXml) && !showInvalidXml) continue;
    out += std::string("notify_relay_requests_total{outcome=\"") + kOutcomes[i] + "\"} " +
           std::to_string(requests[i].load(std::memory_order_relaxed)) + "\n";
  }
  if (showSilentConnections) {
    out +=
        "# HELP notify_relay_silent_connections_total Connections from outside the allowed "
        "addresses that were closed without sending a request.\n";
    out += "# TYPE notify_relay_silent_connections_total counter\n";
    out += "notify_relay_silent_connections_total " +
           std::to_string(silentConnections.load(std::memory_order_relaxed)) + "\n";
  }
  out += "# HELP notify_relay_deliveries_total Summaries sent to the Bot API, by result.\n";
  out += "# TYPE notify_relay_deliveries_total counter\n";
  if (byRoute || byKind) {
    // Held for the whole loop, since an insertion or a count by another thread must not meet the
    // reading; deliveries counted meanwhile wait.
    const std::lock_guard hold(routeLock);
    for (const auto& [labels, counts] : routeDeliveries) {
      // The labels after `result`, each with its leading comma; with both switches on, for example
      // ,route="default",kind="send".
      std::string more;
      if (byRoute) more += ",route=\"" + labelValue(labels.first) + "\"";
      if (byKind) more += ",kind=\"" + labels.second + "\"";
      for (size_t i = 0; i < kResults.size(); ++i) {
        out += std::string("notify_relay_deliveries_total{result=\"") + kResults[i] + "\"" + more +
               "} " + std::to_string(counts[i]) + "\n";
      }
    }
  } else {
    for (size_t i = 0; i < kResults.size(); ++i) {
      out += std::string("notify_relay_deliveries_total{result=\"") + kResults[i] + "\"} " +
             std::to_string(deliveries[i].load(std::memory_order_relaxed)) + "\n";
    }
  }
  deliverySeconds.Write(out, "notify_relay_delivery_seconds",
                        "Time of each request to the Bot API.");
  out +=
      "# HELP notify_relay_bot_api_responses_total Answers of the Bot API, by HTTP status; "
      "\"none\" for requests that got no answer.\n";
  out += "# TYPE notify_relay_bot_api_responses_total counter\n";
  for (size_t code = 0; code < botApiAnswers.size(); ++code) {
    const std::uint64_t n = botApiAnswers[code].load(std::memory_order_relaxed);
    // Only statuses that have occurred get a series; otherwise every answer would carry a thousand
    // lines.
    if (n == 0) continue;
    out += "notify_relay_bot_api_responses_total{code=\"" +
           (code == 0 ? std::string("none") : std::to_string(code)) + "\"} " + std::to_string(n) +
           "\n";
  }
  requestSeconds.Write(
      out, "notify_relay_request_seconds",
      "Time of each request to /notify, from its head read to its answer written.");
  if (showRundeck) {
    out +=
        "# HELP notify_relay_rundeck_requests_total Requests to Rundeck for a log's last lines, "
        "by how they ended.\n";
    out += "# TYPE notify_relay_rundeck_requests_total counter\n";
    for (size_t i = 0; i < kRundeckOutcomes.size(); ++i) {
      out += std::string("notify_relay_rundeck_requests_total{outcome=\"") + kRundeckOutcomes[i] +
             "\"} " + std::to_string(rundeckRequests[i].load(std::memory_order_relaxed)) + "\n";
    }
  }
  // When the counts could not be read their gauges are missing, because a 0 would look like an
  // empty queue.
  if (queue && queue->itemsKnown) {
    out += "# HELP notify_relay_queue_items Items in the " + queue->called + ", by state.\n";
    out += "# TYPE notify_relay_queue_items gauge\n";
    out += "notify_relay_queue_items{state=\"pending\"} " + std::to_string(queue->pending) + "\n";
    out += "notify_relay_queue_items{state=\"given_up\"} " + std::to_string(queue->givenUp) + "\n";
    out +=
        "# HELP notify_relay_queue_oldest_seconds Age of the oldest pending item; 0 when none.\n";
    out += "# TYPE notify_relay_queue_oldest_seconds gauge\n";
    out += "notify_relay_queue_oldest_seconds " + std::to_string(queue->oldestSeconds.value_or(0)) +
           "\n";
    writeChats(out, *queue);
  }
  // Does not depend on itemsKnown: whether the store takes writes is still told when its counts
  // are unknown.
  if (queue) {
    out += "# HELP notify_relay_queue_writable 1 when the last write to the " + queue->called +
           " succeeded, 0 while writes fail.\n";
    out += "# TYPE notify_relay_queue_writable gauge\n";
    out += std::string("notify_relay_queue_writable ") + (queue->writable ? "1" : "0") + "\n";
  }
  // Set only when the store reports on notifications kept elsewhere. A count of 0 is still shown,
  // since the test is for presence, not for the number.
  if (queue && queue->keptLocally) {
    out +=
        "# HELP notify_relay_queue_kept_locally Notifications kept in the local file until the " +
        queue->called + " takes them.\n";
    out += "# TYPE notify_relay_queue_kept_locally gauge\n";
    out += "notify_relay_queue_kept_locally " + std::to_string(*queue->keptLocally) + "\n";
    out += "# HELP notify_relay_queue_database_up 1 while the " + queue->called +
           " takes notifications, 0 while it cannot and they are kept in the local file.\n";
    out += "# TYPE notify_relay_queue_database_up gauge\n";
    out +=
        std::string("notify_relay_queue_database_up ") + (queue->databaseTakes ? "1" : "0") + "\n";
  }
  out += "# HELP notify_relay_build_info The relay's version.\n";
  out += "# TYPE notify_relay_build_info gauge\n";
  // The version is joined in as an adjacent string literal, so the macro must expand to a quoted
  // string. The value stays 1; the label carries the information.
  out += "notify_relay_build_info{version=\"" NOTIFY_RELAY_VERSION "\"} 1\n";
  return out;
}

}  // namespace metrics
