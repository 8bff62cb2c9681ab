// Any text as an entry of inbound.allow. A range that is read holds its own
// network, reads back the same from its own text, never keeps a mapped IPv4
// range in IPv6 form, and treats every IPv4 peer and its mapped form alike.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "inbound/address_range.hpp"

namespace ip = boost::asio::ip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ip::address_v4 kPeers4[] = {
      ip::make_address_v4("0.0.0.0"),         ip::make_address_v4("10.1.2.3"),
      ip::make_address_v4("127.0.0.1"),       ip::make_address_v4("192.0.2.7"),
      ip::make_address_v4("255.255.255.255"),
  };
  static const ip::address kPeers6[] = {
      ip::make_address("::"),          ip::make_address("::1"),
      ip::make_address("fd00::1"),     ip::make_address("::fffe:1:2"),
      ip::make_address("2001:db8::1"), ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
  };

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto range = inbound::ParseAddressRange(text);
  if (!range) return 0;

  const bool v4 = range->network.is_v4();
  if (range->prefix > (v4 ? 32u : 128u)) __builtin_trap();
  if (!v4 && range->network.to_v6().is_v4_mapped() && range->prefix >= 96) __builtin_trap();
  // A range holds its own address, unless that address is IPv4-mapped in a
  // range too wide to be read as IPv4: such a peer is matched as IPv4.
  const bool mappedNetwork = !v4 && range->network.to_v6().is_v4_mapped();
  if (!mappedNetwork && !range->Contains(range->network)) __builtin_trap();

  const auto again =
      inbound::ParseAddressRange(range->network.to_string() + "/" + std::to_string(range->prefix));
  if (!again || again->prefix != range->prefix || again->network.is_v4() != v4) __builtin_trap();
  if (v4 ? again->network.to_v4() != range->network.to_v4()
         : again->network.to_v6().to_bytes() != range->network.to_v6().to_bytes()) {
    __builtin_trap();
  }

  for (const auto& peer : kPeers4) {
    const bool inside = range->Contains(ip::address(peer));
    if (range->Contains(ip::address(ip::make_address_v6(ip::v4_mapped, peer))) != inside) {
      __builtin_trap();
    }
  }
  for (const auto& peer : kPeers6) (void)range->Contains(peer);
  return 0;
}
