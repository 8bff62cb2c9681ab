// telegram_config.cpp -- the keys of the "telegram" section of config.json
#include "handlers/telegram_config.hpp"

namespace handlers {
namespace {

using namespace config_decoder;

void setEscapeMarkdown(TelegramConfig& c, bool escape) { c.Summary.EscapeMarkdown = escape; }

void clearDetails(TelegramConfig& c) { c.Summary.Details = {}; }

Verdict addDetail(TelegramConfig& c, std::string_view name) {
  SummaryDetails& d = c.Summary.Details;
  if (name == "group") {
    d.Group = true;
  } else if (name == "duration") {
    d.Duration = true;
  } else if (name == "failed_nodes") {
    d.FailedNodes = true;
  } else if (name == "execution_id") {
    d.ExecutionID = true;
  } else if (name == "streak") {  // queue mode only, so the lists of names leave it out
    d.Streak = true;
  } else {
    return Refused("\"telegram.details\" holds an unknown name \"" + WellFormed(name) +
                   "\" (known: group, duration, failed_nodes, execution_id)");
  }
  return Taken();
}

constexpr Field kOneMessageFields[] = {
    Flag<&OneMessagePerExecution::Enabled>(
        "enabled", "\"telegram.one_message_per_execution.enabled\" must be true or false"),
    Texts<&OneMessagePerExecution::ReplyTriggers>(
        "reply_triggers",
        "\"telegram.one_message_per_execution.reply_triggers\" must be an array of strings"),
};
constexpr Keys<OneMessagePerExecution> kOneMessageKeys{{kOneMessageFields}};

constexpr Field kFields[] = {
    Flag<&TelegramConfig::Enabled>("enabled", "\"telegram.enabled\" must be true or false"),
    Text<&TelegramConfig::BotToken>("bot_token", "\"telegram.bot_token\" must be a string"),
    Text<&TelegramConfig::ChatID>(
        "chat_id", "\"telegram.chat_id\" must be a string (write a numeric chat id in quotes)"),
    Whole<&TelegramConfig::MessageThreadID>(
        "message_thread_id", "\"telegram.message_thread_id\" must be a whole number"),
    Texts<&TelegramConfig::SilentTriggers>(
        "silent_triggers", "\"telegram.silent_triggers\" must be an array of strings"),
    Flag<setEscapeMarkdown>("escape_markdown",
                            "\"telegram.escape_markdown\" must be true or false"),
    Texts<clearDetails, addDetail>("details",
                                   "\"telegram.details\" must be an array of names (group, "
                                   "duration, failed_nodes, execution_id)"),
    Section<&TelegramConfig::OneMessage>(
        "one_message_per_execution", kOneMessageKeys,
        "\"telegram.one_message_per_execution\" must be an object"),
};

}  // namespace

const config_decoder::Keys<TelegramConfig> kTelegramKeys{{kFields}};

}  // namespace handlers
