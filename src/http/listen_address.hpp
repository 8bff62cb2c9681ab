// listen_address.hpp -- the "host:port" form of a listening address, read and shown
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// Where a listener binds; no host: every local address.
struct ListenAddress {
  std::optional<boost::asio::ip::address> host;
  unsigned short port = 0;
};

// "127.0.0.1:8181" or "[::1]:8181", and ":8181" when `hostMayBeLeftOut`;
// nothing for anything else. An IPv6 address must be bracketed, so that its
// last group is not taken for the port.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, bool hostMayBeLeftOut);

// As the log shows it: ":8181", "127.0.0.1:8181", "[::1]:8181".
std::string ListenText(const ListenAddress& at);

}  // namespace http
