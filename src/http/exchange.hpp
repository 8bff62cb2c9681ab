// exchange.hpp -- one request and its answer: read the head, route, answer or refuse, and the
// counts of requests in flight
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <functional>

#include "http/client_limits.hpp"
#include "http/router.hpp"

namespace http {

// Requests whose first byte has arrived and whose answer is not yet written.
unsigned RequestsInProgress();

// From now on every answer closes its connection: the relay is stopping.
void CloseAfterEachAnswer();

// Answers 403 "Forbidden" without reading anything, then closes the connection;
// `told`, when set, learns whether the peer sent anything before the close.
boost::asio::awaitable<void> ForbidConnection(boost::asio::ip::tcp::socket socket,
                                              std::function<void(bool sentSomething)> told = {});

// Answers with the raw refusal `statusAndReason` ("503 Service Unavailable")
// without reading anything, then closes the connection.
boost::asio::awaitable<void> RefuseConnection(boost::asio::ip::tcp::socket socket,
                                              std::string_view statusAndReason);

// The bounds a connection is held to, and its deadline. While the head is
// read the deadline runs as the caller started it; the body gets one of its own.
struct ConnectionBounds {
  const ClientLimits& limits;
  Deadline& deadline;
};

// Reads, routes and answers one request whose first byte has arrived, in
// `buffer` or still on the socket. Returns whether the connection stays open for
// another; `buffer` then holds whatever of the next request has been read.
boost::asio::awaitable<bool> ServeRequest(boost::asio::ip::tcp::socket& socket,
                                          boost::beast::flat_buffer& buffer, const Router& router,
                                          ConnectionBounds* bounds = nullptr);

}  // namespace http
