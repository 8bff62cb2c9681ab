// queue_config.cpp -- the keys of the "queue" section of config.json
#include "queue/queue_config.hpp"

#include <limits>

namespace {

using namespace config_decoder;

// A number marked tooLarge becomes the largest 64-bit value, which in effect means never giving
// up, instead of an error. Zero, negative numbers and anything not whole are refused.
Verdict setGiveUpAfter(QueueConfig& q, Number n) {
  std::optional<std::int64_t> accepted;
  if (n.tooLarge) accepted = std::numeric_limits<std::int64_t>::max();  // beyond any run
  if (n.whole && *n.whole >= 1) accepted = n.whole;
  if (!accepted) return Refused();
  q.GiveUpAfterSeconds = *accepted;
  return Taken();
}

// Long enough to outlast a pause of the database, short enough that a dead
// relay's chats wait no longer than an operator would.
constexpr std::int64_t kLeaseMin = 5;
constexpr std::int64_t kLeaseMax = 3600;

// Both ends are allowed: 5 and 3600 pass, 4 and 3601 do not. The message in kFields spells these
// bounds out, so it must change with the constants.
Verdict setLease(QueueConfig& q, Number n) {
  if (!n.whole || *n.whole < kLeaseMin || *n.whole > kLeaseMax) return Refused();
  q.LeaseSeconds = *n.whole;
  return Taken();
}

// The match is exact, so "PostgreSQL" is refused. The refusal carries its own words in order to
// quote the value given.
Verdict setBackend(QueueConfig& q, std::string_view raw) {
  if (raw != "sqlite" && raw != "postgresql") {
    return Refused("\"queue.backend\" must be \"sqlite\" or \"postgresql\", not \"" +
                   WellFormed(raw) + "\"");
  }
  q.Backend = std::string(raw);
  return Taken();
}

constexpr Field kFields[] = {
    Flag<&QueueConfig::Enabled>("enabled", "\"queue.enabled\" must be true or false"),
    Text<&QueueConfig::Path>("path", "\"queue.path\" must be a string"),
    Whole<setGiveUpAfter>(
        "give_up_after_seconds",
        "\"queue.give_up_after_seconds\" must be a whole number of seconds, at least 1"),
    Text<setBackend>("backend", "\"queue.backend\" must be \"sqlite\" or \"postgresql\""),
    Text<&QueueConfig::Url>("url", "\"queue.url\" must be a string"),
    Whole<setLease>("lease_seconds",
                    "\"queue.lease_seconds\" must be a whole number of seconds from 5 to 3600"),
    Flag<&QueueConfig::KeepLocally>("keep_locally", "\"queue.keep_locally\" must be true or false"),
};

}  // namespace

const config_decoder::Keys<QueueConfig> kQueueKeys{{kFields}};

// These rules join several keys, so they can only be checked once all are read. Enabled is not
// consulted: a contradictory section is an error even while the queue is off.
MaybeError CheckQueue(const QueueConfig& q) {
  if (q.Backend == "postgresql" && q.Url.empty()) {
    return Error{
        "\"queue.backend\" \"postgresql\" needs \"queue.url\", the database's "
        "connection string"};
  }
  // The default backend is "sqlite", so keep_locally set without a backend ends here as well.
  if (q.KeepLocally && q.Backend != "postgresql") {
    return Error{
        "\"queue.keep_locally\" needs \"queue.backend\" \"postgresql\": the queue file is "
        "already local"};
  }
  return std::nullopt;
}
