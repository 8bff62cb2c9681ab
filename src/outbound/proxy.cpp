// proxy.cpp -- the proxy decision from HTTPS_PROXY and NO_PROXY, by the relay's own rules

#include "outbound/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "base/trim.hpp"

namespace outbound {
namespace {

// Decides for each target whether a request goes through the proxy or directly. The constructor
// parses both settings once into a proxy address, address rules and domain rules; ProxyFor then
// only reads them and returns an empty string for a direct connection. Rules are lowercased when
// parsed and hosts when looked up, so matching is a plain byte comparison. IPv4 and IPv6 addresses
// share one 16-byte form, which lets a single prefix test serve both.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A variable set to an empty string counts as unset, so the second name is still tried. The result
// views the environment's own storage; the constructor copies what it keeps.
std::string_view firstSet(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Splits "host:port" or "[v6]:port"; a bare host, or a bare IPv6 address, has no port.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    // Without a closing bracket the whole entry stays the host, with no port.
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  const size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return;  // none, or bare IPv6
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

}  // namespace

std::optional<ProxyDecider::Address> ProxyDecider::parseAddress(std::string_view text) {
  const std::string s(text);
  Address a{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xFF;
    std::memcpy(&a[12], &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

bool ProxyDecider::inPrefix(const Address& a, const Address& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 12 bits, the first byte is compared whole and the second under 0xF0. Zero bits skip the
    // loop and match every address.
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

ProxyDecider::ProxyDecider(std::string_view httpsProxy, std::string_view noProxy) {
  httpsProxy = trim::Blanks(httpsProxy);
  if (!httpsProxy.empty()) {
    proxy_ = httpsProxy.find("://") == std::string_view::npos ? "http://" + std::string(httpsProxy)
                                                              : std::string(httpsProxy);
  }
  while (!noProxy.empty()) {
    // Without a further comma, npos is clamped to the length, so the last entry is taken whole and
    // the loop ends.
    const size_t comma = std::min(noProxy.find(','), noProxy.size());
    const std::string entry = lower(trim::Blanks(noProxy.substr(0, comma)));
    noProxy.remove_prefix(std::min(comma + 1, noProxy.size()));
    if (entry.empty()) continue;
    if (entry == "*") {
      allDirect_ = true;
      return;
    }
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      const auto net = parseAddress(std::string_view(entry).substr(0, slash));
      char* end = nullptr;
      const long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      const bool v4 = net && entry.find(':') == std::string::npos;
      const long maxBits = v4 ? 32 : 128;
      // Missing digits, trailing text or a length out of range drops the entry; it never becomes a
      // domain rule.
      if (net && end != entry.c_str() + slash + 1 && *end == '\0' && bits >= 0 && bits <= maxBits) {
        ipRules_.push_back({*net, static_cast<int>(v4 ? bits + 96 : bits), ""});
      }
      continue;
    }
    std::string_view host, port;
    splitHostPort(entry, host, port);
    if (host.empty()) continue;
    if (const auto ip = parseAddress(host)) {
      ipRules_.push_back({*ip, 128, std::string(port)});
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches subdomains only. Plain "example.com" gets
    // the same suffix but also matches itself; the leading dot keeps "notexample.com" out.
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    DomainRule rule{std::string(host), false, std::string(port)};
    if (host.front() != '.') {
      rule.alsoExact = true;
      rule.suffix = "." + rule.suffix;
    }
    domainRules_.push_back(std::move(rule));
  }
}

ProxyDecider ProxyDecider::FromEnvironment() {
  return ProxyDecider(firstSet("HTTPS_PROXY", "https_proxy"), firstSet("NO_PROXY", "no_proxy"));
}

std::string ProxyDecider::ProxyFor(std::string_view scheme, std::string_view rawHost,
                                   unsigned port) const {
  if (proxy_.empty() || allDirect_ || lower(scheme) != "https") return {};
  if (rawHost.size() >= 2 && rawHost.front() == '[' && rawHost.back() == ']') {
    rawHost = rawHost.substr(1, rawHost.size() - 2);
  }
  const std::string host = lower(rawHost);
  const std::string portText = std::to_string(port);
  if (host == "localhost") return {};
  const auto ip = parseAddress(host);
  if (ip) {
    static const Address kLoopback6 = [] {
      Address a{};
      a[15] = 1;
      return a;
    }();
    static const Address kLoopback4 = *parseAddress("127.0.0.0");
    if (*ip == kLoopback6 || inPrefix(*ip, kLoopback4, 104)) return {};
    for (const IpRule& rule : ipRules_) {
      if (inPrefix(*ip, rule.address, rule.prefixBits) &&
          (rule.port.empty() || rule.port == portText)) {
        return {};
      }
    }
  }
  // An address that no address rule matched is still tried against the domain rules.
  for (const DomainRule& rule : domainRules_) {
    const bool suffix =
        host.size() >= rule.suffix.size() &&
        host.compare(host.size() - rule.suffix.size(), rule.suffix.size(), rule.suffix) == 0;
    const bool exact = rule.alsoExact && host == std::string_view(rule.suffix).substr(1);
    if ((suffix || exact) && (rule.port.empty() || rule.port == portText)) return {};
  }
  return proxy_;
}

}  // namespace outbound
