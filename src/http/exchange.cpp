// exchange.cpp -- one request and its answer: read the head, route, answer or refuse, and the
// counts of requests in flight
//
// Everything here lives only while a request is being served: the parser, the
// answer and its fields are in the frame of ServeRequest, not in the connection,
// so that a connection sitting idle between requests costs none of it.
#include "http/exchange.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <memory_resource>
#include <utility>

#include "base/error.hpp"
#include "http/limits.hpp"
#include "http/log_pass.hpp"
#include "http/peer.hpp"
#include "http/request_parser.hpp"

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

std::string describeBodyError(const beast::error_code& ec, size_t buffered) {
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
    return "a chunk header or trailer longer than " + std::to_string(buffered) + " bytes";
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

// `arrived`, when given, is told of the first byte read, if one comes.
asio::awaitable<void> readUntilClosed(tcp::socket& socket, std::function<void()>* arrived) {
  char scratch[2048];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) co_return;
    if (n > 0 && arrived != nullptr && *arrived) std::exchange(*arrived, nullptr)();
  }
}

// Stops sending, then reads whatever the client still sends for a short while
// before closing, so that closing with unread input does not reset the
// connection and destroy the answer in flight.
asio::awaitable<void> closeGracefully(tcp::socket& socket,
                                      std::function<void()>* arrived = nullptr) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), kLingerOnClose);
  co_await (readUntilClosed(socket, arrived) || timer.async_wait(kTuple));
  socket.close(ignored);
}

using WriteResult = std::tuple<beast::error_code, size_t>;

// Writes under the answer's deadline when bounds are set. A client that has not
// taken the answer by then is cut off with a reset, which also drops what the
// kernel still holds for it: a plain close would keep that queued for minutes.
asio::awaitable<beast::error_code> written(tcp::socket& socket, const ConnectionBounds* bounds,
                                           asio::awaitable<WriteResult> write) {
  if (bounds != nullptr) {
    bounds->deadline.Start(std::chrono::steady_clock::now() + bounds->limits.answerWithin);
  }
  auto [ec, n] = co_await std::move(write);
  if (bounds == nullptr) co_return ec;
  bounds->deadline.Stop();
  if (ec && bounds->deadline.Passed()) {
    if (bounds->limits.refused)
      bounds->limits.refused(LimitRefusal::AnswerUnread, PeerText(socket));
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }
  co_return ec;
}

asio::awaitable<void> refuse(tcp::socket& socket, std::string_view statusAndReason,
                             const ConnectionBounds* bounds = nullptr) {
  const std::string answer = rawRefusal(statusAndReason);
  const auto ec =
      co_await written(socket, bounds, asio::async_write(socket, asio::buffer(answer), kTuple));
  if (!ec) co_await closeGracefully(socket);
}

// Logs a refusal the bounds made; the entry is on record before the answer goes out.
asio::awaitable<void> noteRefusal(const ConnectionBounds& bounds, LimitRefusal why,
                                  tcp::socket& socket) {
  if (!bounds.limits.refused) co_return;
  bounds.limits.refused(why, PeerText(socket));
  co_await EntriesWritten();
}

asio::awaitable<void> refuseSlowHead(const ConnectionBounds& bounds, tcp::socket& socket) {
  co_await noteRefusal(bounds, LimitRefusal::HeadTooSlow, socket);
  co_await refuse(socket, "408 Request Timeout", &bounds);
}

asio::awaitable<void> refuseLargeHead(const ConnectionBounds* bounds, tcp::socket& socket) {
  if (bounds != nullptr) co_await noteRefusal(*bounds, LimitRefusal::HeadTooLarge, socket);
  co_await refuse(socket, "431 Request Header Fields Too Large", bounds);
}

// Reads the rest of the message, the body within its own deadline when bounds are set.
asio::awaitable<std::tuple<beast::error_code, size_t>> readRest(tcp::socket& socket,
                                                                beast::flat_buffer& buffer,
                                                                RequestParser& parser,
                                                                ConnectionBounds* bounds) {
  if (bounds != nullptr) {
    bounds->deadline.Start(std::chrono::steady_clock::now() + bounds->limits.bodyWithin);
  }
  auto result = co_await bhttp::async_read(socket, buffer, parser, kTuple);
  if (bounds != nullptr) bounds->deadline.Stop();
  co_return result;
}

// One request as the handler sees it, reading its body from the connection on demand.
class ConnectionRequest final : public Request {
 public:
  ConnectionRequest(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                    ConnectionBounds* bounds)
      : socket_(socket), buffer_(buffer), parser_(parser), bounds_(bounds) {}

  std::string_view Method() const override { return parser_.method; }
  std::string_view Target() const override { return parser_.target; }
  std::string_view Authorization() const override { return parser_.authorization; }
  std::string Peer() const override { return PeerText(socket_); }

  asio::awaitable<Body> ReadBody() override {
    bodyRequested_ = true;
    if (!parser_.is_done()) {
      if (parser_.expectContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        const auto ec = co_await written(
            socket_, bounds_, asio::async_write(socket_, asio::buffer(kContinue), kTuple));
        if (ec) {
          broken_ = true;
          co_return Body{{}, Error{AsClause(ec.message())}};
        }
      }
      parser_.collectBody(kMaxBodyBytes);
      auto [ec, n] = co_await readRest(socket_, buffer_, parser_, bounds_);
      if (ec) {
        broken_ = true;
        if (bounds_ != nullptr && bounds_->deadline.Passed()) {
          co_return Body{
              {},
              Error{"the body did not arrive within " + DeadlineText(bounds_->limits.bodyWithin)}};
        }
        co_return Body{{}, Error{describeBodyError(ec, buffer_.max_size())}};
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
  ConnectionBounds* bounds_;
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

}  // namespace

asio::awaitable<bool> ServeRequest(tcp::socket& socket, beast::flat_buffer& buffer,
                                   const Router& router, ConnectionBounds* bounds) {
  const InProgress counted;
  const size_t headLimit = bounds != nullptr ? bounds->limits.headBytes : kMaxHeadBytes;
  // Read here rather than in a coroutine of its own: this runs for every request.
  RequestLine line;
  size_t searched = 0;
  while ((line = ExamineRequestLine(buffer, searched, headLimit)) == RequestLine::NeedMore) {
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    if (ec) {
      if (bounds != nullptr && bounds->deadline.Passed()) co_await refuseSlowHead(*bounds, socket);
      co_return false;
    }
    buffer.commit(n);
  }
  switch (line) {
    case RequestLine::Complete:
    case RequestLine::NeedMore:
      break;
    case RequestLine::Idle:
      co_return true;
    case RequestLine::Malformed:
      co_await refuse(socket, "400 Bad Request", bounds);
      co_return false;
    case RequestLine::UnsupportedVersion:
      co_await refuse(socket, "505 HTTP Version Not Supported", bounds);
      co_return false;
    case RequestLine::TooLong:
      co_await refuseLargeHead(bounds, socket);
      co_return false;
  }
  RequestParser parser(headLimit);
  auto [ec, headBytes] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
  if (bounds != nullptr) bounds->deadline.Stop();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ||
      (!ec && headBytes > headLimit)) {
    co_await refuseLargeHead(bounds, socket);
    co_return false;
  }
  if (ec && bounds != nullptr && bounds->deadline.Passed()) {
    co_await refuseSlowHead(*bounds, socket);
    co_return false;
  }
  if (ec && (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
             ec.category() != kParseErrors)) {
    co_return false;  // the client left, or the socket failed: nobody to answer
  }
  if (ec) {
    co_await refuse(socket, "400 Bad Request", bounds);
    co_return false;
  }

  const auto headRead = std::chrono::steady_clock::now();
  ConnectionRequest request(socket, buffer, parser, bounds);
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
      auto [skipError, skipped] = co_await readRest(socket, buffer, parser, bounds);
      if (skipError == bhttp::error::buffer_overflow) {
        co_await refuse(socket, "400 Bad Request", bounds);
        co_return false;
      }
      if (skipError) keepAlive = false, unreadInput = true;
    }
  }

  std::byte fieldSpace[512];
  std::pmr::monotonic_buffer_resource fieldArena(fieldSpace, sizeof fieldSpace);
  Answer res{std::piecewise_construct, std::make_tuple(), std::make_tuple(&fieldArena)};
  if (!buildResponse(w, parser, keepAlive, res)) {
    co_await refuse(socket, "414 URI Too Long", bounds);
    co_return false;
  }
  co_await EntriesWritten();  // what the log says of a request is on record before its answer
  if (co_await written(socket, bounds, bhttp::async_write(socket, res, kTuple))) co_return false;
  if (w.WhenWritten()) w.WhenWritten()(std::chrono::steady_clock::now() - headRead);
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

asio::awaitable<void> ForbidConnection(tcp::socket socket,
                                       std::function<void(bool sentSomething)> told) {
  static constexpr std::string_view kBody = "Forbidden\n";
  std::string answer =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: " +
      std::string(httpDate()) + "\r\nContent-Length: " + std::to_string(kBody.size()) +
      "\r\nConnection: close\r\n\r\n";
  answer.append(kBody);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  // Told as soon as a byte comes, so that a client which reads its 403 and
  // then looks at the figures finds its request counted.
  bool sent = false;
  std::function<void()> arrived = [&sent, &told] {
    sent = true;
    if (told) told(true);
  };
  boost::system::error_code ignored;
  if (ec && socket.available(ignored) > 0) arrived();
  if (!ec) co_await closeGracefully(socket, &arrived);
  if (!sent && told) told(false);
}

asio::awaitable<void> RefuseConnection(tcp::socket socket, std::string_view statusAndReason) {
  co_await refuse(socket, statusAndReason);
}

unsigned RequestsInProgress() { return requestsInProgress.load(std::memory_order_relaxed); }

void CloseAfterEachAnswer() { closeAfterEachAnswer.store(true, std::memory_order_relaxed); }

}  // namespace http
