// listen_address.cpp -- the "host:port" form of a listening address, read and shown
#include "http/listen_address.hpp"

#include <charconv>

namespace http {

// Turns listening addresses from text into `ListenAddress` and back. The split is at the last
// colon, the port is read first, and an empty host leaves `host` unset.
std::optional<ListenAddress> ParseListenAddress(std::string_view text, bool hostMayBeLeftOut) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || (colon == 0 && !hostMayBeLeftOut)) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  ListenAddress at;
  // Reading into an unsigned short makes "65536" fail as out of range and "-1" as no number; "80x"
  // parses but stops short of the end, which the next line checks.
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), at.port);
  if (err != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  if (host.empty()) return at;
  const bool bracketed = host.front() == '[';
  if (bracketed) {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  }
  // The address reader stops at a NUL, which would leave the rest unread.
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  at.host = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || at.host->is_v6() != bracketed) return std::nullopt;
  return at;
}

std::string ListenText(const ListenAddress& at) {
  std::string text;
  if (at.host) {
    const bool v6 = at.host->is_v6();
    if (v6) text += '[';
    text += at.host->to_string();
    if (v6) text += ']';
  }
  text += ':';
  text += std::to_string(at.port);
  return text;
}

}  // namespace http
