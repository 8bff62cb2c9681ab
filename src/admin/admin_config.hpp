// admin_config.hpp -- the "admin" settings: the monitors' listener
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>

#include "json/config_decoder.hpp"

// The second listener, for monitors: /healthz and /metrics. Off unless set.
struct AdminConfig {
  std::optional<boost::asio::ip::tcp::endpoint> Listen;
  std::string ListenText;  // as written in config.json
};

// Its keys in config.json.
extern const config_decoder::Keys<AdminConfig> kAdminKeys;

// "127.0.0.1:9181" or "[::1]:9181"; nothing for anything else.
std::optional<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);
