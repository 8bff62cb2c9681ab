// inbound_checks.cpp -- the inbound checks wired into serving: credentials and allowed peers

#include "inbound/inbound_checks.hpp"

#include <memory>

#include "base/metrics.hpp"
#include "http/peer.hpp"
#include "inbound/refusal_log.hpp"

namespace inbound {

http::Guard RequireCredentials(const BasicAuth& expected) {
  auto refusals = std::make_shared<RefusalLog>("without the right credentials");
  return [&expected, refusals](http::ResponseWriter& w, const http::Request& r) {
    if (CredentialsMatch(r.Authorization(), expected)) return true;
    metrics::CountRequest(metrics::RequestOutcome::Unauthorized);
    refusals->Refused(r.Peer());
    w.SetHeader("WWW-Authenticate", "Basic realm=\"notify-relay\"");
    w.Error("Unauthorized", 401);
    return false;
  };
}

std::function<bool(const boost::asio::ip::tcp::endpoint&)> AdmitOnly(
    const std::vector<AddressRange>& allowed) {
  auto refusals = std::make_shared<RefusalLog>("from outside the allowed addresses");
  return [&allowed, refusals](const boost::asio::ip::tcp::endpoint& peer) {
    for (const AddressRange& range : allowed) {
      if (range.Contains(peer.address())) return true;
    }
    metrics::CountRequest(metrics::RequestOutcome::Forbidden);
    refusals->Refused(http::PeerText(peer));
    return false;
  };
}

}  // namespace inbound
