// outbound_client.cpp -- the client's thread: the multi handle, redirects, resends, shut-down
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

#include "outbound/time_limits.hpp"
#include "outbound/transfer.hpp"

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

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool isFollowedRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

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

  // Each stage's bound is kept here (see time_limits.cpp), not by curl.
  void enforceTimeLimits() {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < active.size();) {
      const Transfer& t = *active[i].second;
      // A request with a time of its own fails at it, whatever has arrived.
      const bool pastDeadline = t.deadline && now >= *t.deadline;
      const std::optional<std::string> expiry =
          pastDeadline ? std::optional<std::string>("timed out: no complete answer in time")
                       : StageOverrun(t, settings, now);
      if (expiry) {
        std::unique_ptr<Transfer> expired = std::move(active[i].second);
        curl_multi_remove_handle(multi, expired->easy);
        expired->ReleaseConnection();
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
        // A head that arrived is the answer, however slowly its body follows.
        expired->done->Deliver(expired->headComplete && !pastDeadline
                                   ? expired->Answer()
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
    curl_easy_setopt(probe, CURLOPT_MAXAGE_CONN, IdleLifetimeSeconds(settings));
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

  void start(std::unique_ptr<Transfer> t) {
    t->SetUp(settings, connections);
    t->Reset(settings.proxy);
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      t->done->Deliver(PostResult::Failure("the outbound client could not start the transfer"));
      return;
    }
    active.emplace_back(t->easy, std::move(t));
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
    t->ReleaseConnection();

    // Whatever goes wrong after the head (the body cut short, the stream reset
    // because its body was not read) does not change the answer.
    const bool answered = code == CURLE_OK || t->headComplete;
    if (!answered && t->waitsForSetUp) {
      waiting.push_back(std::move(t));
      return;
    }
    if (!answered && t->NeverLeft(code) && t->unsentRetries < kMaxUnsentRetries) {
      // Later, once the connection it was handed to is ready or gone.
      const auto pause = kUnsentRetryPause * (1 << t->unsentRetries++);
      resting.emplace_back(std::chrono::steady_clock::now() + pause, std::move(t));
      return;
    }
    if (!answered) {
      t->done->Deliver(PostResult::Failure(t->FailureText(code)));
      return;
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    ++t->responses;
    // The transfer ends at the head, before curl would work out the redirect itself.
    const std::optional<std::string> location =
        t->location.empty() ? std::nullopt : resolveReference(t->url, t->location);
    if (isFollowedRedirect(status) && location && !t->get) {
      if (t->responses >= kMaxRequestsPerDelivery) {
        t->done->Deliver(PostResult::Failure("stopped after 10 redirects"));
        return;
      }
      t->url = *location;
      if (status == 301 || status == 302 || status == 303) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);  // the body is dropped, as browsers do
      }
      t->Reset(settings.proxy);
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        t->done->Deliver(PostResult::Failure("the outbound client could not follow the redirect"));
        return;
      }
      active.emplace_back(easy, std::move(t));
      return;
    }
    t->done->Deliver(t->Answer());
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
      t->Reset(settings.proxy);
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
      const std::string host = HostKey(t.url);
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
            LimitText(patience)));
        continue;
      }
      ready->Reset(settings.proxy);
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

void OutboundClient::enqueueGet(GetRequest request, std::unique_ptr<Completion> done) {
  auto t = std::make_unique<Transfer>();
  t->get = true;
  t->readAnswer = true;
  t->url = std::move(request.url);
  for (const std::string& h : request.headers)
    t->headers = curl_slist_append(t->headers, h.c_str());
  t->caFile = std::move(request.caFile);
  t->maxAnswerBytes = request.maxAnswerBytes;
  t->deadline = request.deadline;
  t->done = std::move(done);
  impl_->enqueue(std::move(t));
}

}  // namespace outbound
