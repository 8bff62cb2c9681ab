// transfer.cpp -- one delivery in flight: its curl options, what curl tells it, how it ended
#include "outbound/transfer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/trim.hpp"
#include "outbound/status_text.hpp"

namespace outbound {
namespace {

constexpr long kKeepAliveSeconds = 30;
constexpr const char* kUserAgent = "notify-relay/" NOTIFY_RELAY_VERSION;

struct UrlParts {
  std::string scheme, host;
  unsigned port = 0;
};

std::optional<UrlParts> splitUrl(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<UrlParts> parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts = UrlParts{scheme, host, static_cast<unsigned>(std::atoi(port))};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return parts;
}

// A header's value, without the blanks around it and the line's end.
std::string_view trimmed(std::string_view v) { return trim::Back(trim::Front(v), "\r\n \t"); }

}  // namespace

std::string HostKey(const std::string& url) {
  const auto parts = splitUrl(url);
  if (!parts) return url;
  return parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);
}

long IdleLifetimeSeconds(const OutboundSettings& settings) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(settings.idle.lifetime).count());
}

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}

void Transfer::SetUp(const OutboundSettings& settings, IdleConnections& pool) {
  CURL* e = curl_easy_init();
  easy = e;
  // curl's own Expect and Accept headers are not part of the request.
  headers = curl_slist_append(headers, "Expect:");
  if (!get) headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (get) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The token is placed in the path exactly as configured, dot segments included.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Only a backstop: the stages are bounded one by one (time_limits.cpp).
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((settings.connectTimeout + settings.tlsTimeout).count()) + 1000);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTlsStart);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, IdleLifetimeSeconds(settings));
  connections = &pool;
  setUpPatience = settings.connectTimeout + settings.tlsTimeout;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &pool);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onRequestReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(e, CURLOPT_CAINFO,
                     settings.caFile.empty() ? nullptr : settings.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, settings.caDir.empty() ? nullptr : settings.caDir.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
}

void Transfer::Reset(const ProxyDecider& proxyDecider) {
  statusLine.clear();
  location.clear();
  retryAfter.clear();
  answerBody.clear();
  answerCut = false;
  headComplete = false;
  handedOut = 0;
  onHttp1 = false;
  resendStopped = false;
  errorText[0] = '\0';
  tlsStarted.reset();
  opening = false;
  waitsForSetUp = false;
  started = std::chrono::steady_clock::now();
  CURL* e = easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  std::string proxy;
  if (const auto parts = splitUrl(url))
    proxy = proxyDecider.ProxyFor(parts->scheme, parts->host, parts->port);
  curl_easy_setopt(e, CURLOPT_PROXY,
                   proxy.c_str());  // "" means direct, whatever curl would read itself
}

PostResult Transfer::Answer() {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  PostResult result;
  result.status = status;
  result.phraseFromPeer = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
  result.statusText = result.phraseFromPeer ? StatusTextFromLine(statusLine)
                                            : StatusTextFromCode(static_cast<int>(status));
  result.answerBody = std::move(answerBody);
  result.retryAfter = std::move(retryAfter);
  result.answerCut = answerCut;
  return result;
}

// libcurl 7.88 can hand a request, through a proxy and over HTTP/2, to a
// connection whose tunnel is not set up yet; it then fails ("send: no filter
// connected") before a byte of it is sent. Such a request never reached the
// Bot API, so sending it again is not a second delivery.
bool Transfer::NeverLeft(CURLcode code) const {
  if (code != CURLE_FAILED_INIT && code != CURLE_SEND_ERROR) return false;
  curl_off_t bodySent = 0;
  long headSent = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &bodySent);
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &headSent);
  return bodySent == 0 && headSent == 0 && statusLine.empty();
}

// curl sends a request again on a fresh connection, by itself, when the reused
// one it went out on died before any byte of an answer came (Curl_retry_request
// in libcurl's transfer.c; no option turns this off). Over HTTP/1.x the Bot API
// may by then have read the request and sent the message, so sending it again
// could post it twice. Over HTTP/2, curl does so only for a stream the server
// refused (GOAWAY past it, or REFUSED_STREAM), which the server promises not to
// have acted on; a connection that dies under a stream fails it instead.
bool Transfer::ResendCouldRepeat() const {
  long headSent = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &headSent);
  return onHttp1 && headSent > 0;
}

std::string Transfer::FailureText(CURLcode code) const {
  if (resendStopped) {
    return "the connection closed after the request was sent and before any answer; it is not "
           "sent again, as it may have arrived";
  }
  if (errorText[0] != '\0') return errorText;
  return curl_easy_strerror(code);
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    if (line.substr(5, 2) == "1." && t.connection) t.connections->AnsweredOverHttp1(*t.connection);
    t.statusLine.assign(line);
    t.location.clear();
    t.retryAfter.clear();
    t.answerBody.clear();
    t.headComplete = false;
  } else if (line.size() > 9 && curl_strnequal(line.data(), "location:", 9)) {
    t.location.assign(trimmed(line.substr(9)));
  } else if (line.size() > 12 && curl_strnequal(line.data(), "retry-after:", 12)) {
    t.retryAfter.assign(trimmed(line.substr(12)));
  } else if (line == "\r\n" || line == "\n") {
    const size_t space = t.statusLine.find(' ');
    const bool interim = space != std::string::npos && t.statusLine.size() > space + 1 &&
                         t.statusLine[space + 1] == '1';
    if (!interim) {
      // The final head decides; unless its body was asked for, the transfer
      // ends here, so a body that is slow or never comes cannot turn an
      // accepted message into a failure.
      t.headComplete = true;
      if (!t.readAnswer) return 0;
    }
  }
  return size * count;
}

// curl opens each connection's socket here, so the client knows every connection.
curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
  if (self == nullptr) return CURL_SOCKET_BAD;  // the probe's: it must reach nobody
  auto& t = *static_cast<Transfer*>(self);
  const auto now = std::chrono::steady_clock::now();
  std::string host;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    if (t.waitsForSetUp) return CURL_SOCKET_BAD;  // the host's other addresses
    host = HostKey(t.url);
    // Failing here costs no packet; the request goes out again once a
    // connection being set up is ready (see resumeWaiting in outbound_client.cpp).
    if (!t.opening && t.connections->AwaitSetUp(host, now, t.setUpPatience)) {
      t.waitsForSetUp = true;
      t.setUpsEndedWhenStopped = t.connections->SetUpsEnded(host);
      return CURL_SOCKET_BAD;
    }
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    t.opening = true;  // its next address, if this one fails, is the same connection's
    t.connections->Opened(fd, std::move(host), now);
  }
  return fd;
}

int Transfer::onCloseSocket(void* connections, curl_socket_t fd) {
  static_cast<IdleConnections*>(connections)->Closed(fd);
  return ::close(fd);
}

// The request is about to go out on the connection with this local port.
int Transfer::onRequestReady(void* self, char*, char*, int, int localPort) {
  auto& t = *static_cast<Transfer*>(self);
  if (t.handedOut++ > 0 && t.ResendCouldRepeat()) {
    t.resendStopped = true;
    t.ReleaseConnection();
    return CURL_PREREQFUNC_ABORT;
  }
  // curl sends a request again on a fresh connection when the reused one
  // turns out dead; the first use ends there, or it would count for ever
  // and make one request at a time look like two.
  t.ReleaseConnection();
  t.connection = t.connections->InUse(localPort);
  if (t.handedOut == 1) t.onHttp1 = t.connection && t.connections->SpeaksHttp1(*t.connection);
  return CURL_PREREQFUNC_OK;
}

void Transfer::ReleaseConnection() {
  if (connection) connections->Released(*connection, std::chrono::steady_clock::now());
  connection.reset();
}

// Called as each new connection's TLS handshake begins: from here the TLS limit applies.
CURLcode Transfer::onTlsStart(CURL*, void*, void* self) {
  static_cast<Transfer*>(self)->tlsStarted = std::chrono::steady_clock::now();
  return CURLE_OK;
}

// Unless asked for, the answer's body is not needed: stop at its first byte.
// A redirect's body is dropped; a final one is kept up to the bound.
size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  if (!t.readAnswer) return 0;
  const size_t room = t.maxAnswerBytes - t.answerBody.size();
  if (size * count > room) {
    t.answerBody.append(data, room);
    t.answerCut = true;
    return 0;
  }
  t.answerBody.append(data, size * count);
  return size * count;
}

}  // namespace outbound
