#include "outbound/outbound_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A loopback listener that never accepts: with a backlog of 0 and its queue
// filled, further connects get no answer to their SYN.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  // Connects until the accept queue is full, so the next connect hangs.
  void fillQueue() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(100ms);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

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
  Listener peer(16);  // accepted by the kernel, never answered
  outbound::OutboundClient client(quickLimits());
  const Outcome o = post(client, "https://127.0.0.1:" + std::to_string(peer.port()) + "/x");
  ASSERT_TRUE(o.result.error);
  EXPECT_EQ(o.result.error->message, "TLS handshake timed out: not complete within 300 ms");
  EXPECT_LT(o.took, 1200ms);  // the connect limit would have taken longer
}

TEST(ConnectionSetUpLimits, AConnectWithNoAnswerRunsOutOfTheConnectLimit) {
  Listener peer(0);
  peer.fillQueue();
  outbound::OutboundClient client(quickLimits());
  const Outcome o = post(client, "https://127.0.0.1:" + std::to_string(peer.port()) + "/x");
  ASSERT_TRUE(o.result.error);
  EXPECT_EQ(o.result.error->message,
            "connection timed out: name resolution and TCP connect not complete within 1500 ms");
  EXPECT_GE(o.took, 1500ms);
}

}  // namespace
