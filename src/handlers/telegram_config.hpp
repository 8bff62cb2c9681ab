// telegram_config.hpp -- the "telegram" settings: which chat gets the summaries, and how they read
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/config_decoder.hpp"
#include "summary.hpp"

namespace handlers {

// In queue mode: a later notification of an execution edits the message of
// its first, instead of adding one more.
struct OneMessagePerExecution {
  bool Enabled = false;
  // After the edit, which makes no sound, these triggers also get a short reply that does.
  std::vector<std::string> ReplyTriggers{"failure"};
};

// Where a template's text comes from: written out, or a file (relative to the working directory).
struct TemplateSource {
  std::string Text;
  std::string File;
};

// The keys of "templates": a template for each trigger, and one for the rest.
inline constexpr std::array<std::string_view, 6> kTemplateKeys{
    "start", "success", "failure", "avgduration", "retryablefailure", "default"};

// The templates as config.json gives them, by the place of their key in kTemplateKeys.
struct TemplateSources {
  std::array<std::optional<TemplateSource>, kTemplateKeys.size()> ByKey;

  bool Any() const {
    return std::any_of(ByKey.begin(), ByKey.end(), [](const auto& t) { return t.has_value(); });
  }
};

// One button under a summary: its label and the address it opens, each a template.
struct ButtonSource {
  std::string Text;
  std::string Url;
};

// The buttons as config.json gives them: rows, top to bottom, of buttons, left to right.
using ButtonRows = std::vector<std::vector<ButtonSource>>;

class MessageTemplates;
class InlineKeyboard;

// How the summaries of one set of settings are written: their parse mode and
// lines, and their templates, compiled once at start (none: the built-in
// summary), and the buttons under them (none: no keyboard).
struct MessageShape {
  SummaryStyle Summary;
  std::shared_ptr<MessageTemplates> Compiled;
  std::shared_ptr<InlineKeyboard> Keyboard = nullptr;
};

// Where and whether summaries are delivered, and how they are written.
struct TelegramConfig {
  bool Enabled = false;
  std::string BotToken;
  std::string ChatID;
  std::int64_t MessageThreadID = 0;         // a forum topic; 0 for the chat's "General"
  std::vector<std::string> SilentTriggers;  // triggers whose summaries make no sound
  SummaryStyle Summary;
  OneMessagePerExecution OneMessage;
  TemplateSources Templates;
  // Compiled once at start from Templates; none when no template is given.
  std::shared_ptr<MessageTemplates> Compiled;
  std::optional<ButtonRows> Buttons;
  // Compiled once at start from Buttons; none when no button is given.
  std::shared_ptr<InlineKeyboard> Keyboard;
  // The routes that set a parse mode, templates or buttons of their own, by the name
  // the log gives them; every other target is written as above.
  std::map<std::string, MessageShape, std::less<>> RouteShapes;
};

// Its keys in config.json, and those of a route's "templates".
extern const config_decoder::Keys<TemplateSources> kTelegramTemplateKeys;
extern const config_decoder::Keys<TemplateSources> kRouteTemplateKeys;

// The keys of one button, in "telegram.buttons" and in a route's "buttons".
extern const config_decoder::Keys<ButtonSource> kTelegramButtonKeys;
extern const config_decoder::Keys<ButtonSource> kRouteButtonKeys;

// How a summary for a target of `route` (empty: the "telegram" chat) is written.
inline MessageShape ShapeFor(const TelegramConfig& conf, std::string_view route) {
  if (!route.empty()) {
    if (auto it = conf.RouteShapes.find(route); it != conf.RouteShapes.end()) return it->second;
  }
  return {conf.Summary, conf.Compiled, conf.Keyboard};
}

// Its keys in config.json.
extern const config_decoder::Keys<TelegramConfig> kTelegramKeys;

// The parse mode of a summary for a target of `route`.
ParseMode ModeFor(const TelegramConfig& conf, std::string_view route);

// Whether `triggers` names `trigger`; letter case counts.
inline bool NamesTrigger(const std::vector<std::string>& triggers, std::string_view trigger) {
  return std::find(triggers.begin(), triggers.end(), trigger) != triggers.end();
}

// Whether an edited summary of `trigger` also gets a reply.
inline bool RepliesTo(const TelegramConfig& conf, std::string_view trigger) {
  return NamesTrigger(conf.OneMessage.ReplyTriggers, trigger);
}

// Whether summaries of `trigger` go without a sound.
inline bool IsSilent(const TelegramConfig& conf, std::string_view trigger) {
  return NamesTrigger(conf.SilentTriggers, trigger);
}

// One chat (and topic) that a summary goes to, and whether it makes a sound there.
struct Destination {
  std::string chatId;
  std::int64_t threadId = 0;
  bool silent = false;
  std::string route;  // the route that chose it; empty for the "telegram" chat itself
};

// How the log names where a summary goes: "chat ID", and " topic N" in a forum.
inline std::string PlaceOf(const Destination& d) {
  std::string place = "chat " + d.chatId;
  if (d.threadId != 0) place += " topic " + std::to_string(d.threadId);
  return place;
}

// Where the "telegram" settings send a summary of `trigger`.
inline Destination DefaultDestination(const TelegramConfig& conf, std::string_view trigger) {
  return {conf.ChatID, conf.MessageThreadID, IsSilent(conf, trigger), {}};
}

}  // namespace handlers
