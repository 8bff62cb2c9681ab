#include "outbound/idle_connections.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/loopback_listener.hpp"

namespace {

using namespace std::chrono_literals;
using outbound::IdleConnections;
using Clock = IdleConnections::Clock;

// Real loopback connections, since a request finds its connection by local port.
// Opens a connection for `host` that serves one request, ending at `at`.
int served(IdleConnections& idle, LoopbackListener& net, const char* host, Clock::time_point at) {
  const int fd = net.connect();
  idle.Opened(fd, host, at);
  const auto use = idle.InUse(LoopbackListener::localPort(fd));
  EXPECT_TRUE(use);
  if (use) idle.Released(*use, at);
  return fd;
}

TEST(IdleConnections, KeepsTheMostRecentlyUsedPerHostAndInAll) {
  LoopbackListener net;
  const Clock::time_point t0 = Clock::now();
  {
    IdleConnections idle(outbound::IdleLimits{90s, 2, 100});
    const int a1 = served(idle, net, "https://a:443", t0 + 1s);
    const int a2 = served(idle, net, "https://a:443", t0 + 2s);
    served(idle, net, "https://b:443", t0 + 2s);
    served(idle, net, "https://a:443", t0 + 3s);
    served(idle, net, "https://a:443", t0 + 4s);
    EXPECT_EQ(idle.PastTheLimits(t0 + 5s), (std::vector<int>{a1, a2}));
  }
  {
    IdleConnections idle(outbound::IdleLimits{90s, 2, 3});
    const int a = served(idle, net, "https://a:443", t0 + 1s);
    served(idle, net, "https://b:443", t0 + 2s);
    served(idle, net, "https://c:443", t0 + 3s);
    served(idle, net, "https://d:443", t0 + 4s);
    EXPECT_EQ(idle.PastTheLimits(t0 + 5s), std::vector<int>{a});
  }
}

TEST(IdleConnections, AConnectionInUseIsNeverClosed) {
  LoopbackListener net;
  IdleConnections idle(outbound::IdleLimits{90s, 0, 100});
  const Clock::time_point t0 = Clock::now();
  const int fd = net.connect();
  idle.Opened(fd, "https://a:443", t0);
  const auto first = idle.InUse(LoopbackListener::localPort(fd));
  const auto second = idle.InUse(LoopbackListener::localPort(fd));  // multiplexed
  ASSERT_TRUE(first && second);
  idle.Released(*first, t0 + 1s);
  EXPECT_EQ(idle.PastTheLimits(t0 + 200s), std::vector<int>{});
  idle.Released(*second, t0 + 201s);
  EXPECT_EQ(idle.PastTheLimits(t0 + 202s), std::vector<int>{fd});
}

// Connections that have never carried a request are still setting up: only the
// lifetime closes them.
TEST(IdleConnections, UnusedConnectionsCloseOnceTheLifetimeHasPassed) {
  IdleConnections idle(outbound::IdleLimits{90s, 2, 100});
  const Clock::time_point t0 = Clock::now();
  idle.Opened(10, "https://a:443", t0);
  idle.Opened(11, "https://a:443", t0 + 30s);
  EXPECT_EQ(idle.PastTheLimits(t0 + 89s), std::vector<int>{});
  EXPECT_EQ(idle.PastTheLimits(t0 + 90s), std::vector<int>{10});
  EXPECT_TRUE(idle.AnyCondemned());
  EXPECT_EQ(idle.PastTheLimits(t0 + 95s), std::vector<int>{}) << "reported once";
  EXPECT_EQ(idle.PastTheLimits(t0 + 120s), std::vector<int>{11});
  idle.Closed(10);
  idle.Closed(11);
  EXPECT_FALSE(idle.AnyCondemned());
}

TEST(IdleConnections, ConnectionsStillSettingUpAreNotCountedAgainstTheHostLimit) {
  IdleConnections idle(outbound::IdleLimits{90s, 2, 100});
  const Clock::time_point t0 = Clock::now();
  for (int fd = 10; fd < 14; ++fd) idle.Opened(fd, "https://a:443", t0);
  EXPECT_EQ(idle.PastTheLimits(t0 + 5s), std::vector<int>{});
}

TEST(IdleConnections, AReopenedDescriptorIsANewConnection) {
  IdleConnections idle(outbound::IdleLimits{90s, 2, 100});
  const Clock::time_point t0 = Clock::now();
  idle.Opened(10, "https://a:443", t0);
  idle.Closed(10);
  idle.Opened(10, "https://b:443", t0 + 60s);
  EXPECT_EQ(idle.PastTheLimits(t0 + 100s), std::vector<int>{});
  EXPECT_EQ(idle.PastTheLimits(t0 + 150s), std::vector<int>{10});
}

}  // namespace
