#include "outbound/outbound_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "support/loopback_listener.hpp"

namespace {

using namespace std::chrono_literals;

struct Outcome {
  outbound::PostResult result;
  std::chrono::milliseconds took{};
};

Outcome post(outbound::OutboundClient& client, const std::string& url) {
  boost::asio::io_context io;
  Outcome out;
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, client.Post(url, "{}", "application/json"),
                        [&](std::exception_ptr, outbound::PostResult r) { out.result = r; });
  io.run();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return out;
}

outbound::OutboundSettings quickLimits() {
  outbound::OutboundSettings s;
  s.connectTimeout = 1500ms;
  s.tlsTimeout = 300ms;
  return s;
}

TEST(ConnectionSetUpLimits, ATcpPeerThatNeverSpeaksTlsRunsOutOfTheTlsLimit) {
  LoopbackListener peer(16);  // accepted by the kernel, never answered
  outbound::OutboundClient client(quickLimits());
  const Outcome o = post(client, "https://127.0.0.1:" + std::to_string(peer.port()) + "/x");
  ASSERT_TRUE(o.result.error);
  EXPECT_EQ(o.result.error->message, "TLS handshake timed out: not complete within 300 ms");
  EXPECT_LT(o.took, 1200ms);  // the connect limit would have taken longer
}

TEST(ConnectionSetUpLimits, AConnectWithNoAnswerRunsOutOfTheConnectLimit) {
  LoopbackListener peer(0);
  peer.fillQueue();
  outbound::OutboundClient client(quickLimits());
  const Outcome o = post(client, "https://127.0.0.1:" + std::to_string(peer.port()) + "/x");
  ASSERT_TRUE(o.result.error);
  EXPECT_EQ(o.result.error->message,
            "connection timed out: name resolution and TCP connect not complete within 1500 ms");
  EXPECT_GE(o.took, 1500ms);
}

}  // namespace
