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

// Reads one job notification, checks it, composes its summary, delivers it with
// the process-wide settings and answers the sender with the outcome.
boost::asio::awaitable<void> notifyHandler(http::ResponseWriter& w, http::Request& r);

// From now on summaries are stored in `queue` and answered once durable,
// instead of being delivered while the sender waits. Set before serving.
void UseDeliveryQueue(queue::DeliveryQueue* queue);
