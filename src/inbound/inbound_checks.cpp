// inbound_checks.cpp -- the inbound checks wired into serving: credentials and allowed peers

#include "inbound/inbound_checks.hpp"

#include <memory>

#include "base/metrics.hpp"
#include "http/peer.hpp"
#include "inbound/held_refusals.hpp"

namespace inbound {
namespace {

// Lives as long as the process: its logs are held by the checks until the end.
RefusalLogs& refusalLogs() {
  static RefusalLogs logs;
  return logs;
}

}  // namespace

// The guard keeps a reference to `expected`, which must outlive it, but shares ownership of its
// log. True lets the request go on; false means the 401 has already been written.
http::Guard RequireCredentials(const BasicAuth& expected) {
  auto refusals = refusalLogs().Add("without the right credentials");
  return [&expected, refusals](http::ResponseWriter& w, const http::Request& r) {
    if (CredentialsMatch(r.Authorization(), expected)) return true;
    metrics::CountRequest(metrics::RequestOutcome::Unauthorized);
    refusals->Refused(r.Peer());
    w.SetHeader("WWW-Authenticate", "Basic realm=\"notify-relay\"");
    w.Error("Unauthorized", 401);
    return false;
  };
}

http::ClientLimits LimitClients(const InboundConfig& config) {
  http::ClientLimits limits;
  // Set before the log texts are built, since the text for crowded connections quotes the number.
  // Without a configured value the default of ClientLimits stands.
  if (config.MaxConnections) limits.maxConnections = *config.MaxConnections;
  auto slow = refusalLogs().Add("whose head did not arrive within " +
                                http::DeadlineText(limits.headWithin));
  auto large = refusalLogs().Add("with a head over " + std::to_string(limits.headBytes) + " bytes");
  auto crowded = refusalLogs().Add("while " + std::to_string(limits.maxConnections) +
                                   " connections were open");
  auto unread = refusalLogs().Add("whose answer was not read within " +
                                  http::DeadlineText(limits.answerWithin));
  // The callback owns its four logs jointly, so copies of the returned limits go on writing to the
  // same ones. Each reason has its own log.
  limits.refused = [slow, large, crowded, unread](http::LimitRefusal why, std::string_view peer) {
    switch (why) {
      case http::LimitRefusal::HeadTooSlow:
        return slow->Refused(peer);
      case http::LimitRefusal::HeadTooLarge:
        return large->Refused(peer);
      case http::LimitRefusal::TooManyConnections:
        return crowded->Refused(peer);
      case http::LimitRefusal::AnswerUnread:
        return unread->Refused(peer);
    }
  };
  return limits;
}

// `allowed` is held by reference and must outlive the returned check. The first range that
// contains the peer admits it, and an empty list admits nobody.
std::function<bool(const boost::asio::ip::tcp::endpoint&)> AdmitOnly(
    const std::vector<AddressRange>& allowed) {
  auto refusals = refusalLogs().Add("from outside the allowed addresses");
  return [&allowed, refusals](const boost::asio::ip::tcp::endpoint& peer) {
    for (const AddressRange& range : allowed) {
      if (range.Contains(peer.address())) return true;
    }
    refusals->Refused(http::PeerText(peer));
    return false;
  };
}

// A peer that connects and closes without sending a byte is counted apart, so it does not raise
// the number of forbidden requests.
void CountTurnedDown(bool sentSomething) {
  if (sentSomething) return metrics::CountRequest(metrics::RequestOutcome::Forbidden);
  metrics::CountSilentConnection();
}

// Covers each log made through refusalLogs(), whichever check added it.
void WriteRefusalsHeldBack() { refusalLogs().WriteAllHeldBack(); }

}  // namespace inbound
