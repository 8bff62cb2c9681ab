// peer.cpp -- a client's address as the log names it
#include "http/peer.hpp"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string PeerText(const tcp::endpoint& peer) {
  asio::ip::address a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on a chain of operator+ here.
  std::string text;
  if (a.is_v4()) {
    text = a.to_string();
  } else {
    text.push_back('[');
    text.append(a.to_string());
    text.push_back(']');
  }
  text.push_back(':');
  text.append(std::to_string(peer.port()));
  return text;
}

std::string PeerText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? "an unknown peer" : PeerText(peer);
}

}  // namespace http
