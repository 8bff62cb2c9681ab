// idle_connections.cpp -- the outbound connections kept for reuse: the idle cap and lifetime

#include "outbound/idle_connections.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

namespace outbound {
namespace {

// Keeps one record per open socket, keyed by descriptor and stamped with a generation, so a stale
// Use finds nothing after the number is reused. A record normally passes through Opened, InUse,
// Released and Closed; PastTheLimits only marks and reports connections, and the record stays
// until Closed erases it. Per-host counts of waiting requests and ended set-ups live in a separate
// map and outlast the connections. Nothing here locks, so calls must not overlap.
long localPortOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

}  // namespace

void IdleConnections::Opened(int fd, std::string host, Clock::time_point now) {
  Connection& c = connections_[fd];
  c = Connection{};
  c.host = std::move(host);
  c.generation = nextGeneration_++;
  c.opened = now;
  c.lastUsed = now;
}

void IdleConnections::Closed(int fd) {
  const auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  // InUse already counted the set-up of a started connection; counting only the others here keeps
  // it to one per connection.
  if (!it->second.started) ++hosts_[it->second.host].setUpsEnded;
  connections_.erase(it);
}

void IdleConnections::AnsweredOverHttp1(const Use& use) {
  const auto it = connections_.find(use.fd);
  if (it != connections_.end() && it->second.generation == use.generation) it->second.http1 = true;
}

bool IdleConnections::SpeaksHttp1(const Use& use) const {
  const auto it = connections_.find(use.fd);
  return it != connections_.end() && it->second.generation == use.generation && it->second.http1;
}

std::optional<IdleConnections::Use> IdleConnections::InUse(long localPort) {
  for (auto& [fd, c] : connections_) {
    // Before the socket is bound there is no usable port, so the lookup is repeated until it
    // yields a positive one, which is then cached.
    if (c.localPort <= 0) c.localPort = localPortOf(fd);
    if (c.localPort == localPort) {
      ++c.users;
      if (!c.started) ++hosts_[c.host].setUpsEnded;
      c.started = true;
      // Stays set after the users leave, because AwaitSetUp takes it as proof that the host
      // multiplexes.
      if (c.users > 1) c.multiplexed = true;
      return Use{fd, c.generation};
    }
  }
  return std::nullopt;
}

void IdleConnections::Released(const Use& use, Clock::time_point now) {
  const auto it = connections_.find(use.fd);
  if (it == connections_.end() || it->second.generation != use.generation) return;
  it->second.users = std::max(0, it->second.users - 1);
  it->second.served = true;
  it->second.lastUsed = now;
}

std::vector<int> IdleConnections::PastTheLimits(Clock::time_point now) {
  struct Idle {
    int fd;
    Connection* c;
  };
  std::vector<Idle> idle;
  for (auto& [fd, c] : connections_) {
    // Skipping condemned entries is what makes each connection reported only once, although its
    // record remains until Closed.
    if (c.users == 0 && !c.condemned) idle.push_back({fd, &c});
  }
  // Most recently used first: those are the ones worth keeping.
  std::sort(idle.begin(), idle.end(),
            [](const Idle& a, const Idle& b) { return a.c->lastUsed > b.c->lastUsed; });
  std::vector<int> past;
  // The keys view the host strings inside connections_, which is not modified during this call.
  std::map<std::string_view, size_t> keptPerHost;
  size_t kept = 0;
  for (const Idle& i : idle) {
    const bool expired = now - i.c->lastUsed >= limits_.lifetime;
    // Skipped connections take no slot. With perHost 2 and settle 1 s, three served connections of
    // one host unused for 2, 5 and 9 s keep the first two and condemn the third.
    if (!expired && (!i.c->served || now - i.c->lastUsed < limits_.settle)) continue;
    size_t& keptForHost = keptPerHost[i.c->host];
    if (expired || keptForHost >= limits_.perHost || kept >= limits_.total) {
      i.c->condemned = true;
      past.push_back(i.fd);
      continue;
    }
    ++keptForHost;
    ++kept;
  }
  std::reverse(past.begin(), past.end());
  return past;
}

bool IdleConnections::AnyCondemned() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& entry) { return entry.second.condemned; });
}

bool IdleConnections::AnySettling(Clock::time_point now) const {
  return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
    const Connection& c = entry.second;
    return c.users == 0 && c.served && !c.condemned && now - c.lastUsed < limits_.settle;
  });
}

bool IdleConnections::AwaitSetUp(std::string_view host, Clock::time_point now,
                                 Clock::duration patience) {
  bool multiplexes = false;
  size_t settingUp = 0;
  int fullest = 0;
  for (const auto& [fd, c] : connections_) {
    if (c.host != host || c.condemned) continue;
    multiplexes = multiplexes || c.multiplexed;
    if (c.started) fullest = std::max(fullest, c.users);
    if (!c.started && now - c.opened < patience) ++settingUp;
  }
  if (!multiplexes || settingUp == 0) return false;
  const auto h = hosts_.try_emplace(std::string(host)).first;
  // One place per set-up is left for the request that opened it: two set-ups and a fullest count
  // of 5 give 2 * (5 - 1) = 8 waiters. The floor of 2 admits at least one waiter per set-up when
  // the started connections are nearly unused.
  const size_t room = settingUp * static_cast<size_t>(std::max(fullest, 2) - 1);
  if (h->second.waiting >= room) return false;
  ++h->second.waiting;
  return true;
}

void IdleConnections::StoppedWaiting(std::string_view host) {
  const auto h = hosts_.find(host);
  // The check for zero keeps the unsigned count from wrapping.
  if (h != hosts_.end() && h->second.waiting > 0) --h->second.waiting;
}

std::uint64_t IdleConnections::SetUpsEnded(std::string_view host) const {
  const auto h = hosts_.find(host);
  return h == hosts_.end() ? 0 : h->second.setUpsEnded;
}

bool IdleConnections::AnySettingUp(std::string_view host, Clock::time_point now,
                                   Clock::duration patience) const {
  return std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
    const Connection& c = entry.second;
    // The same test as in AwaitSetUp: a set-up older than `patience` no longer justifies waiting.
    return c.host == host && !c.condemned && !c.started && now - c.opened < patience;
  });
}

}  // namespace outbound
