#pragma once

#include <chrono>
#include <string>

#include "http/router.hpp"

namespace web {

// How an accept failure that may pass (descriptors or memory running out) is told
// apart from one that ends serving.
bool IsTemporaryAcceptError(int err);

// The wait before the next accept: 5 ms after the first failure in a row, doubling up to 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// "5ms", "640ms", "1s": durations as the log writes them.
std::string FormatDuration(std::chrono::milliseconds d);

// Binds TCP `port` on every local address (one dual-stack socket where the system
// has IPv6) and serves HTTP/1.x with one coroutine per connection on `threads`
// threads. Returns only when serving has ended, with the error's text.
std::string ListenAndServe(unsigned short port, const Router& router, unsigned threads);

}  // namespace web
