// server.hpp -- listening and serving on the event loops

#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/client_limits.hpp"
#include "http/listen_address.hpp"
#include "http/router.hpp"

namespace http {

// How an accept failure that may pass (descriptors or memory running out) is told
// apart from one that ends serving.
bool IsTemporaryAcceptError(int err);

// The wait before the next accept: 5 ms after the first failure in a row, doubling up to 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// Runs the task that accepts connections on `loop`. However it ends, with the
// text it returns or with an exception escaping it, `ended` receives the text
// for the fatal entry: serving never ends unnoticed.
void SpawnAcceptTask(boost::asio::io_context& loop, boost::asio::awaitable<std::string> task,
                     std::function<void(std::string)> ended);

// What serving does around its requests.
struct ServeOptions {
  // Runs once the port is bound and listening, before the first accept.
  std::function<void()> listening;
  // When set, a peer it turns down is answered 403 before anything is read;
  // it receives the peer's address as the log shows it.
  std::function<bool(const boost::asio::ip::tcp::endpoint& peer)> admit;
  // Told, for each connection `admit` turned down, whether the peer sent
  // anything before it was closed: a bare connect is no request.
  std::function<void(bool sentSomething)> turnedDown;
  // When set, the connections of the listener on the port are held to these
  // bounds; one beyond their number is answered 503 before anything is read.
  const ClientLimits* limits = nullptr;
  // When set, SIGTERM and SIGINT stop the server cleanly: it stops accepting,
  // answers each request in progress with its connection closed, waits for
  // them at most `drainLimit`, then calls `stopped` with the number still in
  // progress (cut short). A second signal ends the process at once.
  std::function<void(unsigned cutShort)> stopped;
  // Work begun outside any request (the queue's deliveries): at the signal
  // `stopStarting` is called so that no more begins, and the drain also waits,
  // within the same limit, until `workInProgress` says none is left.
  std::function<void()> stopStarting;
  std::function<unsigned()> workInProgress;
  std::chrono::milliseconds drainLimit{10000};
  // Further listeners on the same event loops, each with routes of its own
  // and the same limits, but none of `admit`'s checks nor `limits`' bounds.
  struct Listener {
    boost::asio::ip::tcp::endpoint at;
    std::string shown;  // the address as configured, for error texts
    const Router* router = nullptr;
  };
  std::vector<Listener> more;
};

// Binds TCP `at`, its port on every local address when it names no host (one
// dual-stack socket where the system has IPv6), and serves HTTP/1.x with one coroutine per
// connection on `threads` threads, the calling one among them, so it must be called on a thread
// whose stack is the relay's own size (a StackThread). Returns only when serving has ended on an
// error, with the error's text.
std::string ListenAndServe(const ListenAddress& at, const Router& router, unsigned threads,
                           const ServeOptions& options = {});

}  // namespace http
