/*
 * Runs route selection from text to outcome: a config.json text and a notification's JSON go
 * through the real readers, the routes are walked, and the decision is flattened into one short
 * string that the tables compare. The first table varies the match of a single route and shows
 * whether its chat or the default one is chosen. The second keeps the notification fixed and
 * varies the list of routes, to show order, continue, drop, duplicates and what is inherited from
 * the telegram section. Because the config reader takes part, a row must be a valid config as well
 * as a sensible route.
 */
#include "routing/routing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "json/request_json.hpp"

namespace {

// The routes of one config.json text, read by the relay's own rules.
Config configOf(const std::string& text) {
  Config c;
  const MaybeError e = ReadConfig(text, c);
  // Nonfatal because ASSERT macros return without a value and cannot stand in a function that
  // returns one. The message is evaluated only when the check fails, so an empty e is not
  // dereferenced.
  EXPECT_FALSE(e) << e->message;
  return c;
}

// A notification as Rundeck sends it, with the values routes look at.
constexpr const char* kOpsFailure = R"({
  "trigger": "failure", "status": "failed",
  "execution": {"id": 41, "project": "ops", "user": "alice", "executionType": "scheduled",
                "job": {"name": "vacuum", "group": "maintenance/db/nightly"}}})";

// Takes the notification by value since it is edited before parsing. The text must contain "job",
// first of all as the key inside execution: the dates go in just before it, and without it find
// gives npos and insert throws. The result is "dropped by NAME", "nowhere", or the targets in
// order, such as "a:A silent | b:A/9 silent" for route a to chat A and route b to topic 9 of that
// chat.
std::string routed(const std::string& configText, std::string notification) {
  const Config c = configOf(configText);
  // Rundeck always sends both dates; the reading of a notification needs them.
  notification.insert(notification.find("\"job\""), R"("date-started":{},"date-ended":{},)");
  const request_json::Document doc = request_json::Parse(notification);
  EXPECT_FALSE(doc.error);
  Notification s;
  EXPECT_EQ(ReadNotification(doc.Root(), s), NotificationRead::Ok);
  const routing::Decision d = routing::RouteNotification(s, c.Routes, c.Telegram);
  // Looked at before the targets, so a decision that names a dropping route reads as a drop
  // whatever else it holds. The row where a drop follows a continued match therefore also shows
  // that droppedBy stays empty once a target was found.
  if (!d.droppedBy.empty()) return "dropped by " + d.droppedBy;
  if (d.NoChat()) return "nowhere";
  std::string out;
  for (const handlers::Destination& t : d.targets) {
    if (!out.empty()) out += " | ";
    // The default target has an empty route name. The parentheses keep it apart from a route that
    // is itself named "default".
    out += (t.route.empty() ? "(telegram)" : t.route) + ":" + t.chatId;
    // Thread 0 stands for no topic and is left out. The inner parentheses are needed because +=
    // groups from the right.
    if (t.threadId != 0) (out += '/') += std::to_string(t.threadId);
    if (t.silent) out += " silent";
  }
  return out;
}

// One route that sends to chat "A" when `match` matches.
std::string oneRoute(const std::string& match) {
  // The route and the default have different chats, so A or D in the result tells which was used.
  // The match is pasted in as it is and must be a whole JSON object.
  return R"({"telegram":{"chat_id":"D"},"routes":[{"name":"r","match":)" + match +
         R"(,"chat_id":"A"}]})";
}

// Escapes inside the raw strings belong to JSON, not to C++: "a\\*" reaches the matcher as a,
// backslash, star, and so does not match "ab". Values that are absent or not strings are matched
// as empty text, which is why "*" and "" take them while "?*", needing one character, falls back
// to D.
TEST(Routing, MatchesEachKeyByPatternsAndFallsBackToTheDefault) {
  const struct {
    const char* name;
    std::string match;
    std::string notification;
    std::string want;
  } cases[] = {
      {"exact project", R"({"project":"ops"})", kOpsFailure, "r:A"},
      {"other project", R"({"project":"dev"})", kOpsFailure, "(telegram):D"},
      {"letter case counts", R"({"project":"OPS"})", kOpsFailure, "(telegram):D"},
      {"star spans slashes", R"({"group":"maintenance/db*"})", kOpsFailure, "r:A"},
      {"question mark", R"({"job":"vacuu?"})", kOpsFailure, "r:A"},
      {"bracket class", R"({"job":"[uv]acuum"})", kOpsFailure, "r:A"},
      {"negated class", R"({"job":"[!v]acuum"})", kOpsFailure, "(telegram):D"},
      {"list, any may match", R"({"trigger":["success","failure"]})", kOpsFailure, "r:A"},
      {"list, none matches", R"({"trigger":["success","start"]})", kOpsFailure, "(telegram):D"},
      {"empty list allows nothing", R"({"trigger":[]})", kOpsFailure, "(telegram):D"},
      {"status", R"({"status":"failed"})", kOpsFailure, "r:A"},
      {"user", R"({"user":"al*"})", kOpsFailure, "r:A"},
      {"execution type", R"({"execution_type":"scheduled"})", kOpsFailure, "r:A"},
      {"every key must match", R"({"project":"ops","user":"bob"})", kOpsFailure, "(telegram):D"},
      {"empty match takes all", R"({})", kOpsFailure, "r:A"},
      {"pattern is whole, not a part", R"({"project":"op"})", kOpsFailure, "(telegram):D"},
      {"missing value is empty text", R"({"group":""})", R"({"execution":{"job":{"name":"j"}}})",
       "r:A"},
      {"missing value matches star", R"({"user":"*"})", R"({"execution":{"job":{"name":"j"}}})",
       "r:A"},
      {"missing value fails a real pattern", R"({"user":"?*"})",
       R"({"execution":{"job":{"name":"j"}}})", "(telegram):D"},
      {"number is empty text", R"({"project":""})",
       R"({"execution":{"project":7,"job":{"name":"j"}}})", "r:A"},
      {"object is empty text", R"({"trigger":""})",
       R"({"trigger":{"x":1},"execution":{"job":{"name":"j"}}})", "r:A"},
      {"NUL in a value is no wildcard match", R"({"job":"a*"})",
       R"({"execution":{"job":{"name":"a\u0000b"}}})", "(telegram):D"},
      {"NUL in a value matches itself", R"({"job":"a\u0000b"})",
       R"({"execution":{"job":{"name":"a\u0000b"}}})", "r:A"},
      {"? is one accented letter", R"({"project":"caf?"})",
       R"({"execution":{"project":"caf\u00e9","job":{"name":"j"}}})", "r:A"},
      {"? is one emoji", R"({"job":"deploy ?"})",
       R"({"execution":{"job":{"name":"deploy \ud83d\ude80"}}})", "r:A"},
      {"a backslash before a letter is itself", R"({"group":"ops\\db"})",
       R"({"execution":{"job":{"name":"j","group":"ops\\db"}}})", "r:A"},
      {"an escaped star is only a star", R"({"job":"a\\*"})",
       R"({"execution":{"job":{"name":"ab"}}})", "(telegram):D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routed(oneRoute(c.match), c.notification), c.want) << c.name;
  }
}

// The shared telegram section has topic 3 and is silent on failure, the trigger of the
// notification used. A route to chat A inherits the silence but not the topic, which belongs to
// chat D; a route to D without a topic of its own gets 3. An empty silent_triggers list replaces
// the inherited one and so makes the message sound. Places in names such as "#2" count from 1.
TEST(Routing, WalksInOrderWithContinueDropAndDedupe) {
  const std::string telegram =
      R"("telegram":{"chat_id":"D","message_thread_id":3,"silent_triggers":["failure"]})";
  const struct {
    const char* name;
    std::string routes;
    std::string want;
  } cases[] = {
      {"first match ends the walk", R"([{"name":"a","chat_id":"A"},{"name":"b","chat_id":"B"}])",
       "a:A silent"},
      {"continue goes on",
       R"([{"name":"a","chat_id":"A","continue":true},{"name":"b","chat_id":"B"}])",
       "a:A silent | b:B silent"},
      {"own topic and silence replace the telegram ones",
       R"([{"name":"a","chat_id":"A","message_thread_id":7,"silent_triggers":[]}])", "a:A/7"},
      {"same chat and topic once",
       R"([{"name":"a","chat_id":"A","continue":true},{"name":"b","chat_id":"A"}])", "a:A silent"},
      {"same chat, other topic, twice",
       R"([{"name":"a","chat_id":"A","continue":true},{"name":"b","chat_id":"A","message_thread_id":9}])",
       "a:A silent | b:A/9 silent"},
      {"drop", R"([{"name":"x","match":{"project":"ops"},"drop":true},{"chat_id":"B"}])",
       "dropped by x"},
      {"an unnamed drop is named by its place",
       R"([{"chat_id":"B","match":{"project":"dev"}},{"drop":true}])", "dropped by #2"},
      {"a drop ends the walk but keeps what came before",
       R"([{"name":"a","chat_id":"A","continue":true},{"drop":true},{"name":"b","chat_id":"B"}])",
       "a:A silent"},
      {"a match ends the default", R"([{"name":"a","match":{"project":"ops"},"chat_id":"A"}])",
       "a:A silent"},
      {"no match: the default", R"([{"name":"a","match":{"project":"dev"},"chat_id":"A"}])",
       "(telegram):D/3 silent"},
      {"the telegram chat keeps its topic", R"([{"name":"a","chat_id":"D"}])", "a:D/3 silent"},
      {"unnamed route is named by its place", R"([{"chat_id":"A"}])", "#1:A silent"},
      {"a route may be named default, and is still a route",
       R"([{"name":"default","chat_id":"A","message_thread_id":9}])", "default:A/9 silent"},
  };
  for (const auto& c : cases) {
    // Joins the telegram section and the row's array into one config object; the row supplies the
    // brackets of the array itself.
    EXPECT_EQ(
        routed(std::string("{").append(telegram).append(R"(,"routes":)").append(c.routes) + "}",
               kOpsFailure),
        c.want)
        << c.name;
  }
  // With no telegram chat to fall back to, an unmatched notification has no target at all.
  EXPECT_EQ(routed(R"({"routes":[{"match":{"project":"dev"},"chat_id":"A"}]})", kOpsFailure),
            "nowhere");
}

}  // namespace
