// inbound_config.hpp -- the "inbound" settings: who may post to the relay
#pragma once

#include <optional>
#include <vector>

#include "inbound/address_range.hpp"
#include "inbound/basic_auth.hpp"
#include "json/config_decoder.hpp"

// Who may post to the relay; both checks are off unless configured.
struct InboundConfig {
  std::optional<inbound::BasicAuth> BasicAuth;  // when set, every request must carry it
  std::vector<inbound::AddressRange> Allow;     // when not empty, the only peers served
  std::optional<unsigned> MaxConnections;       // open at once; see LimitsClients

  // Any of the keys set means the port faces clients it does not trust: their
  // connections are then counted and their heads and bodies held to deadlines.
  bool LimitsClients() const { return BasicAuth || !Allow.empty() || MaxConnections; }
};

// The most connections inbound.max_connections may allow.
inline constexpr unsigned kMostConnections = 1000000;

// Its keys in config.json.
extern const config_decoder::Keys<InboundConfig> kInboundKeys;
