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
  if (p.is_v4() != network.is_v4()) return false;
  if (p.is_v4()) return samePrefix(p.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  return samePrefix(p.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
  const size_t slash = text.find('/');
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  AddressRange range{unmapped(address), 0};
  const unsigned most = range.network.is_v4() ? 32 : 128;
  range.prefix = most;
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    const auto [end, err] = std::from_chars(bits.data(), bits.data() + bits.size(), range.prefix);
    if (err != std::errc() || end != bits.data() + bits.size() || bits.empty() ||
        range.prefix > most) {
      return std::nullopt;
    }
  }
  return range;
}

}  // namespace inbound
