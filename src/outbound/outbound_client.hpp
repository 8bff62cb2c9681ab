// outbound_client.hpp -- the process-wide HTTPS client

#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/cross_thread_result.hpp"
#include "base/error.hpp"
#include "outbound/idle_connections.hpp"
#include "outbound/proxy.hpp"

namespace outbound {

// How one POST ended: an answer (its status code and text), or a failure to get one.
struct PostResult {
  long status = 0;
  std::string statusText;       // e.g. "401 Unauthorized"
  MaybeError error;             // set when no answer was obtained
  bool phraseFromPeer = false;  // the phrase is the server's own words, not the fixed table's
  // Only when the request asked for them: the answer's body (at most
  // kMaxAnswerBytes; cut short when the server is slow to send it) and its
  // Retry-After value.
  std::string answerBody;
  std::string retryAfter;
  bool answerCut = false;  // the body went past the request's bound and was cut there

  static PostResult Failure(std::string message) {
    PostResult r;
    r.error = Error{std::move(message)};
    return r;
  }
};

inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// A GET whose answer's body is read, for an API beside the Bot API: its own
// headers and trusted roots, no redirect followed (its headers could carry a
// credential to another host), and a time by which it ends, answered or not.
struct GetRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string caFile;                // the only trusted root when set; else the process's
  std::size_t maxAnswerBytes = 1024 * 1024;
  std::chrono::steady_clock::time_point deadline;
};

// Whether a request waits for the answer's body or ends at its head.
enum class AnswerBody { Skip, Read };

struct OutboundSettings {
  ProxyDecider proxy{"", ""};
  // The trusted roots: a bundle file and a directory of hashed certificates;
  // either may be empty, which adds nothing.
  std::string caFile = "/etc/ssl/certs/ca-certificates.crt";
  std::string caDir = "/etc/ssl/certs";
  // Name resolution plus the TCP connect (and a proxy's tunnel), then the TLS handshake.
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds tlsTimeout{10000};
  IdleLimits idle;
  std::chrono::milliseconds answerTimeout{12000};

  // Proxy and trusted roots from the environment, read once.
  static OutboundSettings FromEnvironment();
};

// One HTTPS client for the whole process: a libcurl multi handle driven by a
// thread of its own, so a transfer never blocks an I/O thread. Concurrent
// requests to one host share a single HTTP/2 connection where the server speaks
// it; idle connections are kept for reuse. Redirects are followed here, not by
// curl, so that only the redirect codes meant for it are followed.
class OutboundClient {
 public:
  explicit OutboundClient(OutboundSettings settings);
  ~OutboundClient();
  OutboundClient(const OutboundClient&) = delete;
  OutboundClient& operator=(const OutboundClient&) = delete;

  // The process-wide client, made on first use from the environment.
  static OutboundClient& Process();

  // Sends one POST; the calling coroutine resumes on its own executor when the
  // answer's head has arrived (and, with AnswerBody::Read, its body) or the
  // transfer failed.
  boost::asio::awaitable<PostResult> Post(std::string url, std::string body,
                                          std::string contentType,
                                          AnswerBody answer = AnswerBody::Skip);

  // Sends one GET as `request` says; a redirect is the answer, not followed.
  boost::asio::awaitable<PostResult> Get(GetRequest request);

  using Completion = ResultSink<PostResult>;

 private:
  void enqueueGet(GetRequest request, std::unique_ptr<Completion> done);
  void enqueue(std::string url, std::string body, std::string contentType, AnswerBody answer,
               std::unique_ptr<Completion> done);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline boost::asio::awaitable<PostResult> OutboundClient::Post(std::string url, std::string body,
                                                               std::string contentType,
                                                               AnswerBody answer) {
  return AwaitWorker<PostResult>([this, url = std::move(url), body = std::move(body),
                                  contentType = std::move(contentType),
                                  answer](std::unique_ptr<Completion> done) mutable {
    enqueue(std::move(url), std::move(body), std::move(contentType), answer, std::move(done));
  });
}

inline boost::asio::awaitable<PostResult> OutboundClient::Get(GetRequest request) {
  return AwaitWorker<PostResult>(
      [this, request = std::move(request)](std::unique_ptr<Completion> done) mutable {
        enqueueGet(std::move(request), std::move(done));
      });
}

}  // namespace outbound
