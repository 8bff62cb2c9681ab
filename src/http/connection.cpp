#include "http/connection.hpp"

#include <sys/mman.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/heap_trim.hpp"
#include "http/log_pass.hpp"
#include "http/peer.hpp"
#include "http/request_parser.hpp"
#include "base/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const boost::system::error_category& kParseErrors =
    beast::error_code(bhttp::error::bad_target).category();
// An unread body this small is skipped so the connection can carry the next request.
constexpr size_t kMaxSkippedBody = 256 * 1024;
// Bytes read at once for a new request: a whole typical notification.
constexpr size_t kReadAhead = 4096;
// How long a connection being closed on an error keeps reading, so the client
// gets the answer rather than a reset.
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);

std::atomic<unsigned> requestsInProgress{0};
std::atomic<bool> closeAfterEachAnswer{false};

// Counts a request from its first byte until its coroutine ends, however it ends.
struct InProgress {
  InProgress() { requestsInProgress.fetch_add(1, std::memory_order_relaxed); }
  ~InProgress() { requestsInProgress.fetch_sub(1, std::memory_order_relaxed); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
};

std::string describeBodyError(const beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    return "request body too large (over " + std::to_string(kMaxBodyBytes) + " bytes)";
  }
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream) {
    return "unexpected EOF: the client closed the connection before the body ended";
  }
  if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
    return "malformed chunked encoding";
  }
  if (ec == bhttp::error::buffer_overflow) {
    return "a chunk header or trailer longer than " + std::to_string(kMaxBufferedBytes) + " bytes";
  }
  return AsClause(ec.message());
}

// "Wed, 16 Dec 2026 06:12:56 GMT", made once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm gmt{};
    gmtime_r(&now, &gmt);
    length = std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    cachedSecond = now;
  }
  return {cached, length};
}

std::string rawRefusal(std::string_view statusAndReason) {
  std::string text = "HTTP/1.1 ";
  text.append(statusAndReason);
  text.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  text.append(statusAndReason);
  return text;
}

asio::awaitable<void> readUntilClosed(tcp::socket& socket) {
  char scratch[2048];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) co_return;
  }
}

// Stops sending, then reads whatever the client still sends for a short while
// before closing, so that closing with unread input does not reset the
// connection and destroy the answer in flight.
asio::awaitable<void> closeGracefully(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), kLingerOnClose);
  co_await (readUntilClosed(socket) || timer.async_wait(kTuple));
  socket.close(ignored);
}

asio::awaitable<void> refuse(tcp::socket& socket, std::string_view statusAndReason) {
  const std::string answer = rawRefusal(statusAndReason);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  if (!ec) co_await closeGracefully(socket);
}

// One request as the handler sees it, reading its body from the connection on demand.
class ConnectionRequest final : public Request {
 public:
  ConnectionRequest(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser)
      : socket_(socket), buffer_(buffer), parser_(parser) {}

  std::string_view Method() const override { return parser_.method; }
  std::string_view Target() const override { return parser_.target; }
  std::string_view Authorization() const override { return parser_.authorization; }
  std::string Peer() const override { return PeerText(socket_); }

  asio::awaitable<Body> ReadBody() override {
    bodyRequested_ = true;
    if (!parser_.is_done()) {
      if (parser_.expectContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
        if (ec) {
          broken_ = true;
          co_return Body{{}, Error{AsClause(ec.message())}};
        }
      }
      parser_.collectBody(kMaxBodyBytes);
      auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, kTuple);
      if (ec) {
        broken_ = true;
        co_return Body{{}, Error{describeBodyError(ec)}};
      }
    }
    co_return Body{std::move(parser_.body), std::nullopt};
  }

  // The body could not be read, so the connection's framing is lost.
  bool broken() const { return broken_; }
  bool bodyRequested() const { return bodyRequested_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool broken_ = false;
  bool bodyRequested_ = false;
};

// Serializes the handler's answer. Returns false when a header is too large to
// carry, which only a redirect to an enormous path can cause.
// The answer's header fields are allocated from a buffer in the request's own
// frame rather than one by one from the heap.
using AnswerFields = bhttp::basic_fields<std::pmr::polymorphic_allocator<char>>;
using Answer = bhttp::response<bhttp::string_body, AnswerFields>;

bool buildResponse(const ResponseWriter& w, const RequestParser& parser, bool keepAlive,
                   Answer& res) {
  try {
    res.result(w.Status());
    res.version(11);
    for (const auto& [name, value] : w.HeaderFields()) res.set(name, value);
    res.set(bhttp::field::date, httpDate());
    res.content_length(w.Body().size());
    if (!keepAlive) {
      res.set(bhttp::field::connection, "close");
    } else if (parser.version == 10) {
      res.set(bhttp::field::connection, "keep-alive");
    }
    if (parser.method != "HEAD") res.body() = w.Body();
    return true;
  } catch (const std::length_error&) {
    return false;
  }
}

// Reads, routes and answers one request whose first byte has arrived. Returns
// whether the connection stays open for another. Kept apart from the connection
// loop so that its state exists only while a request is being served, not while
// the connection sits idle.
asio::awaitable<bool> serveRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                   const Router& router) {
  const InProgress counted;
  // Read here rather than in a coroutine of its own: this runs for every request.
  RequestLine line;
  size_t searched = 0;
  while ((line = ExamineRequestLine(buffer, searched)) == RequestLine::NeedMore) {
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
  switch (line) {
    case RequestLine::Complete:
    case RequestLine::NeedMore:
      break;
    case RequestLine::Idle:
      co_return true;
    case RequestLine::Malformed:
      co_await refuse(socket, "400 Bad Request");
      co_return false;
    case RequestLine::UnsupportedVersion:
      co_await refuse(socket, "505 HTTP Version Not Supported");
      co_return false;
    case RequestLine::TooLong:
      co_await refuse(socket, "431 Request Header Fields Too Large");
      co_return false;
  }
  RequestParser parser;
  auto [ec, headBytes] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ||
      (!ec && headBytes > kMaxHeadBytes)) {
    co_await refuse(socket, "431 Request Header Fields Too Large");
    co_return false;
  }
  if (ec && (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
             ec.category() != kParseErrors)) {
    co_return false;  // the client left, or the socket failed: nobody to answer
  }
  if (ec) {
    co_await refuse(socket, "400 Bad Request");
    co_return false;
  }

  ConnectionRequest request(socket, buffer, parser);
  ResponseWriter w;
  co_await router.Serve(w, request);

  bool keepAlive = parser.keep_alive() && !request.broken() &&
                   !closeAfterEachAnswer.load(std::memory_order_relaxed);
  bool unreadInput = request.broken();
  if (keepAlive && !parser.is_done()) {
    if (parser.expectContinue && !request.bodyRequested()) {
      keepAlive = false;  // the client is still waiting for leave to send it
    } else {
      parser.skipBody(kMaxSkippedBody);
      auto [skipError, skipped] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
      if (skipError == bhttp::error::buffer_overflow) {
        co_await refuse(socket, "400 Bad Request");
        co_return false;
      }
      if (skipError) keepAlive = false, unreadInput = true;
    }
  }

  std::byte fieldSpace[512];
  std::pmr::monotonic_buffer_resource fieldArena(fieldSpace, sizeof fieldSpace);
  Answer res{std::piecewise_construct, std::make_tuple(), std::make_tuple(&fieldArena)};
  if (!buildResponse(w, parser, keepAlive, res)) {
    co_await refuse(socket, "414 URI Too Long");
    co_return false;
  }
  co_await EntriesWritten();  // what the log says of a request is on record before its answer
  auto [writeError, written] = co_await bhttp::async_write(socket, res, kTuple);
  if (writeError) co_return false;
  if (!keepAlive) {
    if (unreadInput || !parser.is_done()) {
      co_await closeGracefully(socket);
    } else {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
  co_return keepAlive;
}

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

// All that a connection holds between requests: its socket, and the byte it
// peeks at, or while warm a page. No coroutine lives while it waits; one starts
// when a request does.
struct WaitingConnection {
  WaitingConnection(tcp::socket s, const Router& r) : socket(std::move(s)), router(r) {}
  ~WaitingConnection();
  WaitingConnection(const WaitingConnection&) = delete;
  WaitingConnection& operator=(const WaitingConnection&) = delete;
  tcp::socket socket;
  const Router& router;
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
    sweep.async_wait([this](beast::error_code ec) {
      if (ec) return;  // the loop is ending
      sweeping = false;
      const Clock::time_point cutoff = Clock::now() - kWarmFor;
      for (WaitingConnection& c : waiting) {
        if (!c.cooling && c.warmSince <= cutoff) {
          c.cooling = true;
          beast::error_code ignored;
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
  beast::flat_buffer buffer(kMaxBufferedBytes);
  buffer.reserve(kReadAhead);
  if (c->page != nullptr) {
    buffer.commit(asio::buffer_copy(buffer.prepare(first), asio::buffer(c->page, first)));
    warmLoop->givePage(std::exchange(c->page, nullptr));
  }
  do {
    if (!co_await serveRequest(c->socket, buffer, c->router)) co_return;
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

// Peeks at one byte, so that the wait holds no read buffer; the request is then
// read in as few calls as it can.
void awaitRequest(std::unique_ptr<WaitingConnection> c) {
  tcp::socket& socket = c->socket;
  auto buffer = asio::buffer(&c->probe, 1);
  socket.async_receive(
      buffer, tcp::socket::message_peek,
      asio::bind_allocator(
          ExactSize<void>(), [c = std::move(c)](beast::error_code ec, size_t) mutable {
            if (ec) return;  // closed, or the loop is stopping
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
      buffer, asio::bind_allocator(
                  ExactSize<void>(), [c = std::move(c)](beast::error_code ec, size_t n) mutable {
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

asio::awaitable<void> ForbidConnection(tcp::socket socket) {
  static constexpr std::string_view kBody = "Forbidden\n";
  std::string answer =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: " +
      std::string(httpDate()) + "\r\nContent-Length: " + std::to_string(kBody.size()) +
      "\r\nConnection: close\r\n\r\n";
  answer.append(kBody);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  if (!ec) co_await closeGracefully(socket);
}

unsigned RequestsInProgress() { return requestsInProgress.load(std::memory_order_relaxed); }

void CloseAfterEachAnswer() { closeAfterEachAnswer.store(true, std::memory_order_relaxed); }

struct WarmWaitsOnThisThread::Loop {
  explicit Loop(asio::io_context& loop) : warm(loop) {}
  WarmLoop warm;
};

WarmWaitsOnThisThread::WarmWaitsOnThisThread(asio::io_context& loop)
    : loop_(std::make_unique<Loop>(loop)) {
  warmLoop = &loop_->warm;
}

WarmWaitsOnThisThread::~WarmWaitsOnThisThread() { warmLoop = nullptr; }

void ServeConnection(tcp::socket socket, const Router& router) {
  const auto loop = socket.get_executor();
  // Started on the socket's own loop, which may not be the accepting thread's.
  asio::dispatch(loop, [c = std::make_unique<WaitingConnection>(
                            std::move(socket), router)]() mutable { awaitRequest(std::move(c)); });
}

}  // namespace http
