/*
 * Checks when a request goes through a proxy and when it goes direct. Each test builds a
 * ProxyDecider, either from an address and an exclusion list or from the environment, then asks
 * ProxyFor with a scheme, host and port; an empty answer means direct. The environment test
 * changes variables of the whole process, so it clears them at its end.
 */
#include "outbound/proxy.hpp"

#include <gtest/gtest.h>

namespace {

struct ProxyCase {
  const char* noProxy;
  const char* host;
  unsigned port;
  bool viaProxy;
};

TEST(ProxyDecider, NoProxyListAndLoopbackGoDirect) {
  const ProxyCase cases[] = {
      {"", "api.telegram.org", 443, true},
      {"", "localhost", 443, false},
      {"", "127.0.0.1", 443, false},
      {"", "127.9.9.9", 443, false},
      {"", "[::1]", 443, false},
      {"", "::ffff:127.0.0.1", 443, false},
      {"*", "api.telegram.org", 443, false},
      {"telegram.org", "api.telegram.org", 443, false},
      {"telegram.org", "telegram.org", 443, false},
      {"telegram.org", "nottelegram.org", 443, true},
      {".telegram.org", "telegram.org", 443, true},
      {".telegram.org", "api.telegram.org", 443, false},
      {"*.telegram.org", "api.telegram.org", 443, false},
      {"*.telegram.org", "telegram.org", 443, true},
      {"API.Telegram.ORG", "api.telegram.org", 443, false},
      {" other.org , api.telegram.org ", "api.telegram.org", 443, false},
      {"api.telegram.org:8443", "api.telegram.org", 443, true},
      {"api.telegram.org:443", "api.telegram.org", 443, false},
      {"10.0.0.0/8", "10.1.2.3", 443, false},
      {"10.0.0.0/8", "11.1.2.3", 443, true},
      {"10.0.0.0/8", "api.telegram.org", 443, true},
      {"2001:db8::/32", "[2001:db8::5]", 443, false},
      {"2001:db8::/32", "[2001:db9::5]", 443, true},
      {"192.0.2.7", "192.0.2.7", 443, false},
      {"192.0.2.7:80", "192.0.2.7", 443, true},
      {"[2001:db8::1]:443", "[2001:db8::1]", 443, false},
      {"2001:db8::1", "[2001:db8::1]", 443, false},
  };
  for (const ProxyCase& c : cases) {
    const outbound::ProxyDecider d("http://proxy.local:3128", c.noProxy);
    EXPECT_EQ(!d.ProxyFor("https", c.host, c.port).empty(), c.viaProxy)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyDecider, ProxyAddressForms) {
  EXPECT_EQ(outbound::ProxyDecider("proxy.local:3128", "").ProxyFor("https", "a.org", 443),
            "http://proxy.local:3128");
  EXPECT_EQ(outbound::ProxyDecider("socks5://p:1080", "").ProxyFor("https", "a.org", 443),
            "socks5://p:1080");
  EXPECT_EQ(outbound::ProxyDecider("", "").ProxyFor("https", "a.org", 443), "");
  // Plain HTTP is reached only by a redirect and goes direct.
  EXPECT_EQ(outbound::ProxyDecider("p:1", "").ProxyFor("http", "a.org", 80), "");
}

TEST(ProxyDecider, EnvironmentPrecedence) {
  struct Env {
    const char *upper, *lower, *want;
  };
  // The upper-case variable wins if it has a value; set but empty counts the same as unset, so
  // rows two and three both give lower:2.
  const Env cases[] = {
      {"http://upper:1", "http://lower:2", "http://upper:1"},
      {"", "http://lower:2", "http://lower:2"},
      {nullptr, "http://lower:2", "http://lower:2"},
      {nullptr, nullptr, ""},
  };
  for (const Env& e : cases) {
    // A null pointer stands for an unset variable, which setenv can't express, hence the two
    // calls.
    e.upper ? setenv("HTTPS_PROXY", e.upper, 1) : unsetenv("HTTPS_PROXY");
    e.lower ? setenv("https_proxy", e.lower, 1) : unsetenv("https_proxy");
    setenv("NO_PROXY", "", 1);
    setenv("no_proxy", "api.telegram.org", 1);
    const auto d = outbound::ProxyDecider::FromEnvironment();
    // An empty NO_PROXY gives way to no_proxy, which sends this host direct.
    EXPECT_EQ(d.ProxyFor("https", "api.telegram.org", 443), "");
    // This host is not in no_proxy, so the answer shows which proxy variable was taken.
    EXPECT_EQ(d.ProxyFor("https", "example.org", 443), e.want);
  }
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
}

}  // namespace
