// transfer.hpp -- one delivery in flight: its curl options, what curl tells it, how it ended
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "outbound/idle_connections.hpp"
#include "outbound/outbound_client.hpp"

namespace outbound {

// The host a connection serves, as curl tells connections apart.
std::string HostKey(const std::string& url);
// How long curl may keep a connection to reuse it.
long IdleLifetimeSeconds(const OutboundSettings& settings);

// One delivery's request and its redirects, owned by the client's thread while in flight.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string body;
  std::string statusLine;
  std::string location;       // of the answer whose head is being read, as the server wrote it
  bool headComplete = false;  // the final answer's head has arrived: it counts as answered
  bool readAnswer = false;    // the caller wants the final answer's body
  bool get = false;           // a GET, whose redirects are answers (see GetRequest)
  std::string caFile;         // replaces the trusted roots when set
  std::size_t maxAnswerBytes = kMaxAnswerBytes;
  bool answerCut = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string retryAfter;
  std::string answerBody;
  int responses = 0;
  int unsentRetries = 0;
  int handedOut = 0;           // times curl has been about to send the current request
  bool onHttp1 = false;        // the first time, on a connection that had answered over HTTP/1.x
  bool resendStopped = false;  // curl's own re-send of it was refused: see onRequestReady
  bool opening = false;        // the current request is setting up a connection of its own
  bool waitsForSetUp = false;  // it was stopped before connecting: another connection will serve it
  std::uint64_t setUpsEndedWhenStopped = 0;
  std::chrono::steady_clock::time_point started;  // of the current request
  std::optional<std::chrono::steady_clock::time_point> tlsStarted;
  IdleConnections* connections = nullptr;
  std::chrono::steady_clock::duration setUpPatience{};
  std::optional<IdleConnections::Use> connection;  // the one the current request runs on
  char errorText[CURL_ERROR_SIZE] = {};
  std::unique_ptr<OutboundClient::Completion> done;

  ~Transfer();

  // Makes the curl handle, with what holds for every request of the delivery.
  void SetUp(const OutboundSettings& settings, IdleConnections& pool);
  // Each request, a redirect's or a resent one, starts with nothing of the last.
  void Reset(const ProxyDecider& proxyDecider);
  // The final answer, once its head has arrived; takes its body.
  PostResult Answer();
  bool NeverLeft(CURLcode code) const;
  bool ResendCouldRepeat() const;
  std::string FailureText(CURLcode code) const;
  void ReleaseConnection();

  // curl's callbacks; a null `self` is the idle probe's.
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* connections, curl_socket_t fd);
  static int onRequestReady(void* self, char*, char*, int, int localPort);
  static CURLcode onTlsStart(CURL*, void*, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
};

}  // namespace outbound
