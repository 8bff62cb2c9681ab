// inbound_checks.hpp -- the inbound checks wired into serving

#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <vector>

#include "http/client_limits.hpp"
#include "http/router.hpp"
#include "inbound/address_range.hpp"
#include "inbound/basic_auth.hpp"
#include "inbound/inbound_config.hpp"

namespace inbound {

// Answers 401 to every request without `expected`, and counts and logs the refusals.
http::Guard RequireCredentials(const BasicAuth& expected);

// The bounds `config` sets on clients, their refusals logged as the others are.
http::ClientLimits LimitClients(const InboundConfig& config);

// Admits only peers inside `allowed`; logs the others.
std::function<bool(const boost::asio::ip::tcp::endpoint&)> AdmitOnly(
    const std::vector<AddressRange>& allowed);
// Counts a connection AdmitOnly turned down, once closed: a forbidden request
// when the peer sent anything, else a connection that sent none.
void CountTurnedDown(bool sentSomething);

// Writes the refusals of the checks above that their logs still hold back:
// the relay is stopping, and its last entry must not leave any out.
void WriteRefusalsHeldBack();

}  // namespace inbound
