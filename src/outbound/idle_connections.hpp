// idle_connections.hpp -- the outbound connections kept for reuse

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace outbound {

struct IdleLimits {
  std::chrono::milliseconds lifetime{90000};  // unused this long, a connection is closed
  size_t perHost = 2;
  size_t total = 100;
  // A burst's streams end and start again within milliseconds: a connection
  // counts against perHost and total only once it has rested this long, so
  // the cap never closes a connection between two of a burst's requests.
  std::chrono::milliseconds settle{1000};
};

// Every connection the client opened: the host it serves, how many requests use
// it now and since when it has been unused. curl closes an idle connection only
// when a new request looks for one, so without this a connection used once would
// stay open for the rest of the run, and a burst's extra connections with it.
class IdleConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // Names one request's use of one connection; a closed descriptor number that
  // comes back for a new socket is not mistaken for the old one.
  struct Use {
    int fd = -1;
    std::uint64_t generation = 0;
  };

  explicit IdleConnections(IdleLimits limits) : limits_(limits) {}

  void Opened(int fd, std::string host, Clock::time_point now);
  void Closed(int fd);

  // A request starts on the connection whose local end is `port`.
  std::optional<Use> InUse(long localPort);
  void Released(const Use& use, Clock::time_point now);
  // An answer came on the connection of `use` over HTTP/1.x; asks whether one has.
  void AnsweredOverHttp1(const Use& use);
  bool SpeaksHttp1(const Use& use) const;

  // The unused connections past the limits, oldest first, each reported once:
  // unused for the lifetime, beyond `perHost` for one host, beyond `total` in all.
  // One that has not served a request yet may still be connecting, and one that
  // has rested less than `settle` may be between two requests of a burst, so
  // only the lifetime applies to them.
  std::vector<int> PastTheLimits(Clock::time_point now);

  // Reported by PastTheLimits and not yet closed.
  bool AnyCondemned() const;

  // Unused connections that the limits may close once they have rested.
  bool AnySettling(Clock::time_point now) const;

  // Whether a request that needs a new connection to `host` should wait for
  // those being set up instead; a true answer counts it as waiting until
  // StoppedWaiting. libcurl 7.88 gives every request that finds the host's
  // multiplexed connections full a connection of its own, even while others
  // are being made, so a burst past the server's stream limit would open one
  // per request. Once a connection of the host has carried two requests at
  // once, each connection being set up (for less than `patience`) is taken
  // to carry as many as the fullest one does now, its opener's among them;
  // requests beyond that open one more, so a burst's connections are set up
  // side by side.
  bool AwaitSetUp(std::string_view host, Clock::time_point now, Clock::duration patience);
  void StoppedWaiting(std::string_view host);

  // Counts the host's set-ups that have ended, ready or failed: a waiting
  // request tries again once it has moved.
  std::uint64_t SetUpsEnded(std::string_view host) const;
  bool AnySettingUp(std::string_view host, Clock::time_point now, Clock::duration patience) const;

 private:
  struct Connection {
    std::string host;
    std::uint64_t generation = 0;
    long localPort = -1;  // learnt once connected
    int users = 0;
    bool started = false;      // a request has been given to it: it is set up
    bool served = false;       // a request has ended on it: before that it may still be setting up
    bool multiplexed = false;  // it has carried two requests at once
    bool http1 = false;        // an answer has come on it over HTTP/1.x
    Clock::time_point opened;
    Clock::time_point lastUsed;
    bool condemned = false;
  };

  struct Host {
    size_t waiting = 0;
    std::uint64_t setUpsEnded = 0;
  };

  IdleLimits limits_;
  std::unordered_map<int, Connection> connections_;
  std::map<std::string, Host, std::less<>> hosts_;
  std::uint64_t nextGeneration_ = 1;
};

}  // namespace outbound
