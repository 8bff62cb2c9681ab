#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "http/router.hpp"

namespace http {

// Requests whose first byte has arrived and whose answer is not yet written.
unsigned RequestsInProgress();

// From now on every answer closes its connection: the relay is stopping.
void CloseAfterEachAnswer();

// Answers 403 "Forbidden" without reading anything, then closes the connection.
boost::asio::awaitable<void> ForbidConnection(boost::asio::ip::tcp::socket socket);

// While it lives, a connection on this thread's loop that has just answered
// waits for its next request with a page to read it into, for up to a second:
// one read per request instead of a peek and a read. Without it every wait peeks.
class WarmWaitsOnThisThread {
 public:
  explicit WarmWaitsOnThisThread(boost::asio::io_context& loop);
  ~WarmWaitsOnThisThread();
  WarmWaitsOnThisThread(const WarmWaitsOnThisThread&) = delete;
  WarmWaitsOnThisThread& operator=(const WarmWaitsOnThisThread&) = delete;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// Serves the requests of one accepted connection in turn until either side
// closes it. Returns at once; the connection lives on its socket's event loop.
void ServeConnection(boost::asio::ip::tcp::socket socket, const Router& router);

}  // namespace http
