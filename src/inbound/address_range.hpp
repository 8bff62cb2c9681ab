// address_range.hpp -- addresses and CIDR ranges of inbound.allow

#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace inbound {

// One entry of the allowed peers: an address, or a CIDR range of either family.
struct AddressRange {
  boost::asio::ip::address network;
  unsigned prefix = 0;  // leading bits that must match

  // IPv4-mapped IPv6 peers (::ffff:10.0.0.1) are matched as the IPv4 address
  // they carry, since a dual-stack socket reports every IPv4 peer that way. An
  // IPv6 range that spans the mapped block (::/0, ::ffff:0:0/95) holds them too.
  bool Contains(const boost::asio::ip::address& peer) const;
};

// "10.0.0.0/8", "::1", "fd00::/8", "192.0.2.7"; nothing for anything else. A
// range inside ::ffff:0:0/96 ("::ffff:10.0.0.0/104") becomes the IPv4 range it
// maps ("10.0.0.0/8").
std::optional<AddressRange> ParseAddressRange(std::string_view text);

}  // namespace inbound
