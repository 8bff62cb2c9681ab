// proxy.hpp -- the proxy decision from the environment

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace outbound {

// Decides, per destination, whether an HTTPS request goes through the proxy named
// by the environment. The rules: the first non-empty of HTTPS_PROXY and
// https_proxy names the proxy (a value without scheme is an HTTP proxy); the first
// non-empty of NO_PROXY and no_proxy lists hosts, domains, IP addresses and CIDR
// ranges, each optionally with a port, that go direct, and a lone "*" sends
// everything direct; localhost and loopback addresses never use the proxy.
class ProxyDecider {
 public:
  ProxyDecider(std::string_view httpsProxy, std::string_view noProxy);

  // Reads the four variables; meant to be called once per process.
  static ProxyDecider FromEnvironment();

  // The proxy URL to use for scheme://host:port, or empty to go direct. Plain
  // HTTP destinations (only reached by a redirect) always go direct.
  std::string ProxyFor(std::string_view scheme, std::string_view host, unsigned port) const;

 private:
  using Address = std::array<std::uint8_t, 16>;  // IPv4 held as IPv4-mapped IPv6
  struct IpRule {
    Address address;
    int prefixBits;  // 128 for a single address
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // always starts with '.'
    bool alsoExact;      // "example.com" matches example.com itself, ".example.com" does not
    std::string port;
  };

  static std::optional<Address> parseAddress(std::string_view text);
  static bool inPrefix(const Address& a, const Address& net, int bits);

  std::string proxy_;
  bool allDirect_ = false;
  std::vector<IpRule> ipRules_;
  std::vector<DomainRule> domainRules_;
};

}  // namespace outbound
