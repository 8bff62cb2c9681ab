// admin_config.cpp -- the keys of the "admin" section of config.json, and its address form
#include "admin/admin_config.hpp"

#include <charconv>

std::optional<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  unsigned short number = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (err != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  // An IPv6 address must be bracketed, so that its last group is not taken for the port.
  if (ec || address.is_v6() != bracketed) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, number);
}

namespace {

using namespace config_decoder;

// The text is kept as written, an address or not.
Verdict setListen(AdminConfig& c, std::string_view text) {
  c.ListenText = WellFormed(text);
  c.Listen = ParseListenAddress(text);
  return c.Listen ? Taken() : Refused();
}

constexpr Field kFields[] = {
    Text<setListen>("listen",
                    "\"admin.listen\" must be an address and a port, such as \"127.0.0.1:9181\" "
                    "or \"[::1]:9181\""),
};

}  // namespace

const config_decoder::Keys<AdminConfig> kAdminKeys{{kFields}};
