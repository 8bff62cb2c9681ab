// client_limits.hpp -- the bounds a listener open to untrusted clients holds them to: the head's
// size, the deadlines of the head, the body and the answer, and the number of open connections
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list_hook.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

// Why a client was turned away by these bounds, for the log.
enum class LimitRefusal { HeadTooLarge, HeadTooSlow, AnswerUnread, TooManyConnections };

struct ClientLimits {
  // Rundeck's head is under 1 KiB; nginx takes 32 KiB by default, so nothing
  // that a TLS terminator in front lets through is refused here.
  std::size_t headBytes = 32 * 1024;
  // From the connection's start, or the request's first byte on a kept-alive
  // one, to the end of its head.
  std::chrono::milliseconds headWithin{10000};
  // From the end of the head to the end of the body: Rundeck waits 15 s for the
  // answer, so a body still coming after that is one nobody waits for.
  std::chrono::milliseconds bodyWithin{15000};
  // From the start of writing an answer to the kernel taking its last byte: a
  // client that reads nothing would otherwise keep its connection, and the
  // answers queued for it, for ever. Rundeck reads within the 15 s it waits.
  std::chrono::milliseconds answerWithin{15000};
  // What the kernel may queue to send on one connection. Left to itself it
  // grows the queue to megabytes for a client that sends requests and reads
  // nothing; an answer here is under 1 KiB, so this holds hundreds of them.
  int sendQueueBytes = 64 * 1024;
  unsigned maxConnections = 512;
  // Told of each refusal, with the peer as the log shows it.
  std::function<void(LimitRefusal, std::string_view peer)> refused;
};

// A deadline as the log words it: "10 s", or "1500 ms" when not whole seconds.
std::string DeadlineText(std::chrono::milliseconds d);

// Connections held to a ClientLimits that are open now, across all loops.
unsigned LimitedConnectionsOpen();

// Counts one such connection for as long as it lives.
class CountedConnection {
 public:
  CountedConnection();
  ~CountedConnection();
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;
};

struct DeadlineLoop;

// A deadline on one socket, run by the loop of the thread it is started on:
// once it passes, the socket's waits are cancelled and Passed() says why. A
// deadline costs no timer of its own: each loop keeps one for the earliest.
class Deadline {
 public:
  explicit Deadline(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void Start(std::chrono::steady_clock::time_point at);
  void Stop() { hook_.unlink(); }
  bool Running() const { return hook_.is_linked(); }
  bool Passed() const { return passed_; }

 private:
  friend struct DeadlineLoop;
  using Hook = boost::intrusive::list_member_hook<
      boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
  boost::asio::ip::tcp::socket& socket_;
  Hook hook_;
  std::chrono::steady_clock::time_point at_;
  bool passed_ = false;
};

// While it lives, deadlines started on this thread are kept by `loop`.
// Elsewhere (a test's or a fuzzer's own loop) a deadline never passes.
class DeadlinesOnThisThread {
 public:
  explicit DeadlinesOnThisThread(boost::asio::io_context& loop);
  ~DeadlinesOnThisThread();
  DeadlinesOnThisThread(const DeadlinesOnThisThread&) = delete;
  DeadlinesOnThisThread& operator=(const DeadlinesOnThisThread&) = delete;

 private:
  std::unique_ptr<DeadlineLoop> loop_;
};

}  // namespace http
