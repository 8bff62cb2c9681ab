// route_config.hpp -- the "routes" of config.json: which notifications go to which chat
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "handlers/telegram_config.hpp"
#include "json/config_decoder.hpp"

namespace routing {

// The patterns one key of a route's "match" allows; none given: any value.
using Patterns = std::optional<std::vector<std::string>>;

// What a notification must be for a route to take it: every key given must
// match, and a key matches when any of its patterns does.
struct Match {
  Patterns Project, Group, Job, Trigger, Status, User, ExecutionType;
};

// One entry of "routes": a target (a chat, with its own topic and silence
// when given) or a drop, tried in file order.
struct Route {
  std::string Name;
  Match When;
  std::optional<std::string> ChatID;
  std::optional<std::int64_t> MessageThreadID;
  std::optional<std::vector<std::string>> SilentTriggers;
  bool Drop = false;
  bool Continue = false;
  // How its summaries are written, in place of the "telegram" settings' own.
  std::optional<handlers::ParseMode> Mode;
  handlers::TemplateSources Templates;
  std::optional<handlers::ButtonRows> Buttons;  // in place of the "telegram" ones; [] for none

  bool ShapesItsOwn() const { return Mode || Templates.Any() || Buttons; }
};

// How the log, the metrics and config errors name the `index`-th route
// (from 0): its "name", or its place as "#1", "#2", ….
std::string RouteName(const Route& route, std::size_t index);

// The same as config errors start: `route "NAME"`, or `route #N`.
std::string RouteLabel(const Route& route, std::size_t index);

// The keys of one entry of "routes".
extern const config_decoder::Keys<Route> kRouteKeys;

// What the keys alone cannot say: each route is a target or a drop, not both
// and not neither.
MaybeError CheckRoutes(const std::vector<Route>& routes);

}  // namespace routing
