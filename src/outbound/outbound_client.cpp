#include "outbound/outbound_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/trim.hpp"
#include "outbound/status_text.hpp"

namespace outbound {
namespace {

constexpr int kMaxRequestsPerDelivery = 10;  // the first and at most nine redirects
// A request that never left is sent again at most this often, after pauses
// that double from the first.
constexpr int kMaxUnsentRetries = 3;
constexpr auto kUnsentRetryPause = std::chrono::milliseconds(250);
// How often the probe that makes curl drop closed connections may run: curl
// looks for them at most once a second.
constexpr auto kProbeInterval = std::chrono::milliseconds(1100);
constexpr long kKeepAliveSeconds = 30;
constexpr const char* kUserAgent = "notify-relay/" NOTIFY_RELAY_VERSION;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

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

// A Location value, absolute or relative, resolved against the address it answered.
std::optional<std::string> resolveReference(const std::string& base, const std::string& reference) {
  CURLU* u = curl_url();
  std::optional<std::string> resolved;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, reference.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return resolved;
}

// The host a connection serves, as curl tells connections apart.
std::string hostKey(const std::string& url) {
  const auto parts = splitUrl(url);
  if (!parts) return url;
  return parts->scheme + "://" + parts->host + ":" + std::to_string(parts->port);
}

}  // namespace

OutboundSettings OutboundSettings::FromEnvironment() {
  OutboundSettings s;
  s.proxy = ProxyDecider::FromEnvironment();
  // A file that is named but missing contributes nothing; the directories still count.
  if (const std::string file = envOrEmpty("SSL_CERT_FILE"); !file.empty()) {
    s.caFile = ::access(file.c_str(), F_OK) == 0 ? file : "";
  }
  if (const std::string dir = envOrEmpty("SSL_CERT_DIR"); !dir.empty()) s.caDir = dir;
  return s;
}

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
  std::string retryAfter;
  std::string answerBody;
  int responses = 0;
  int unsentRetries = 0;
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

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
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
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    if (self == nullptr) return CURL_SOCKET_BAD;  // the probe's: it must reach nobody
    auto& t = *static_cast<Transfer*>(self);
    const auto now = std::chrono::steady_clock::now();
    std::string host;
    if (purpose == CURLSOCKTYPE_IPCXN) {
      if (t.waitsForSetUp) return CURL_SOCKET_BAD;  // the host's other addresses
      host = hostKey(t.url);
      // Failing here costs no packet; the request goes out again once a
      // connection being set up is ready (see Impl::resumeWaiting).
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
  static int onCloseSocket(void* connections, curl_socket_t fd) {
    static_cast<IdleConnections*>(connections)->Closed(fd);
    return ::close(fd);
  }
  // The request is about to go out on the connection with this local port.
  static int onRequestReady(void* self, char*, char*, int, int localPort) {
    auto& t = *static_cast<Transfer*>(self);
    // curl sends a request again on a fresh connection when the reused one
    // turns out dead; the first use ends there, or it would count for ever
    // and make one request at a time look like two.
    t.releaseConnection();
    t.connection = t.connections->InUse(localPort);
    return CURL_PREREQFUNC_OK;
  }
  void releaseConnection() {
    if (connection) connections->Released(*connection, std::chrono::steady_clock::now());
    connection.reset();
  }

  // Called as each new connection's TLS handshake begins: from here the TLS limit applies.
  static CURLcode onTlsStart(CURL*, void*, void* self) {
    static_cast<Transfer*>(self)->tlsStarted = std::chrono::steady_clock::now();
    return CURLE_OK;
  }
  // Unless asked for, the answer's body is not needed: stop at its first byte.
  // A redirect's body is dropped; a final one is kept up to the bound.
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Transfer*>(self);
    if (!t.readAnswer) return 0;
    const size_t room = kMaxAnswerBytes - t.answerBody.size();
    if (size * count > room) {
      t.answerBody.append(data, room);
      return 0;
    }
    t.answerBody.append(data, size * count);
    return size * count;
  }
};

struct OutboundClient::Impl {
  explicit Impl(OutboundSettings s) : settings(std::move(s)), connections(settings.idle) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(settings.idle.total));
    // The server announces how many streams it takes; curl alone would stop at 100.
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    {
      std::lock_guard guard(lock);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    if (probe) endProbe();
    curl_multi_cleanup(multi);
  }

  void enqueue(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard guard(lock);
      queued.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard guard(lock);
        if (stopping) break;
        fresh.swap(queued);
      }
      for (auto& t : fresh) start(std::move(t));
      resumeRested();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finished(msg->easy_handle, msg->data.result);
      }
      enforceTimeLimits();
      const bool resumed = resumeWaiting();
      closeIdleConnections();
      // Woken at once for new work; otherwise often enough to see a silent peer in time,
      // and a connection that has rested in time for the idle limits.
      const bool busy = !active.empty() || !resting.empty() || !waiting.empty() ||
                        connections.AnySettling(std::chrono::steady_clock::now());
      curl_multi_poll(multi, nullptr, 0, resumed ? 0 : busy ? 100 : 1000, nullptr);
    }
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      t->done->Deliver(PostResult::Failure("the outbound client was shut down"));
    }
    active.clear();
    for (auto& [due, t] : resting) {
      t->done->Deliver(PostResult::Failure("the outbound client was shut down"));
    }
    resting.clear();
    for (auto& t : waiting)
      t->done->Deliver(PostResult::Failure("the outbound client was shut down"));
    waiting.clear();
  }

  // curl has one limit for the whole connection set-up and none for the wait
  // for the answer, so each stage's bound is kept here.
  void enforceTimeLimits() {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < active.size();) {
      Transfer& t = *active[i].second;
      curl_off_t connectedAfterUs = 0;
      curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &connectedAfterUs);
      std::optional<std::string> expiry;
      if (connectedAfterUs == 0) {
        if (t.tlsStarted && now - *t.tlsStarted > settings.tlsTimeout) {
          expiry = "TLS handshake timed out: not complete within " + limitText(settings.tlsTimeout);
        } else if (!t.tlsStarted && now - t.started > settings.connectTimeout) {
          expiry = "connection timed out: name resolution and TCP connect not complete within " +
                   limitText(settings.connectTimeout);
        }
      } else if (now - t.started - std::chrono::microseconds(connectedAfterUs) >
                 settings.answerTimeout) {
        expiry = "timed out: no answer within " + limitText(settings.answerTimeout);
      }
      if (expiry) {
        std::unique_ptr<Transfer> expired = std::move(active[i].second);
        curl_multi_remove_handle(multi, expired->easy);
        expired->releaseConnection();
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
        // A head that arrived is the answer, however slowly its body follows.
        expired->done->Deliver(expired->headComplete ? answerOf(*expired)
                                                     : PostResult::Failure(*expiry));
        continue;
      }
      ++i;
    }
  }

  // Connections past the idle limits are shut down at once, which the peer sees
  // as closed; curl then finds them dead and releases them the next time it looks
  // for a connection, which the probe makes happen without waiting for a delivery.
  void closeIdleConnections() {
    const auto now = std::chrono::steady_clock::now();
    for (int fd : connections.PastTheLimits(now)) ::shutdown(fd, SHUT_RDWR);
    if (probe == nullptr && connections.AnyCondemned() && now - lastProbe >= kProbeInterval) {
      startProbe(now);
    }
  }

  // A request that curl starts and fails at once, opening no socket: starting it
  // is what makes curl drop the connections it finds dead or unused too long.
  void startProbe(std::chrono::steady_clock::time_point now) {
    probe = curl_easy_init();
    curl_easy_setopt(probe, CURLOPT_URL, "http://127.0.0.1/");
    curl_easy_setopt(probe, CURLOPT_PROXY, "");
    curl_easy_setopt(probe, CURLOPT_NOPROXY, "");
    curl_easy_setopt(probe, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(probe, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(probe, CURLOPT_MAXAGE_CONN, idleLifetimeSeconds());
    curl_easy_setopt(probe, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(probe, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(probe, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
    curl_easy_setopt(probe, CURLOPT_CLOSESOCKETDATA, &connections);
    lastProbe = now;
    if (curl_multi_add_handle(multi, probe) != CURLM_OK) endProbe();
  }

  void endProbe() {
    curl_multi_remove_handle(multi, probe);
    curl_easy_cleanup(probe);
    probe = nullptr;
  }

  long idleLifetimeSeconds() const {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(settings.idle.lifetime).count());
  }

  // A limit as the error texts name it: "30 s", "500 ms".
  static std::string limitText(std::chrono::milliseconds d) {
    if (d.count() % 1000 != 0) return std::to_string(d.count()) + " ms";
    return std::to_string(d.count() / 1000) + " s";
  }

  void configure(Transfer& t) {
    // Each request, a redirect's or a resent one, starts with nothing of the last.
    t.statusLine.clear();
    t.location.clear();
    t.retryAfter.clear();
    t.answerBody.clear();
    t.headComplete = false;
    t.errorText[0] = '\0';
    t.tlsStarted.reset();
    t.opening = false;
    t.waitsForSetUp = false;
    t.started = std::chrono::steady_clock::now();
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    std::string proxy;
    if (const auto parts = splitUrl(t.url))
      proxy = settings.proxy.ProxyFor(parts->scheme, parts->host, parts->port);
    curl_easy_setopt(e, CURLOPT_PROXY,
                     proxy.c_str());  // "" means direct, whatever curl would read itself
  }

  void start(std::unique_ptr<Transfer> t) {
    CURL* e = curl_easy_init();
    t->easy = e;
    // curl's own Expect and Accept headers are not part of the request.
    t->headers = curl_slist_append(t->headers, "Expect:");
    t->headers = curl_slist_append(t->headers, "Accept:");
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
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
    // Only a backstop: the stages are bounded one by one in enforceTimeLimits.
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>((settings.connectTimeout + settings.tlsTimeout).count()) + 1000);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onTlsStart);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idleLifetimeSeconds());
    t->connections = &connections;
    t->setUpPatience = settings.connectTimeout + settings.tlsTimeout;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::onCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &connections);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onRequestReady);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO,
                     settings.caFile.empty() ? nullptr : settings.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, settings.caDir.empty() ? nullptr : settings.caDir.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    configure(*t);
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      t->done->Deliver(PostResult::Failure("the outbound client could not start the transfer"));
      return;
    }
    active.emplace_back(e, std::move(t));
  }

  void finished(CURL* easy, CURLcode code) {
    if (easy == probe) {
      endProbe();
      return;
    }
    curl_multi_remove_handle(multi, easy);
    auto it = std::find_if(active.begin(), active.end(), [&](auto& a) { return a.first == easy; });
    if (it == active.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    t->releaseConnection();

    // Whatever goes wrong after the head (the body cut short, the stream reset
    // because its body was not read) does not change the answer.
    const bool answered = code == CURLE_OK || t->headComplete;
    if (!answered && t->waitsForSetUp) {
      waiting.push_back(std::move(t));
      return;
    }
    if (!answered && neverLeft(*t, code) && t->unsentRetries < kMaxUnsentRetries) {
      // Later, once the connection it was handed to is ready or gone.
      const auto pause = kUnsentRetryPause * (1 << t->unsentRetries++);
      resting.emplace_back(std::chrono::steady_clock::now() + pause, std::move(t));
      return;
    }
    if (!answered) {
      t->done->Deliver(PostResult::Failure(describe(*t, code)));
      return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    ++t->responses;
    // The transfer ends at the head, before curl would work out the redirect itself.
    const std::optional<std::string> location =
        t->location.empty() ? std::nullopt : resolveReference(t->url, t->location);
    if (isFollowedRedirect(status) && location) {
      if (t->responses >= kMaxRequestsPerDelivery) {
        t->done->Deliver(PostResult::Failure("stopped after 10 redirects"));
        return;
      }
      t->url = *location;
      if (status == 301 || status == 302 || status == 303) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // the body is dropped, as browsers do
      }
      configure(*t);
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        t->done->Deliver(PostResult::Failure("the outbound client could not follow the redirect"));
        return;
      }
      active.emplace_back(easy, std::move(t));
      return;
    }
    t->done->Deliver(answerOf(*t));
  }

  static PostResult answerOf(Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    PostResult result;
    result.status = status;
    result.phraseFromPeer = version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1;
    result.statusText = result.phraseFromPeer ? StatusTextFromLine(t.statusLine)
                                              : StatusTextFromCode(static_cast<int>(status));
    result.answerBody = std::move(t.answerBody);
    result.retryAfter = std::move(t.retryAfter);
    return result;
  }

  // libcurl 7.88 can hand a request, through a proxy and over HTTP/2, to a
  // connection whose tunnel is not set up yet; it then fails ("send: no filter
  // connected") before a byte of it is sent. Such a request never reached the
  // Bot API, so sending it again is not a second delivery.
  static bool neverLeft(const Transfer& t, CURLcode code) {
    if (code != CURLE_FAILED_INIT && code != CURLE_SEND_ERROR) return false;
    curl_off_t bodySent = 0;
    long headSent = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &bodySent);
    curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &headSent);
    return bodySent == 0 && headSent == 0 && t.statusLine.empty();
  }

  void resumeRested() {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < resting.size();) {
      if (resting[i].first > now) {
        ++i;
        continue;
      }
      std::unique_ptr<Transfer> t = std::move(resting[i].second);
      resting.erase(resting.begin() + static_cast<std::ptrdiff_t>(i));
      configure(*t);
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        t->done->Deliver(PostResult::Failure("the outbound client could not start the transfer"));
        continue;
      }
      active.emplace_back(t->easy, std::move(t));
    }
  }

  // Requests held back from opening a connection go out again once one of their
  // host's set-ups has ended; those that still find no free stream wait again,
  // or open the connections they need. A request waits at most as long as a
  // set-up may take, and once it goes it has a whole connect limit of its own:
  // a set-up that failed slowly must not fail the requests that waited for it
  // before they tried. True when any went out.
  bool resumeWaiting() {
    const auto now = std::chrono::steady_clock::now();
    const auto patience = settings.connectTimeout + settings.tlsTimeout;
    bool resumed = false;
    for (size_t i = 0; i < waiting.size();) {
      Transfer& t = *waiting[i];
      const std::string host = hostKey(t.url);
      const bool expired = now - t.started > patience;
      if (!expired && connections.SetUpsEnded(host) == t.setUpsEndedWhenStopped &&
          connections.AnySettingUp(host, now, patience)) {
        ++i;
        continue;
      }
      connections.StoppedWaiting(host);
      std::unique_ptr<Transfer> ready = std::move(waiting[i]);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      if (expired) {
        ready->done->Deliver(PostResult::Failure(
            "connection timed out: no connection to the host could be set up within " +
            limitText(patience)));
        continue;
      }
      configure(*ready);
      if (curl_multi_add_handle(multi, ready->easy) != CURLM_OK) {
        ready->done->Deliver(
            PostResult::Failure("the outbound client could not start the transfer"));
        continue;
      }
      active.emplace_back(ready->easy, std::move(ready));
      resumed = true;
    }
    return resumed;
  }

  static std::string describe(const Transfer& t, CURLcode code) {
    if (t.errorText[0] != '\0') return t.errorText;
    return curl_easy_strerror(code);
  }

  OutboundSettings settings;
  IdleConnections connections;  // touched by the thread only, and by curl_multi_cleanup after it
  CURL* probe = nullptr;
  std::chrono::steady_clock::time_point lastProbe;
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex lock;
  bool stopping = false;
  std::vector<std::unique_ptr<Transfer>> queued;
  std::vector<std::pair<CURL*, std::unique_ptr<Transfer>>> active;  // touched by the thread only
  // Requests that never left, waiting to be sent again (thread only).
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<Transfer>>> resting;
  // Requests waiting for a connection being set up to be ready (thread only).
  std::vector<std::unique_ptr<Transfer>> waiting;
};

OutboundClient::OutboundClient(OutboundSettings settings) {
  static const bool initialised = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)initialised;
  impl_ = std::make_unique<Impl>(std::move(settings));
}

OutboundClient::~OutboundClient() = default;

OutboundClient& OutboundClient::Process() {
  static OutboundClient client(OutboundSettings::FromEnvironment());
  return client;
}

void OutboundClient::enqueue(std::string url, std::string body, std::string contentType,
                             AnswerBody answer, std::unique_ptr<Completion> done) {
  auto t = std::make_unique<Transfer>();
  t->readAnswer = answer == AnswerBody::Read;
  t->url = std::move(url);
  t->body = std::move(body);
  t->headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
  t->done = std::move(done);
  impl_->enqueue(std::move(t));
}

}  // namespace outbound
