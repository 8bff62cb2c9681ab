// admin_config.cpp -- the keys of the "admin" section of config.json, and its address form
#include "admin/admin_config.hpp"

#include "http/listen_address.hpp"

std::optional<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text) {
  const auto at = http::ParseListenAddress(text, false);
  if (!at) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(*at->host, at->port);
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
