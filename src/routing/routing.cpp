// routing.cpp -- the walk through the routes, each key matched by its patterns
#include "routing/routing.hpp"

#include <algorithm>

#include "routing/pattern.hpp"

namespace routing {
namespace {

bool matches(const Patterns& patterns, std::string_view value) {
  if (!patterns) return true;
  return std::any_of(patterns->begin(), patterns->end(),
                     [&](const std::string& p) { return PatternMatches(p, value); });
}

bool matches(const Match& m, const Notification& s) {
  return matches(m.Project, s.project) && matches(m.Group, s.group) && matches(m.Job, s.jobName) &&
         matches(m.Trigger, s.trigger) && matches(m.Status, s.status) && matches(m.User, s.user) &&
         matches(m.ExecutionType, s.executionType);
}

void add(Decision& d, handlers::Destination t) {
  for (const handlers::Destination& held : d.targets) {
    if (held.chatId == t.chatId && held.threadId == t.threadId) return;
  }
  d.targets.push_back(std::move(t));
}

}  // namespace

Decision RouteNotification(const Notification& s, const std::vector<Route>& routes,
                           const handlers::TelegramConfig& telegram) {
  Decision d;
  bool matched = false;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& r = routes[i];
    if (!matches(r.When, s)) continue;
    matched = true;
    if (r.Drop) {
      // What earlier routes took with "continue" is theirs; the drop only
      // keeps the later ones, and the default, from taking it too.
      if (d.targets.empty()) d.droppedBy = RouteName(r, i);
      return d;
    }
    const std::vector<std::string>& silent =
        r.SilentTriggers ? *r.SilentTriggers : telegram.SilentTriggers;
    // A topic is a place in one chat: another chat has none of the "telegram" chat's.
    const std::int64_t inherited = *r.ChatID == telegram.ChatID ? telegram.MessageThreadID : 0;
    add(d, {*r.ChatID, r.MessageThreadID.value_or(inherited),
            handlers::NamesTrigger(silent, s.trigger), RouteName(r, i)});
    if (!r.Continue) break;
  }
  if (!matched && !telegram.ChatID.empty()) {
    add(d, handlers::DefaultDestination(telegram, s.trigger));
  }
  return d;
}

}  // namespace routing
