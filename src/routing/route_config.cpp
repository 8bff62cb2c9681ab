// route_config.cpp -- the keys of a "routes" entry, and the checks that span them
#include "routing/route_config.hpp"

namespace routing {
namespace {

using namespace config_decoder;

// A pattern list given again replaces the earlier one; given as [], it allows nothing.
template <Patterns Match::*P>
void clearPatterns(Match& m) {
  (m.*P).emplace();
}
// Dereferences the optional without a test, so the list must already be engaged. clearPatterns
// does that, which is why patterns() hands the two over as a pair.
template <Patterns Match::*P>
Verdict addPattern(Match& m, std::string_view raw) {
  (m.*P)->push_back(WellFormed(raw));
  return Taken();
}
// The member pointer is a template argument, so each key gets its own pair of plain functions and
// the table below can be built at compile time.
template <Patterns Match::*P>
constexpr Field patterns(std::string_view key, std::string_view words) {
  return TextOrTexts<clearPatterns<P>, addPattern<P>>(key, words);
}

constexpr Field kMatchFields[] = {
    patterns<&Match::Project>("project", "\"match.project\" must be a pattern or an array of them"),
    patterns<&Match::Group>("group", "\"match.group\" must be a pattern or an array of them"),
    patterns<&Match::Job>("job", "\"match.job\" must be a pattern or an array of them"),
    patterns<&Match::Trigger>("trigger", "\"match.trigger\" must be a pattern or an array of them"),
    patterns<&Match::Status>("status", "\"match.status\" must be a pattern or an array of them"),
    patterns<&Match::User>("user", "\"match.user\" must be a pattern or an array of them"),
    patterns<&Match::ExecutionType>(
        "execution_type", "\"match.execution_type\" must be a pattern or an array of them"),
};
constexpr Keys<Match> kMatchKeys{{kMatchFields, "\"match\" holds an unknown key"}};

// CheckRoutes and RouteNotification only ask whether ChatID is engaged. Refusing an empty text
// here keeps an engaged ChatID from meaning "no chat".
Verdict setChat(Route& r, std::string_view raw) {
  if (raw.empty()) return Refused("\"chat_id\" must not be empty");
  r.ChatID = WellFormed(raw);
  return Taken();
}

// The whole value is optional: a number without one is refused, and MessageThreadID then stays
// unset.
Verdict setThread(Route& r, Number n) {
  if (!n.whole) return Refused();
  r.MessageThreadID = *n.whole;
  return Taken();
}

// Engages an empty list, which is not the same as leaving the key out: RouteNotification then uses
// this list in place of the "telegram" one, so [] makes no trigger silent for the route.
void clearSilent(Route& r) { r.SilentTriggers.emplace(); }
Verdict addSilent(Route& r, std::string_view raw) {
  r.SilentTriggers->push_back(WellFormed(raw));
  return Taken();
}

// An unknown name yields an empty Mode, which doubles as the error test, so a refused name leaves
// no mode behind.
Verdict setParseMode(Route& r, std::string_view name) {
  r.Mode = handlers::ParseModeNamed(name);
  if (!r.Mode) {
    return Refused("\"parse_mode\" must be \"Markdown\", \"HTML\" or \"MarkdownV2\", not \"" +
                   WellFormed(name) + "\"");
  }
  return Taken();
}

constexpr Field kFields[] = {
    Text<&Route::Name>("name", "\"name\" must be a string"),
    Section<&Route::When>("match", kMatchKeys, "\"match\" must be an object"),
    Text<setChat>("chat_id", "\"chat_id\" must be a string (write a numeric chat id in quotes)"),
    Whole<setThread>("message_thread_id", "\"message_thread_id\" must be a whole number"),
    Texts<clearSilent, addSilent>("silent_triggers",
                                  "\"silent_triggers\" must be an array of strings"),
    Flag<&Route::Drop>("drop", "\"drop\" must be true or false"),
    Flag<&Route::Continue>("continue", "\"continue\" must be true or false"),
    Text<setParseMode>("parse_mode",
                       "\"parse_mode\" must be \"Markdown\", \"HTML\" or \"MarkdownV2\""),
    Section<&Route::Templates>("templates", handlers::kRouteTemplateKeys,
                               "\"templates\" must be an object"),
    Rows<&Route::Buttons>("buttons", handlers::kRouteButtonKeys,
                          "\"buttons\" must be an array of rows, each an array of buttons as "
                          "{\"text\": \"…\", \"url\": \"…\"}"),
};

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it, it
// would be local to this file.
const config_decoder::Keys<Route> kRouteKeys{{kFields}};

// Counts from 1 for the reader: index 0 without a name gives "#1".
std::string RouteName(const Route& route, std::size_t index) {
  if (!route.Name.empty()) return route.Name;
  std::string place = "#";  // appended, since GCC 12 warns falsely on "#" + std::string
  place += std::to_string(index + 1);
  return place;
}

// Only a given name is put in quotes, so a route named "#2" reads differently from the unnamed
// second one, which is plain route #2.
std::string RouteLabel(const Route& route, std::size_t index) {
  if (!route.Name.empty()) return "route \"" + route.Name + "\"";
  return "route " + RouteName(route, index);
}

// Must pass before the routes reach RouteNotification, which dereferences ChatID of every matching
// route that is not a drop. Stops at the first route that breaks the rule.
MaybeError CheckRoutes(const std::vector<Route>& routes) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Route& r = routes[i];
    const std::string named = RouteLabel(r, i) + ": ";
    if (r.Drop && r.ChatID) {
      return Error{named +
                   "has both \"chat_id\" and \"drop\": true; a route either sends or drops"};
    }
    if (!r.Drop && !r.ChatID) {
      return Error{named + "needs a \"chat_id\" to send to, or \"drop\": true"};
    }
  }
  return std::nullopt;
}

}  // namespace routing
