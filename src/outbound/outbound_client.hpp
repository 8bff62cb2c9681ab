#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "cross_thread_result.hpp"
#include "error.hpp"
#include "outbound/idle_connections.hpp"
#include "outbound/proxy.hpp"

namespace outbound {

// How one POST ended: an answer (its status code and text), or a failure to get one.
struct PostResult {
  long status = 0;
  std::string statusText;       // e.g. "401 Unauthorized"
  MaybeError error;             // set when no answer was obtained
  bool phraseFromPeer = false;  // the phrase is the server's own words, not the fixed table's
};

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
  // answer's head has arrived (the body is never read) or the transfer failed.
  boost::asio::awaitable<PostResult> Post(std::string url, std::string body,
                                          std::string contentType);

  using Completion = ResultSink<PostResult>;

 private:
  void enqueue(std::string url, std::string body, std::string contentType,
               std::unique_ptr<Completion> done);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline boost::asio::awaitable<PostResult> OutboundClient::Post(std::string url, std::string body,
                                                               std::string contentType) {
  return AwaitWorker<PostResult>(
      [this, url = std::move(url), body = std::move(body),
       contentType = std::move(contentType)](std::unique_ptr<Completion> done) mutable {
        enqueue(std::move(url), std::move(body), std::move(contentType), std::move(done));
      });
}

}  // namespace outbound
