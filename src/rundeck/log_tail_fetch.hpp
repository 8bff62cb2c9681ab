// log_tail_fetch.hpp -- the request to Rundeck's API for the last lines of an execution's log
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "rundeck/log_tail.hpp"
#include "rundeck/rundeck_config.hpp"

namespace outbound {
class OutboundClient;
}  // namespace outbound

namespace rundeck {

// The largest answer read; a longer one is no log to show.
inline constexpr std::size_t kMaxOutputBytes = 1024 * 1024;

// Whether a summary of `trigger` carries its log's last lines.
bool WantsLogTail(const RundeckConfig& conf, std::string_view trigger);

// The address asked for execution `id`'s last lines; the token goes in a header.
std::string OutputUrl(const RundeckConfig& conf, std::string_view id);

// Asks rundeck.url, and nothing else, for the last lines of execution `id` (a
// positive whole number), again while the log is still being stored, and within
// log_tail.timeout_seconds in all. Whatever fails is logged as "Rundeck error: "
// and the tail then says why there is none; the token is never in either.
boost::asio::awaitable<LogTail> FetchLogTail(outbound::OutboundClient& client,
                                             const RundeckConfig& conf, std::string id,
                                             logger::Batch& log);

// What a queued summary of execution `id` is composed with: a stand-in that the
// lines replace before its first send, or at once why there are none, logged
// as FetchLogTail logs it.
LogTail QueuedLogTail(std::string_view id, logger::Batch& log);

}  // namespace rundeck
