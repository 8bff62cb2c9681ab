// The raw bytes of one client connection through the HTTP parser, the head and
// body limits and the router, over a real loopback socket. Every input must end
// with the server closing the connection, and the server must stay up.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/connection.hpp"
#include "http/router.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::asio::awaitable<void> echoBody(http::ResponseWriter& w, http::Request& r) {
  http::Request::Body body = co_await r.ReadBody();
  if (body.error) {
    w.Error("Failed to read body", 400);
  } else {
    w.Reply(200, std::to_string(body.text.size()) + "\n");
  }
}

asio::awaitable<void> client(tcp::socket socket, std::string input) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(input), tuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char scratch[65536];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple);
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static http::Router router = [] {
    http::Router r;
    r.Handle("/notify", echoBody);
    return r;
  }();
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  // Connect and accept through the event loop: libFuzzer's own timer signal
  // would interrupt blocking calls and could leave a connection in the backlog.
  tcp::socket clientSide(io);
  tcp::socket serverSide(io);
  acceptor.async_accept(serverSide, [](boost::system::error_code ec) {
    if (ec) __builtin_trap();
  });
  clientSide.async_connect(acceptor.local_endpoint(), [](boost::system::error_code ec) {
    if (ec) __builtin_trap();
  });
  io.restart();
  io.run();
  serverSide.set_option(tcp::no_delay(true));
  clientSide.set_option(tcp::no_delay(true));
  http::ServeConnection(std::move(serverSide), router);
  asio::co_spawn(
      io, client(std::move(clientSide), std::string(reinterpret_cast<const char*>(data), size)),
      asio::detached);
  io.restart();
  io.run();
  return 0;
}
