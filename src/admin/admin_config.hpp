#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

// The second listener, for monitors: /healthz and /metrics. Off unless set.
struct AdminConfig {
  std::optional<boost::asio::ip::tcp::endpoint> Listen;
  std::string ListenText;  // as written in config.json
};

// "127.0.0.1:9181" or "[::1]:9181"; nothing for anything else.
std::optional<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);
