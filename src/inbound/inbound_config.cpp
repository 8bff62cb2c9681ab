// inbound_config.cpp -- the keys of the "inbound" section of config.json
#include "inbound/inbound_config.hpp"

namespace {

using namespace config_decoder;

// Decodes the "inbound" section into InboundConfig through tables that tie each key to a member or
// setter and to its error text. Each text in "allow" passes through addRange, which appends the
// parsed range or refuses with a message quoting the entry.
Verdict addRange(InboundConfig& c, std::string_view text) {
  const std::optional<inbound::AddressRange> range = inbound::ParseAddressRange(text);
  if (!range) {
    return Refused("\"inbound.allow\" holds \"" + WellFormed(text) +
                   "\", which is neither an address nor a CIDR range");
  }
  c.Allow.push_back(*range);
  return Taken();
}

Verdict setMaxConnections(InboundConfig& c, Number n) {
  // The range is checked before the cast, which could otherwise cut a large number down to a small
  // one. Zero is refused. The error text below spells out 1000000, so it must change together with
  // kMostConnections.
  if (!n.whole || *n.whole < 1 || *n.whole > kMostConnections) return Refused();
  c.MaxConnections = static_cast<unsigned>(*n.whole);
  return Taken();
}

constexpr Field kBasicAuthFields[] = {
    Text<&inbound::BasicAuth::User>("user", "\"inbound.basic_auth.user\" must be a string"),
    Text<&inbound::BasicAuth::Password>("password",
                                        "\"inbound.basic_auth.password\" must be a string"),
};
constexpr Keys<inbound::BasicAuth> kBasicAuthKeys{{kBasicAuthFields}};

constexpr Field kFields[] = {
    Section<&InboundConfig::BasicAuth>(
        "basic_auth", kBasicAuthKeys,
        "\"inbound.basic_auth\" must be an object with \"user\" and \"password\""),
    Texts<&InboundConfig::Allow, addRange>(
        "allow", "\"inbound.allow\" must be an array of addresses and CIDR ranges"),
    Whole<setMaxConnections>(
        "max_connections", "\"inbound.max_connections\" must be a whole number from 1 to 1000000"),
};

}  // namespace

const config_decoder::Keys<InboundConfig> kInboundKeys{{kFields}};
