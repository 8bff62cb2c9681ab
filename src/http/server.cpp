// server.cpp -- listeners, event loops, accept back-off and the clean stop

#include "http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/stack_thread.hpp"
#include "http/connection.hpp"
#include "http/exchange.hpp"
#include "http/heap_trim.hpp"
#include "http/log_pass.hpp"
#include "http/peer.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts TCP connections and spreads them over a pool of event loops, one thread to each.
// ListenAndServe binds the listeners on the first loop, spawns an acceptLoop for each there, and
// blocks in LoopPool::run until a loop-ending error calls `ended`. An accepted socket goes to the
// next loop in turn, where it is served or, past a check or bound, refused. The accept tasks,
// `ended` and stopOnSignal all run on the first loop, so the flag, counter and acceptors they
// share need no lock.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A client whose host vanished never closes its connection; probes find it, so
// its descriptor and coroutine do not stay for the rest of the run.
constexpr int kProbeIdleSeconds = 30;
constexpr int kProbeIntervalSeconds = 30;
// A silent peer is dropped after about 150 s: 30 s idle, then four probes 30 s apart.
constexpr int kProbesUnanswered = 4;

// Failures are ignored: a connection that cannot be probed is still served.
template <typename Socket>
void keepProbing(Socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kProbeIdleSeconds, sizeof kProbeIdleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kProbeIntervalSeconds, sizeof kProbeIntervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kProbesUnanswered, sizeof kProbesUnanswered);
}

std::string listenError(std::string_view operation, const boost::system::error_code& ec) {
  return "listen tcp " + std::string(operation) + ": " + AsClause(ec.message());
}

// One event loop per thread, each owning the connections handed to it, so
// that requests never contend for a shared scheduler's lock.
class LoopPool {
 public:
  // A count of 0 still gives one loop, which first() and run() rely on. The work guards keep an
  // idle loop's run() from returning before stop().
  explicit LoopPool(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      keepRunning_.push_back(asio::make_work_guard(*loops_.back()));
    }
  }
  asio::io_context& first() { return *loops_.front(); }
  // Round robin: with three loops the connections go to 0, 1, 2, 0. The plain counter is enough
  // because only accept tasks call this, all on the first loop's thread.
  asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }
  void run();
  void stop() {
    for (auto& loop : loops_) loop->stop();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  // Declared after loops_ so that the guards are destroyed before the contexts they refer to.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
  size_t next_ = 0;
};

// Returns only when serving must end, with the text for the fatal entry.
asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, const Router& router,
                                        std::string address, LoopPool& loops,
                                        const ServeOptions& options) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    asio::io_context& loop = loops.next();
    // The accept completes on the acceptor's loop, but the new socket belongs to `loop`. kTuple
    // hands back the error as a value instead of throwing, so it can be judged below.
    auto [ec, socket] = co_await acceptor.async_accept(loop, kTuple);
    if (!ec) {
      // Only failures in a row lengthen the wait.
      delay = std::chrono::milliseconds{0};
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      keepProbing(socket);
      if (options.admit) {
        const tcp::endpoint peer = socket.remote_endpoint(ignored);
        // A peer whose address cannot be read, since it has already gone, is turned down without
        // asking `admit`.
        if (ignored || !options.admit(peer)) {
          // The refusal's entry is held on this loop, but the 403 goes out from
          // another: without the wait the answer could be read before the entry.
          co_await EntriesWritten();
          asio::co_spawn(loop, ForbidConnection(std::move(socket), options.turnedDown),
                         asio::detached);
          continue;
        }
      }
      // Checked after `admit`, so a peer that is not allowed gets 403 even when the server is
      // full. With a bound of 100, the connection arriving while 100 are open is refused.
      if (options.limits != nullptr && LimitedConnectionsOpen() >= options.limits->maxConnections) {
        if (options.limits->refused) {
          options.limits->refused(LimitRefusal::TooManyConnections,
                                  PeerText(socket.remote_endpoint(ignored)));
          co_await EntriesWritten();
        }
        asio::co_spawn(loop, RefuseConnection(std::move(socket), "503 Service Unavailable"),
                       asio::detached);
        continue;
      }
      ServeConnection(std::move(socket), router, options.limits);
      continue;
    }
    const std::string text = "accept tcp " + address + ": accept4: " + AsClause(ec.message());
    // Only system errors carry an errno value that the list can be asked about. A closed
    // acceptor's error is not on it, so closing ends this task.
    if (ec.category() == boost::system::system_category() && IsTemporaryAcceptError(ec.value())) {
      delay = NextAcceptDelay(delay);
      logger::Print("http: Accept error: " + text + "; retrying in " + logger::FormatDelay(delay));
      // Waiting on a timer leaves the first loop free to serve its connections, which may release
      // the descriptors or memory that ran out.
      asio::steady_timer timer(acceptor.get_executor(), delay);
      co_await timer.async_wait(kTuple);
      continue;
    }
    co_return text;
  }
}

// Waits for the first signal, then stops cleanly; a second one ends the process at once.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals,
                                   const std::vector<tcp::acceptor*>& acceptors, bool& stopping,
                                   const ServeOptions& options) {
  auto [ec, signal] = co_await signals.async_wait(kTuple);
  if (ec) co_return;
  // Registered before the drain begins, so a second signal is heard while this coroutine waits
  // below.
  signals.async_wait([](boost::system::error_code e, int) {
    if (e) return;
    logger::Fatal("\U0001F6D1 A second signal: stopping at once");
  });
  // Must be set before the acceptors close: closing ends the accept tasks, and `ended` would
  // otherwise stop the loops in the middle of the drain.
  stopping = true;
  boost::system::error_code ignored;
  for (tcp::acceptor* a : acceptors) a->close(ignored);  // a connection from now on is refused
  CloseAfterEachAnswer();
  if (options.stopStarting) options.stopStarting();
  const auto busy = [&options] {
    return RequestsInProgress() > 0 || (options.workInProgress && options.workInProgress() > 0);
  };
  const auto deadline = std::chrono::steady_clock::now() + options.drainLimit;
  asio::steady_timer poll(signals.get_executor());
  // Polls every 10 ms. Awaiting the timer rather than sleeping lets requests on this same loop
  // finish.
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(kTuple);
  }
  // Zero when the requests finished in time. Outside work still running at the limit is not in
  // this number.
  options.stopped(RequestsInProgress());
}

// Runs one loop on the calling thread until it is stopped. The objects above the for loop are made
// once, so they outlast an exception; asio allows run() to be called again after one without a
// restart.
void runGuarded(asio::io_context& io) {
  const LogPerPass logging(io);
  const WarmWaitsOnThisThread warm(io);
  const DeadlinesOnThisThread deadlines(io);
  const HeapTrimOnThisThread trim;
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // One connection's fault must not stop the server for everyone else.
      logger::Print(std::string("http: internal error: ") + e.what());
    }
  }
}

// The calling thread runs the first loop: main starts the relay on a StackThread.
void LoopPool::run() {
  // With four loops this starts three threads, and the caller is the fourth. The joins return once
  // stop() has ended every loop, so no thread still uses a loop when the pool is destroyed.
  std::vector<std::unique_ptr<StackThread>> threads;
  for (size_t i = 1; i < loops_.size(); ++i) {
    threads.push_back(std::make_unique<StackThread>([&io = *loops_[i]] { runGuarded(io); }));
  }
  runGuarded(*loops_.front());
  for (auto& t : threads) t->Join();
}

}  // namespace

void SpawnAcceptTask(asio::io_context& loop, asio::awaitable<std::string> task,
                     std::function<void(std::string)> ended) {
  asio::co_spawn(
      loop, std::move(task), [ended = std::move(ended)](std::exception_ptr e, std::string text) {
        // An exception_ptr can be read only by rethrowing it. The text is empty in this case, so
        // it is filled in here before `ended` gets it.
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            text = std::string("http: accepting stopped on an internal error: ") + ex.what();
          } catch (...) {
            text = "http: accepting stopped on an internal error";
          }
        }
        ended(std::move(text));
      });
}

// Takes errno values. Anything not listed, such as EBADF, ends the accept task for good.
bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  // Zero means no failure before this one, and doubling it would stay zero. The waits run 5, 10,
  // 20, 40, 80, 160, 320, 640 and then 1000 ms, as 1280 is cut to the limit.
  if (previous.count() == 0) return milliseconds{5};
  return std::min(previous * 2, milliseconds{1000});
}

std::string ListenAndServe(const ListenAddress& at, const Router& router, unsigned threads,
                           const ServeOptions& options) {
  // Declared before the acceptors, so it is destroyed after them: they are bound to its first
  // loop.
  LoopPool loops(threads);
  tcp::acceptor acceptor(loops.first());
  boost::system::error_code ec;
  const unsigned short port = at.port;
  tcp::endpoint endpoint;
  std::string address = ListenText(at);
  if (at.host) {
    endpoint = tcp::endpoint(*at.host, port);
    acceptor.open(endpoint.protocol(), ec);
  } else {
    acceptor.open(tcp::v6(), ec);
    endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
    address = "[::]:" + std::to_string(port);
    if (!ec) {
      // Lets the one IPv6 socket take IPv4 peers too, which then appear as ::ffff:a.b.c.d. A
      // failure here is reported below as a socket error.
      acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
      // No IPv6 on this host: every IPv4 address then.
      acceptor.open(tcp::v4(), ec);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
      address = "0.0.0.0:" + std::to_string(port);
    }
  }
  const std::string atText = ListenText(at);
  if (ec) return listenError(atText + ": socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return listenError(atText + ": bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenError(atText + ": listen", ec);
  std::vector<std::unique_ptr<tcp::acceptor>> more;
  // One listener that cannot be opened, bound or listened on ends the call before anything is
  // served and before `listening` is told.
  for (const ServeOptions::Listener& l : options.more) {
    auto& a = *more.emplace_back(std::make_unique<tcp::acceptor>(loops.first()));
    const std::string shown = "listen tcp " + l.shown;
    if (a.open(l.at.protocol(), ec); ec) return shown + ": socket: " + AsClause(ec.message());
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (a.bind(l.at, ec); ec) return shown + ": bind: " + AsClause(ec.message());
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
      return shown + ": listen: " + AsClause(ec.message());
    }
  }
  if (options.listening) options.listening();

  std::string fatalError = "http: server stopped";
  bool stopping = false;
  // stop() makes loops.run() return below, so the text stored here becomes the result of
  // ListenAndServe.
  const auto ended = [&](std::string text) {
    if (stopping) return;  // the acceptor was closed on purpose
    fatalError = std::move(text);
    loops.stop();
  };
  SpawnAcceptTask(loops.first(), acceptLoop(acceptor, router, address, loops, options), ended);
  // Default options: no `admit` and no limits for the further listeners. The accept tasks keep a
  // reference to it, so it must live as long as the loops run.
  const ServeOptions unchecked;
  // The signal handler closes every listener through these pointers; `more` no longer changes from
  // here on.
  std::vector<tcp::acceptor*> all{&acceptor};
  for (size_t i = 0; i < more.size(); ++i) {
    SpawnAcceptTask(
        loops.first(),
        acceptLoop(*more[i], *options.more[i].router, options.more[i].shown, loops, unchecked),
        ended);
    all.push_back(more[i].get());
  }
  asio::signal_set signals(loops.first());
  if (options.stopped) {
    signals.add(SIGTERM);
    signals.add(SIGINT);
    asio::co_spawn(loops.first(), stopOnSignal(signals, all, stopping, options), asio::detached);
  }
  // The handler is in place: a signal held back since start-up is taken now.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Changes the mask of this thread, which runs the first loop; the threads that loops.run()
  // starts afterwards inherit it.
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  loops.run();
  return fatalError;
}

}  // namespace http
