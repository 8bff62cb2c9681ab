// peer.hpp -- a client's address as the log names it
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace http {

// A peer's address and port as the log shows them: an IPv4 peer of a
// dual-stack socket as IPv4 ("192.0.2.7:5000"), IPv6 in brackets.
std::string PeerText(const boost::asio::ip::tcp::endpoint& peer);

// The connected peer of `socket`, or "an unknown peer" once the socket has lost it.
std::string PeerText(const boost::asio::ip::tcp::socket& socket);

}  // namespace http
