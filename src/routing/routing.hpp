// routing.hpp -- RouteNotification: the chats a notification goes to, or why it goes nowhere
#pragma once

#include <string>
#include <vector>

#include "handlers/telegram_config.hpp"
#include "routing/route_config.hpp"
#include "summary.hpp"

namespace routing {

struct Decision {
  // In the order the routes named them, each chat and topic once; each
  // carries the name of the route that chose it, or none for the default
  // (which a route may be named, too).
  std::vector<handlers::Destination> targets;
  std::string droppedBy;  // a drop ended the walk before any target: the route's name
  // No target at all, and no drop: no route matched and there is no default chat.
  bool NoChat() const { return targets.empty() && droppedBy.empty(); }
};

// The routes tried in order: each that matches adds its target and ends the
// walk unless it says "continue"; one that drops ends it at once. When none
// matched, the notification goes to the "telegram" chat with its options.
Decision RouteNotification(const Notification& s, const std::vector<Route>& routes,
                           const handlers::TelegramConfig& telegram);

}  // namespace routing
