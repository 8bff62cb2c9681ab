// time_limits.cpp -- the bound on each stage of a request: connect, TLS handshake, answer
//
// curl has one limit for the whole connection set-up and none for the wait
// for the answer, so each stage's bound is kept here, and the client's thread
// asks on every pass (a tenth of a second apart while anything is in flight).
// The stage is read from what curl reports: no pre-transfer time yet means the
// connection is still being set up, and a TLS start seen by the handshake
// callback splits that set-up in two. curl's own connect limit stays as a
// backstop, past the sum of both.
#include "outbound/time_limits.hpp"

#include <curl/curl.h>

#include "outbound/transfer.hpp"

namespace outbound {

std::string LimitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 != 0) return std::to_string(d.count()) + " ms";
  return std::to_string(d.count() / 1000) + " s";
}

std::optional<std::string> StageOverrun(const Transfer& t, const OutboundSettings& limits,
                                        std::chrono::steady_clock::time_point now) {
  curl_off_t connectedAfterUs = 0;
  curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &connectedAfterUs);
  if (connectedAfterUs == 0) {
    if (t.tlsStarted && now - *t.tlsStarted > limits.tlsTimeout) {
      return "TLS handshake timed out: not complete within " + LimitText(limits.tlsTimeout);
    }
    if (!t.tlsStarted && now - t.started > limits.connectTimeout) {
      return "connection timed out: name resolution and TCP connect not complete within " +
             LimitText(limits.connectTimeout);
    }
    return std::nullopt;
  }
  if (now - t.started - std::chrono::microseconds(connectedAfterUs) > limits.answerTimeout) {
    return "timed out: no answer within " + LimitText(limits.answerTimeout);
  }
  return std::nullopt;
}

}  // namespace outbound
