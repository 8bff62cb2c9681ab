// offline_check.cpp -- the findings a look at config.json alone can make
#include "ctl/offline_check.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "ctl/nearest_key.hpp"
#include "ctl/template_names.hpp"

namespace ctl {
namespace {

using Findings = std::vector<std::string>;

// Uses the same condition as the list of chats to test: a route sends when it does not drop and
// has a chat of its own.
bool anyRouteSends(const std::vector<routing::Route>& routes) {
  for (const routing::Route& r : routes) {
    if (!r.Drop && r.ChatID) return true;
  }
  return false;
}

// A disabled Telegram section is meant to send nothing, so empty settings are no finding then. The
// two tests are independent, and both may report.
void checkDelivery(const Config& c, Findings& out) {
  if (!c.Telegram.Enabled) return;
  if (c.Telegram.BotToken.empty()) {
    out.push_back(
        "telegram.bot_token: empty while \"telegram.enabled\" is true, so nothing can be sent");
  }
  if (c.Telegram.ChatID.empty() && !anyRouteSends(c.Routes)) {
    out.push_back(
        "telegram.chat_id: empty and no route sends, while \"telegram.enabled\" is true, so "
        "nothing can be sent");
  }
}

void checkInbound(const Config& c, Findings& out) {
  // Only a configured basic_auth is looked at; leaving it out altogether is no finding here.
  if (c.Inbound.BasicAuth && c.Inbound.BasicAuth->Password.empty()) {
    out.push_back("inbound.basic_auth.password: empty, so anyone who names the user is let in");
  }
}

// Counts the unbroken run of backslashes just before `at`. An odd run escapes the character, while
// an even one is made of escaped backslashes: in "\\." the dot is plain, in "\." it is escaped.
bool escapedAt(std::string_view p, std::size_t at) {
  std::size_t slashes = 0;
  while (at > slashes && p[at - slashes - 1] == '\\') ++slashes;
  return slashes % 2 == 1;
}

// The pattern a regular expression most likely meant, when `p` reads as one.
std::optional<std::string> asShellPattern(std::string_view p) {
  // Rewrites a copy and notes whether anything changed. "^deploy-.*$" becomes "^deploy-*$", then
  // loses its anchors and ends as "deploy-*".
  std::string meant(p);
  bool regex = false;
  const auto replaceAll = [&](std::string_view from, std::string_view to) {
    // The search goes on behind each replacement, so inserted text is not examined again by the
    // same call.
    for (std::size_t at = meant.find(from); at != std::string::npos;
         at = meant.find(from, at + to.size())) {
      // An escaped match was written to be taken literally, so it is stepped over by one character
      // and does not count as a sign of a regular expression.
      if (escapedAt(meant, at)) {
        at += 1;
        continue;
      }
      meant.replace(at, from.size(), to);
      regex = true;
    }
  };
  replaceAll(".*", "*");
  // ".+" needs at least one character, hence "?*" and not "*": "build.+" turns into "build?*".
  replaceAll(".+", "?*");
  replaceAll("\\d", "[0-9]");
  // A pattern that is nothing but "^" or "$" is left alone, since removing it would suggest an
  // empty pattern.
  if (meant.size() > 1 && meant.front() == '^') {
    meant.erase(0, 1);
    regex = true;
  }
  if (meant.size() > 1 && meant.back() == '$' && !escapedAt(meant, meant.size() - 1)) {
    meant.pop_back();
    regex = true;
  }
  // Nothing was rewritten, so the pattern is taken as the shell-style one it claims to be;
  // "build-[0-9]*" ends here.
  if (!regex) return std::nullopt;
  return meant;
}

// True as soon as one unescaped "[" finds no "]" that can end its set.
bool unclosedBracket(std::string_view p) {
  for (std::size_t at = 0; at < p.size(); ++at) {
    if (p[at] != '[' || escapedAt(p, at)) continue;
    // A ']' right after the '[' (or its '!'/'^') is one of the set, not its end.
    std::size_t from = at + 1;
    if (from < p.size() && (p[from] == '!' || p[from] == '^')) ++from;
    // The search starts one past the first member of the set. In "[]a" the only "]" is that
    // member, so the bracket is unclosed; in "[]]" the second one closes it.
    if (p.find(']', from + 1) == std::string_view::npos) return true;
  }
  return false;
}

void checkPatterns(std::string_view where, const routing::Patterns& patterns, Findings& out) {
  // A list that was not given differs from an empty one: only the empty list is reported.
  if (!patterns) return;
  if (patterns->empty()) {
    out.push_back(std::string(where) +
                  ": an empty list allows nothing, so the route never matches");
  }
  for (const std::string& p : *patterns) {
    const std::string quoted = "\"" + p + "\"";
    // The regular expression test comes first, and the bracket test runs only when it finds
    // nothing, so a pattern gets at most one finding.
    if (const std::optional<std::string> meant = asShellPattern(p)) {
      out.push_back(std::string(where) + ": " + quoted +
                    " looks like a regular expression; patterns are shell-style, as in \"" +
                    *meant + "\"");
    } else if (unclosedBracket(p)) {
      out.push_back(std::string(where) + ": " + quoted +
                    " has a \"[\" that no \"]\" closes, so it stands for itself: only a name with "
                    "that \"[\" matches");
    }
  }
}

// Keys are paired with their lists so that a finding can name the exact place, such as
// "routes[2].match.job".
void checkRoutes(const std::vector<routing::Route>& routes, Findings& out) {
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const routing::Match& m = routes[i].When;
    const std::string at = "routes[" + std::to_string(i) + "].match.";
    const std::array<std::pair<const char*, const routing::Patterns*>, 7> keys{{
        {"project", &m.Project},
        {"group", &m.Group},
        {"job", &m.Job},
        {"trigger", &m.Trigger},
        {"status", &m.Status},
        {"user", &m.User},
        {"execution_type", &m.ExecutionType},
    }};
    for (const auto& [key, patterns] : keys) checkPatterns(at + key, *patterns, out);
  }
}

// Rundeck's triggers, as the template keys name them beside "default".
bool isTrigger(std::string_view t) {
  // "default" is a template key but no trigger, so it is ruled out before the lookup.
  return t != "default" && std::find(handlers::kTemplateKeys.begin(), handlers::kTemplateKeys.end(),
                                     t) != handlers::kTemplateKeys.end();
}

void checkTriggerList(std::string_view where, const std::vector<std::string>& triggers,
                      Findings& out) {
  // Every unknown entry gets its own line, and a name listed twice is reported twice.
  for (const std::string& t : triggers) {
    if (isTrigger(t)) continue;
    out.push_back(std::string(where) + ": \"" + t +
                  "\" is no trigger Rundeck sends (start, success, failure, avgduration, "
                  "retryablefailure), so it never matches");
  }
}

void checkTriggers(const Config& c, Findings& out) {
  checkTriggerList("telegram.silent_triggers", c.Telegram.SilentTriggers, out);
  checkTriggerList("telegram.one_message_per_execution.reply_triggers",
                   c.Telegram.OneMessage.ReplyTriggers, out);
  // The log tail and a route's own trigger list are optional, so each is tested for presence
  // before it is read.
  if (c.Rundeck.LogTail)
    checkTriggerList("rundeck.log_tail.triggers", c.Rundeck.LogTail->Triggers, out);
  for (std::size_t i = 0; i < c.Routes.size(); ++i) {
    if (c.Routes[i].SilentTriggers) {
      checkTriggerList("routes[" + std::to_string(i) + "].silent_triggers",
                       *c.Routes[i].SilentTriggers, out);
    }
  }
}

// The relay reads the CA file only when it first asks Rundeck.
void checkRundeckCa(const Config& c, Findings& out) {
  const std::string& file = c.Rundeck.CaFile;
  if (file.empty()) return;
  // Opening the file is the whole test; whether it holds usable certificates is not looked at.
  std::ifstream in(file, std::ios::binary);
  if (in) return;
  out.push_back("rundeck.ca_file: \"" + file + "\" cannot be read (" + std::strerror(errno) +
                "), so every request to Rundeck fails");
}

}  // namespace

// Findings keep the order in which they are made, with a refusal ahead of everything else.
// ctl_main relies on that when it prints only the first one.
CheckedConfig CheckOffline(const std::string& path) {
  CheckedConfig checked;
  std::vector<config_decoder::UnknownKey> unknown;
  const ConfigLoadResult loaded = LoadConfigFile(path, checked.config, &unknown);
  // Without a file there are no keys or settings to judge, so this is the sole finding and
  // `usable` stays false.
  if (loaded.failure == ConfigLoadResult::Failure::Open) {
    checked.findings.push_back("Config error: " + loaded.message);
    return checked;
  }
  if (loaded.failure == ConfigLoadResult::Failure::Parse) {
    checked.findings.push_back("Config parse error: " + loaded.message);
  }
  // Also runs after a parse error, so that unknown keys gathered by then are shown together with
  // the refusal.
  for (const config_decoder::UnknownKey& u : unknown) {
    checked.findings.push_back(UnknownKeyFinding(u));
  }
  checked.usable = loaded.failure == ConfigLoadResult::Failure::None;
  // The checks below judge settings as the relay would use them, which makes sense only for a
  // config that loaded in full.
  if (!checked.usable) return checked;
  checkDelivery(checked.config, checked.findings);
  checkInbound(checked.config, checked.findings);
  checkRoutes(checked.config.Routes, checked.findings);
  checkTriggers(checked.config, checked.findings);
  checkRundeckCa(checked.config, checked.findings);
  CheckTemplateNames(checked.config, checked.findings);
  return checked;
}

}  // namespace ctl
