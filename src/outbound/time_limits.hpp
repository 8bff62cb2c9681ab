// time_limits.hpp -- the bound on each stage of a request: connect, TLS handshake, answer
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "outbound/outbound_client.hpp"

namespace outbound {

struct Transfer;

// A limit as the error texts name it: "30 s", "500 ms".
std::string LimitText(std::chrono::milliseconds d);

// Why the request `t` carries has run out of time, in the words of its
// failure; nothing while every stage is within its limit.
std::optional<std::string> StageOverrun(const Transfer& t, const OutboundSettings& limits,
                                        std::chrono::steady_clock::time_point now);

}  // namespace outbound
