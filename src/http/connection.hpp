// connection.hpp -- an accepted connection between its requests: the waits, warm or peeking
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/client_limits.hpp"
#include "http/router.hpp"

namespace http {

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
// With `limits`, it is counted among the open ones and held to their bounds.
void ServeConnection(boost::asio::ip::tcp::socket socket, const Router& router,
                     const ClientLimits* limits = nullptr);

}  // namespace http
