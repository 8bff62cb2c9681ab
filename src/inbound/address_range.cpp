// address_range.cpp -- addresses and CIDR ranges of inbound.allow

#include "inbound/address_range.hpp"

#include <array>
#include <charconv>
#include <string>

namespace inbound {
namespace {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

template <size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                unsigned bits) {
  for (size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

bool AddressRange::Contains(const ip::address& peer) const {
  const ip::address p = unmapped(peer);
  if (network.is_v4()) {
    return p.is_v4() && samePrefix(p.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  }
  // IPv4 peers are matched as IPv4 only, as the configuration's readers expect:
  // an IPv6 range such as ::/0 does not admit them.
  return p.is_v6() && samePrefix(p.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
  const size_t slash = text.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  const unsigned most = address.is_v4() ? 32 : 128;
  unsigned prefix = most;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    const auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (err != std::errc() || end != bits.data() + bits.size() || bits.empty() || prefix > most) {
      return std::nullopt;
    }
  }
  // Within ::ffff:0:0/96 the last 32 bits are an IPv4 address, so such a range
  // is that IPv4 range. A shorter prefix reaches beyond the mapped block and
  // stays an IPv6 range.
  constexpr unsigned kMappedBits = 96;
  if (address.is_v6() && address.to_v6().is_v4_mapped() && prefix >= kMappedBits) {
    return AddressRange{unmapped(address), prefix - kMappedBits};
  }
  return AddressRange{address, prefix};
}

}  // namespace inbound
