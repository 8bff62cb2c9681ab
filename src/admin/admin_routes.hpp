// admin_routes.hpp -- the admin listener's routes

#pragma once

#include "http/router.hpp"

namespace queue {
class DeliveryQueue;
}

namespace admin {

// GET /healthz: 200 "ok" while the relay serves and, in queue mode, its file
// can be written; 503 and the reason otherwise. GET /metrics: the counters in
// the Prometheus text format. `queue` is null without the queue mode.
void AddRoutes(http::Router& router, queue::DeliveryQueue* queue);

}  // namespace admin
