#include "outbound/outbound_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "support/loopback_listener.hpp"

namespace {

using namespace std::chrono_literals;

struct Outcome {
  outbound::PostResult result;
  std::chrono::milliseconds took{};
};

Outcome post(outbound::OutboundClient& client, const std::string& url,
             outbound::AnswerBody answer = outbound::AnswerBody::Skip) {
  boost::asio::io_context io;
  Outcome out;
  const auto started = std::chrono::steady_clock::now();
  boost::asio::co_spawn(io, client.Post(url, "{}", "application/json", answer),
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

// A plain HTTP/1.1 peer on loopback that answers the first request of its first
// connection and keeps it alive. Then, dying after reading, it reads the second
// whole and closes without an answer, as a server does that goes down after
// acting on a request; otherwise it closes the connection idle, before the
// second comes. Any later connection's requests are answered. Counts every
// request it reads.
class AnswersOnceThenCloses {
 public:
  explicit AnswersOnceThenCloses(bool afterReading)
      : afterReading_(afterReading), server_([this] { serve(); }) {}
  ~AnswersOnceThenCloses() {
    stop_ = true;
    server_.join();
  }
  unsigned short port() { return listener_.port(); }
  int requests() const { return requests_; }

 private:
  // Reads one request of `{}` as its body; false once the peer has closed.
  bool readRequest(int fd, std::string& pending) {
    while (pending.find("\r\n\r\n") == std::string::npos || pending.size() < headEnd(pending) + 2) {
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      pending.append(chunk, static_cast<size_t>(n));
    }
    pending.erase(0, headEnd(pending) + 2);
    ++requests_;
    return true;
  }
  static size_t headEnd(const std::string& s) { return s.find("\r\n\r\n") + 4; }

  void serve() {
    for (int connection = 0; !stop_; ++connection) {
      const int fd = listener_.acceptWithin(std::chrono::milliseconds(100));
      if (fd < 0) {
        --connection;
        continue;
      }
      std::string pending;
      for (int request = 0; readRequest(fd, pending); ++request) {
        if (connection == 0 && request == 1) break;
        static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        if (connection == 0 && !afterReading_) break;
      }
      ::close(fd);
    }
  }

  const bool afterReading_;
  LoopbackListener listener_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread server_;
};

TEST(Resending, ARequestThatWentOutOnAConnectionThatThenDiedIsNotSentAgain) {
  AnswersOnceThenCloses peer(true);
  outbound::OutboundClient client(quickLimits());
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/bot/sendMessage";
  const Outcome first = post(client, url, outbound::AnswerBody::Read);
  ASSERT_FALSE(first.result.error) << first.result.error->message;
  EXPECT_EQ(first.result.answerBody, "ok");
  // The second goes out on the kept connection, which dies once it is read.
  const Outcome second = post(client, url, outbound::AnswerBody::Read);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(peer.requests(), 2);
  ASSERT_TRUE(second.result.error);
  EXPECT_EQ(second.result.error->message,
            "the connection closed after the request was sent and before any answer; it is not "
            "sent again, as it may have arrived");
}

TEST(Resending, AConnectionClosedWhileIdleIsNotReusedAndTheRequestGoesOnANewOne) {
  AnswersOnceThenCloses peer(false);
  outbound::OutboundClient client(quickLimits());
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/bot/sendMessage";
  ASSERT_FALSE(post(client, url, outbound::AnswerBody::Read).result.error);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the close has arrived
  const Outcome second = post(client, url, outbound::AnswerBody::Read);
  ASSERT_FALSE(second.result.error) << second.result.error->message;
  EXPECT_EQ(second.result.answerBody, "ok");
  EXPECT_EQ(peer.requests(), 2);
}

}  // namespace
