// notify_handler.hpp -- notifyHandler, the /notify endpoint

#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "summary.hpp"

namespace queue {
class DeliveryQueue;
}

struct Config;

// What the handler works with; both outlive the serving.
struct NotifySettings {
  const Config* config = nullptr;
  // When set, summaries are stored there and answered once durable, instead
  // of being delivered while the sender waits.
  queue::DeliveryQueue* queue = nullptr;
};

// Reads one job notification, checks it, composes its summary, delivers it
// (or queues it) and answers the sender with the outcome.
boost::asio::awaitable<void> notifyHandler(http::ResponseWriter& w, http::Request& r,
                                           NotifySettings with);
