// connection.cpp -- an accepted connection between its requests: the waits, warm or peeking
//
// A connection spends nearly all its life waiting, and ten thousand may wait at
// once, so a waiting connection holds its socket and one byte: it peeks, and no
// coroutine, buffer or parser exists until a request arrives. Peeking costs a
// second system call per request, though, and a connection that has just
// answered is likely to be asked again soon: for a second it waits warm instead,
// reading straight into a page its loop lends, then gives the page back and
// peeks. serveWhileBusy stays here with the waits, because it ends in one.
#include "http/connection.hpp"

#include <sys/mman.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "http/client_limits.hpp"
#include "http/exchange.hpp"
#include "http/heap_trim.hpp"
#include "http/limits.hpp"
#include "http/peer.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// Bytes read at once for a new request: a whole typical notification.
constexpr size_t kReadAhead = 4096;

using Clock = std::chrono::steady_clock;
using WarmHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// A connection that has just answered waits for its next request with a page to
// read it into: one read instead of a peek and a read. One that stays quiet this
// long gives the page back and waits by peeking, holding no buffer.
constexpr auto kWarmFor = std::chrono::seconds(1);
constexpr size_t kPageBytes = 4096;
// Free pages a loop keeps beyond those lent out, while any connection is warm.
// The rest, or all once none is, go back to the system at the next sweep: a
// pass returns the pages of all its requests before it lends any again.
constexpr size_t kSparePages = 16;

// Pages are mapped one by one, apart from the heap, so that giving them back
// leaves no holes among the small objects that idle connections keep.
char* mapPage() {
  void* p = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}
void unmapPage(char* page) { munmap(page, kPageBytes); }

// What a connection held to client limits carries besides: its place in the
// count and its deadline. Made only for such connections, so that the others
// wait as small as they did.
struct Bounded {
  Bounded(const ClientLimits& l, tcp::socket& socket) : limits(l), deadline(socket) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(l.sendQueueBytes), ignored);
  }
  const ClientLimits& limits;
  CountedConnection counted;
  Deadline deadline;
};

// All that a connection holds between requests: its socket, and the byte it
// peeks at, or while warm a page. No coroutine lives while it waits; one starts
// when a request does.
struct WaitingConnection {
  WaitingConnection(tcp::socket s, const Router& r, const ClientLimits* limits)
      : socket(std::move(s)),
        router(r),
        bounded(limits != nullptr ? std::make_unique<Bounded>(*limits, socket) : nullptr) {}
  ~WaitingConnection();
  WaitingConnection(const WaitingConnection&) = delete;
  WaitingConnection& operator=(const WaitingConnection&) = delete;
  tcp::socket socket;
  const Router& router;
  std::unique_ptr<Bounded> bounded;
  WarmHook warm;
  Clock::time_point warmSince;
  char* page = nullptr;
  bool cooling = false;
  char probe = 0;
};

// The warm waits of one loop, and the pages they read into.
struct WarmLoop {
  explicit WarmLoop(asio::io_context& loop) : sweep(loop) {}
  ~WarmLoop() {
    for (char* page : spare) unmapPage(page);
  }
  char* takePage() {
    ++lent;
    if (spare.empty()) return mapPage();
    char* page = spare.back();
    spare.pop_back();
    return page;
  }
  void givePage(char* page) {
    --lent;
    spare.push_back(page);
  }
  void keepSpares(size_t keep) {
    while (spare.size() > keep) {
      unmapPage(spare.back());
      spare.pop_back();
    }
  }
  // Once a second while any connection waits warm: those warm for kWarmFor are
  // told to cool down. Their read is cancelled, and they go on by peeking.
  void keepSweeping() {
    if (sweeping) return;
    sweeping = true;
    sweep.expires_after(kWarmFor);
    sweep.async_wait([this](boost::system::error_code ec) {
      if (ec) return;  // the loop is ending
      sweeping = false;
      const Clock::time_point cutoff = Clock::now() - kWarmFor;
      for (WaitingConnection& c : waiting) {
        if (!c.cooling && c.warmSince <= cutoff) {
          c.cooling = true;
          boost::system::error_code ignored;
          c.socket.cancel(ignored);
        }
      }
      if (!waiting.empty()) {
        keepSpares(lent + kSparePages);
        keepSweeping();
        return;
      }
      keepSpares(0);
    });
  }

  boost::intrusive::list<
      WaitingConnection,
      boost::intrusive::member_hook<WaitingConnection, WarmHook, &WaitingConnection::warm>,
      boost::intrusive::constant_time_size<false>>
      waiting;
  std::vector<char*> spare;
  size_t lent = 0;
  asio::steady_timer sweep;
  bool sweeping = false;
};

thread_local WarmLoop* warmLoop = nullptr;

WaitingConnection::~WaitingConnection() {
  if (page != nullptr) {
    if (warmLoop != nullptr) {
      warmLoop->givePage(page);
    } else {
      unmapPage(page);
    }
  }
  TrimHeapOnceQuiet(socket.get_executor());
}

void awaitRequest(std::unique_ptr<WaitingConnection> c);
void awaitRequestWarm(std::unique_ptr<WaitingConnection> c);

// Memory of exactly an operation's size. Asio hands an operation a recycled block
// when it has one, and after a request those blocks are as large as its largest
// operation; a wait that may last for days should not keep one.
template <class T>
struct ExactSize {
  using value_type = T;
  ExactSize() = default;
  template <class U>
  ExactSize(const ExactSize<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  friend bool operator==(const ExactSize&, const ExactSize&) { return true; }
};

// Serves requests while their bytes keep coming, then goes back to waiting.
// `first` is what a warm wait read, if it read anything.
asio::awaitable<void> serveWhileBusy(std::unique_ptr<WaitingConnection> c, size_t first) {
  Bounded* bounded = c->bounded.get();
  beast::flat_buffer buffer(bounded != nullptr ? BufferedBytesFor(bounded->limits.headBytes)
                                               : kMaxBufferedBytes);
  buffer.reserve(kReadAhead);
  if (c->page != nullptr) {
    buffer.commit(asio::buffer_copy(buffer.prepare(first), asio::buffer(c->page, first)));
    warmLoop->givePage(std::exchange(c->page, nullptr));
  }
  std::optional<ConnectionBounds> bounds;
  if (bounded != nullptr) bounds.emplace(ConnectionBounds{bounded->limits, bounded->deadline});
  do {
    // A request's head is due within the limit of its first byte, the first
    // request's within that of the connection's start.
    if (bounded != nullptr && !bounded->deadline.Running()) {
      bounded->deadline.Start(Clock::now() + bounded->limits.headWithin);
    }
    if (!co_await ServeRequest(c->socket, buffer, c->router, bounds ? &*bounds : nullptr)) {
      co_return;
    }
  } while (buffer.size() > 0);  // a pipelined request already read
  awaitRequestWarm(std::move(c));
}

void reportInternalError(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logger::Print(std::string("http: connection ended on an internal error: ") + ex.what());
  } catch (...) {
  }
}

// A connection that never sent its first request in time is closed without an
// answer, as there is nothing to answer; the refusal is logged all the same.
void noteSilentPastDeadline(const WaitingConnection& c) {
  if (c.bounded == nullptr || !c.bounded->deadline.Passed() || !c.bounded->limits.refused) return;
  c.bounded->limits.refused(LimitRefusal::HeadTooSlow, PeerText(c.socket));
}

// Peeks at one byte, so that the wait holds no read buffer; the request is then
// read in as few calls as it can.
void awaitRequest(std::unique_ptr<WaitingConnection> c) {
  tcp::socket& socket = c->socket;
  auto buffer = asio::buffer(&c->probe, 1);
  socket.async_receive(
      buffer, tcp::socket::message_peek,
      asio::bind_allocator(
          ExactSize<void>(), [c = std::move(c)](boost::system::error_code ec, size_t) mutable {
            if (ec) {
              noteSilentPastDeadline(*c);
              return;  // closed, past its deadline, or the loop is stopping
            }
            const auto loop = c->socket.get_executor();
            asio::co_spawn(loop, serveWhileBusy(std::move(c), 0), reportInternalError);
          }));
}

// Reads straight into a page while the connection is warm (see kWarmFor).
void awaitRequestWarm(std::unique_ptr<WaitingConnection> c) {
  if (warmLoop == nullptr) {
    awaitRequest(std::move(c));
    return;
  }
  c->page = warmLoop->takePage();
  c->warmSince = Clock::now();
  c->cooling = false;
  warmLoop->waiting.push_back(*c);
  warmLoop->keepSweeping();
  tcp::socket& socket = c->socket;
  auto buffer = asio::buffer(c->page, kPageBytes);
  socket.async_receive(
      buffer,
      asio::bind_allocator(
          ExactSize<void>(), [c = std::move(c)](boost::system::error_code ec, size_t n) mutable {
            c->warm.unlink();
            if (ec == asio::error::operation_aborted && c->cooling && warmLoop != nullptr) {
              warmLoop->givePage(std::exchange(c->page, nullptr));
              awaitRequest(std::move(c));
              return;
            }
            if (ec) return;  // closed, or the loop is stopping
            const auto loop = c->socket.get_executor();
            asio::co_spawn(loop, serveWhileBusy(std::move(c), n), reportInternalError);
          }));
}

}  // namespace

struct WarmWaitsOnThisThread::Loop {
  explicit Loop(asio::io_context& loop) : warm(loop) {}
  WarmLoop warm;
};

WarmWaitsOnThisThread::WarmWaitsOnThisThread(asio::io_context& loop)
    : loop_(std::make_unique<Loop>(loop)) {
  warmLoop = &loop_->warm;
}

WarmWaitsOnThisThread::~WarmWaitsOnThisThread() { warmLoop = nullptr; }

void ServeConnection(tcp::socket socket, const Router& router, const ClientLimits* limits) {
  const auto loop = socket.get_executor();
  const Clock::time_point accepted = Clock::now();
  // Started on the socket's own loop, which may not be the accepting thread's.
  asio::dispatch(loop, [c = std::make_unique<WaitingConnection>(std::move(socket), router, limits),
                        accepted]() mutable {
    if (c->bounded != nullptr) c->bounded->deadline.Start(accepted + c->bounded->limits.headWithin);
    awaitRequest(std::move(c));
  });
}

}  // namespace http
