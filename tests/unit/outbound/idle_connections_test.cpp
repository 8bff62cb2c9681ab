#include "outbound/idle_connections.hpp"

#include <gtest/gtest.h>

#include <string>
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

// A burst's connections rest for milliseconds between two of its requests: the
// cap must not close them then, only once they have rested for the settle time.
TEST(IdleConnections, TheHostCapWaitsUntilAConnectionHasRested) {
  LoopbackListener net;
  const Clock::time_point t0 = Clock::now();
  IdleConnections idle(outbound::IdleLimits{90s, 2, 100, 1s});
  const int a1 = served(idle, net, "https://a:443", t0);
  const int a2 = served(idle, net, "https://a:443", t0 + 10ms);
  const int a3 = served(idle, net, "https://a:443", t0 + 20ms);
  const int a4 = served(idle, net, "https://a:443", t0 + 30ms);
  EXPECT_EQ(idle.PastTheLimits(t0 + 40ms), std::vector<int>{});
  EXPECT_TRUE(idle.AnySettling(t0 + 40ms));
  EXPECT_EQ(idle.PastTheLimits(t0 + 999ms), std::vector<int>{});
  // a1 has rested 1 s and the others not yet: none of them counts, so a1 is kept.
  EXPECT_EQ(idle.PastTheLimits(t0 + 1000ms), std::vector<int>{});
  EXPECT_EQ(idle.PastTheLimits(t0 + 1030ms), (std::vector<int>{a1, a2}));
  EXPECT_FALSE(idle.AnySettling(t0 + 1030ms));
  EXPECT_EQ(idle.PastTheLimits(t0 + 60s), std::vector<int>{});
  EXPECT_EQ(idle.PastTheLimits(t0 + 90s + 20ms), std::vector<int>{a3});
  EXPECT_EQ(idle.PastTheLimits(t0 + 90s + 30ms), std::vector<int>{a4});
}

// A connection used again within the settle time rests from its latest request.
TEST(IdleConnections, ARequestOnASettlingConnectionStartsItsRestAgain) {
  LoopbackListener net;
  const Clock::time_point t0 = Clock::now();
  IdleConnections idle(outbound::IdleLimits{90s, 1, 100, 1s});
  const int a1 = served(idle, net, "https://a:443", t0);
  const int a2 = served(idle, net, "https://a:443", t0 + 100ms);
  const auto again = idle.InUse(LoopbackListener::localPort(a1));
  ASSERT_TRUE(again);
  EXPECT_EQ(idle.PastTheLimits(t0 + 500ms), std::vector<int>{});
  idle.Released(*again, t0 + 800ms);
  EXPECT_EQ(idle.PastTheLimits(t0 + 1500ms), std::vector<int>{});
  EXPECT_EQ(idle.PastTheLimits(t0 + 1800ms), std::vector<int>{a2});
  EXPECT_EQ(idle.PastTheLimits(t0 + 90s + 799ms), std::vector<int>{});
  EXPECT_EQ(idle.PastTheLimits(t0 + 90s + 800ms), std::vector<int>{a1});
}

// The settle time never keeps a connection past the lifetime, even one the
// limits would keep.
TEST(IdleConnections, TheLifetimeHoldsWhateverTheSettleTime) {
  LoopbackListener net;
  const Clock::time_point t0 = Clock::now();
  IdleConnections idle(outbound::IdleLimits{90s, 2, 100, 120s});
  const int a = served(idle, net, "https://a:443", t0);
  EXPECT_EQ(idle.PastTheLimits(t0 + 89s), std::vector<int>{});
  EXPECT_EQ(idle.PastTheLimits(t0 + 90s), std::vector<int>{a});
}

// The requests of a burst past the host's stream limit wait for a connection
// being set up instead of each opening one.
TEST(IdleConnections, ARequestWaitsForAConnectionBeingSetUpOnceTheHostMultiplexes) {
  LoopbackListener net;
  const Clock::time_point t0 = Clock::now();
  const std::string host = "https://a:443";
  IdleConnections idle(outbound::IdleLimits{});
  const int a = net.connect();
  idle.Opened(a, host, t0);
  // Nothing is known of the host yet: curl itself waits for its first connection.
  EXPECT_FALSE(idle.AwaitSetUp(host, t0, 40s));
  const auto first = idle.InUse(LoopbackListener::localPort(a));
  ASSERT_TRUE(first);
  const int b = net.connect();
  idle.Opened(b, host, t0 + 1ms);
  EXPECT_FALSE(idle.AwaitSetUp(host, t0 + 2ms, 40s))
      << "one request at a time: HTTP/1.1 needs a connection per request";
  const auto second = idle.InUse(LoopbackListener::localPort(a));
  ASSERT_TRUE(second);
  EXPECT_FALSE(idle.AwaitSetUp("https://b:443", t0 + 2ms, 40s)) << "another host";
  EXPECT_FALSE(idle.AwaitSetUp(host, t0 + 1ms + 40s, 40s))
      << "a set-up that takes longer than its limits is no reason to wait";
  EXPECT_TRUE(idle.AnySettingUp(host, t0 + 2ms, 40s));
  const std::uint64_t before = idle.SetUpsEnded(host);
  EXPECT_TRUE(idle.AwaitSetUp(host, t0 + 2ms, 40s));
  const auto onB = idle.InUse(LoopbackListener::localPort(b));
  ASSERT_TRUE(onB);
  EXPECT_NE(idle.SetUpsEnded(host), before) << "b is ready: the waiting request tries again";
  EXPECT_FALSE(idle.AnySettingUp(host, t0 + 3ms, 40s));
  idle.StoppedWaiting(host);
  EXPECT_FALSE(idle.AwaitSetUp(host, t0 + 3ms, 40s)) << "nothing is being set up";
  idle.Released(*first, t0 + 200ms);
  idle.Released(*second, t0 + 200ms);
  idle.Released(*onB, t0 + 200ms);
  // A connection whose set-up fails is closed, and that ends the wait too.
  idle.Opened(1000, host, t0 + 300ms);
  EXPECT_TRUE(idle.AwaitSetUp(host, t0 + 301ms, 40s)) << "a has multiplexed";
  const std::uint64_t beforeFailure = idle.SetUpsEnded(host);
  idle.Closed(1000);
  EXPECT_NE(idle.SetUpsEnded(host), beforeFailure);
  EXPECT_FALSE(idle.AnySettingUp(host, t0 + 302ms, 40s));
  idle.StoppedWaiting(host);
  // Once the connection that carried two at once is gone, nothing is known again.
  idle.Opened(1001, host, t0 + 400ms);
  idle.Closed(a);
  EXPECT_FALSE(idle.AwaitSetUp(host, t0 + 401ms, 40s));
}

// Each connection being set up is expected to carry as many requests as the
// fullest one does: the requests beyond that open the next connection at once
// rather than after the last one is ready.
TEST(IdleConnections, ABurstSetsUpTheConnectionsItNeedsSideBySide) {
  LoopbackListener net;
  const Clock::time_point t0 = Clock::now();
  const std::string host = "https://a:443";
  IdleConnections idle(outbound::IdleLimits{});
  const int a = net.connect();
  idle.Opened(a, host, t0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(idle.InUse(LoopbackListener::localPort(a)));
  // The fifth request opens b; b's streams are for it and the next three.
  idle.Opened(net.connect(), host, t0 + 1ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(idle.AwaitSetUp(host, t0 + 2ms, 40s)) << i;
  EXPECT_FALSE(idle.AwaitSetUp(host, t0 + 2ms, 40s)) << "the ninth opens c";
  idle.Opened(net.connect(), host, t0 + 3ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(idle.AwaitSetUp(host, t0 + 4ms, 40s)) << i;
  EXPECT_FALSE(idle.AwaitSetUp(host, t0 + 4ms, 40s)) << "the thirteenth opens d";
  // The six waiting go out again: they fit on b and c once those are ready.
  for (int i = 0; i < 6; ++i) idle.StoppedWaiting(host);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(idle.AwaitSetUp(host, t0 + 5ms, 40s)) << i;
}

}  // namespace
