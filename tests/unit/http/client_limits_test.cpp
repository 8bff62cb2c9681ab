// client_limits_test.cpp -- deadlines on real loopback sockets: order, cancellation, stopping
#include "http/client_limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connected pair on loopback; the relay's side waits to read, the client sends nothing.
struct Pair {
  // Both calls block, and the order matters on one thread: the listening socket's queue lets
  // connect finish before accept is called, whereas accept first would wait for a client that
  // never comes.
  explicit Pair(asio::io_context& io, tcp::acceptor& acceptor) : server(io), client(io) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket server;
  tcp::socket client;
  // Target of the pending read, so the Pair must stay alive and in place until that read's handler
  // has run.
  char byte = 0;
};

TEST(Deadlines, EachPassesAtItsTimeInTheOrderOfTheirTimesAndAStoppedOneNever) {
  asio::io_context io;
  // Declared before the Deadline objects, so it is destroyed after them.
  const http::DeadlinesOnThisThread deadlines(io);
  // Port 0 lets the system pick a free one; Pair asks the acceptor which it was.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Started out of order, as a first request's deadline (from its connection's
  // start) may come after a later connection's.
  const int afterMs[] = {300, 100, 200, 150};
  // Index of the 150 ms deadline, which would fall between two others if it were not stopped.
  const size_t stopped = 3;
  // Held by pointer because the vector grows while reads are pending, and moving a Pair would pull
  // the socket and byte from under them.
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<http::Deadline>> due;
  std::vector<size_t> order;
  std::vector<milliseconds> endedAfter(std::size(afterMs));
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < std::size(afterMs); ++i) {
    pairs.push_back(std::make_unique<Pair>(io, acceptor));
    due.push_back(std::make_unique<http::Deadline>(pairs[i]->server));
    due[i]->Start(start + milliseconds(afterMs[i]));
    asio::async_read(pairs[i]->server, asio::buffer(&pairs[i]->byte, 1),
                     [&, i](boost::system::error_code, size_t) {
                       order.push_back(i);
                       endedAfter[i] =
                           std::chrono::duration_cast<milliseconds>(Clock::now() - start);
                     });
  }
  due[stopped]->Stop();
  // The stopped one's read ends only when its client sends, after all the others.
  asio::steady_timer later(io, start + milliseconds(500));
  later.async_wait([&](boost::system::error_code) {
    asio::write(pairs[stopped]->client, asio::buffer("x", 1));
  });
  // Returns once no work is left: the four reads and the timer.
  io.run();
  // By time: 100, 200 and 300 ms are indexes 1, 2 and 0, then the stopped one at 500.
  EXPECT_EQ(order, (std::vector<size_t>{1, 2, 0, 3}));
  for (size_t i = 0; i < std::size(afterMs); ++i) {
    EXPECT_EQ(due[i]->Passed(), i != stopped) << i;
    if (i != stopped) {
      // Only a lower bound is checked, since a busy machine may run the handler late but never
      // early.
      EXPECT_GE(endedAfter[i].count(), afterMs[i]) << i;
    }
  }
  EXPECT_GE(endedAfter[stopped].count(), 500);
}

TEST(Deadlines, OneStartedAgainCountsFromTheNewTimeAndForgetsThatItPassed) {
  asio::io_context io;
  const http::DeadlinesOnThisThread deadlines(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Pair pair(io, acceptor);
  http::Deadline d(pair.server);
  d.Start(Clock::now() + milliseconds(20));
  bool firstEnded = false;
  asio::async_read(pair.server, asio::buffer(&pair.byte, 1),
                   [&](boost::system::error_code ec, size_t) { firstEnded = bool(ec); });
  io.run();
  ASSERT_TRUE(firstEnded);
  EXPECT_TRUE(d.Passed());
  // The io_context is not run again, so this second deadline cannot pass; only the state that
  // Start and Stop leave is checked.
  d.Start(Clock::now() + milliseconds(20));
  EXPECT_FALSE(d.Passed());
  EXPECT_TRUE(d.Running());
  d.Stop();
  EXPECT_FALSE(d.Running());
}

}  // namespace
