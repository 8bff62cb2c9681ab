// telegram_config.cpp -- the keys of the "telegram" section of config.json
#include "handlers/telegram_config.hpp"

namespace handlers {
namespace {

using namespace config_decoder;

// Maps the keys of the "telegram" section onto TelegramConfig through constant tables, each entry
// pairing a key with a member or setter and with the words of its error. The main table leads into
// nested ones for templates, buttons and the one-message settings. Template and button tables are
// built twice from shared helpers, once for this section and once for a route, so that errors name
// the right place. The last function answers from the decoded settings which parse mode a route's
// summaries use.
void setEscapeMarkdown(TelegramConfig& c, bool escape) { c.Summary.EscapeMarkdown = escape; }

// Puts all details back to their defaults. addDetail only switches flags on, so a list that is to
// replace an earlier one needs this first.
void clearDetails(TelegramConfig& c) { c.Summary.Details = {}; }

// Switches on one detail by its exact name; naming it twice changes nothing. A new name must also
// go into the refusal below and into the words of "details" in kFields, which both list the known
// names.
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
  } else if (name == "streak") {  // queue mode only
    d.Streak = true;
  } else {
    return Refused("\"telegram.details\" holds an unknown name \"" + WellFormed(name) +
                   "\" (known: group, duration, failed_nodes, execution_id, streak)");
  }
  return Taken();
}

// An unknown name is refused before anything is stored, so the mode set earlier, or the default,
// stays.
Verdict setParseMode(TelegramConfig& c, std::string_view name) {
  const std::optional<ParseMode> mode = ParseModeNamed(name);
  if (!mode) {
    return Refused(
        "\"telegram.parse_mode\" must be \"Markdown\", \"HTML\" or \"MarkdownV2\", not \"" +
        WellFormed(name) + "\"");
  }
  c.Summary.Mode = *mode;
  return Taken();
}

constexpr Field kTemplateFileFields[] = {
    Text<&TemplateSource::File>("file", "\"file\" of a template must be a string"),
};
constexpr Keys<TemplateSource> kTemplateFileKeys{{kTemplateFileFields}};

// `Key` is a place in kTemplateKeys, fixed at compile time so that each key has a setter of its
// own: setTemplateText<2> stores the "failure" template. The whole source is replaced, which
// leaves File empty.
template <std::size_t Key>
Verdict setTemplateText(TemplateSources& t, std::string_view text) {
  t.ByKey[Key] = TemplateSource{WellFormed(text), {}};
  return Taken();
}

// Starts a blank source, dropping any earlier text, and returns it for the "file" key to be filled
// in. From then on the key counts as given, so Any() is true even while File is empty. The pointer
// leads into `t` and holds only until that entry is set again.
template <std::size_t Key>
TemplateSource* enterTemplateFile(TemplateSources& t) {
  return &t.ByKey[Key].emplace();
}

// Accepts both forms of a template under one key: a string goes to the text setter, an object to
// the file table. `words` is the error for a value of another type.
template <std::size_t Key>
constexpr Field templateField(std::string_view words) {
  return TextOrSection<setTemplateText<Key>, enterTemplateFile<Key>>(kTemplateKeys[Key],
                                                                     kTemplateFileKeys, words);
}

// The same keys wherever "templates" stands; only the words that name it differ.
constexpr std::array<Field, kTemplateKeys.size()> templateFields(std::string_view words) {
  // Written out by hand, one entry for each place in kTemplateKeys, from 0 for "start" to 5 for
  // "default". A key added there needs its entry here too.
  return {templateField<0>(words), templateField<1>(words), templateField<2>(words),
          templateField<3>(words), templateField<4>(words), templateField<5>(words)};
}

constexpr auto kTelegramTemplateFields = templateFields(
    "\"telegram.templates\" holds a template as a string, or as {\"file\": \"PATH\"}");
constexpr auto kRouteTemplateFields =
    templateFields("\"templates\" holds a template as a string, or as {\"file\": \"PATH\"}");

// The same keys wherever a button stands; only the words that name it differ.
constexpr std::array<Field, 2> buttonFields(std::string_view text, std::string_view url) {
  return {Text<&ButtonSource::Text>("text", text), Text<&ButtonSource::Url>("url", url)};
}

constexpr auto kTelegramButtonFields =
    buttonFields("\"text\" of a button in \"telegram.buttons\" must be a string",
                 "\"url\" of a button in \"telegram.buttons\" must be a string");
constexpr auto kRouteButtonFields =
    buttonFields("\"text\" of a button in \"buttons\" must be a string",
                 "\"url\" of a button in \"buttons\" must be a string");

constexpr Field kOneMessageFields[] = {
    Flag<&OneMessagePerExecution::Enabled>(
        "enabled", "\"telegram.one_message_per_execution.enabled\" must be true or false"),
    Texts<&OneMessagePerExecution::ReplyTriggers>(
        "reply_triggers",
        "\"telegram.one_message_per_execution.reply_triggers\" must be an array of strings"),
};
constexpr Keys<OneMessagePerExecution> kOneMessageKeys{{kOneMessageFields}};

// Settings inside Summary go through setter functions, because a pointer to a member of
// TelegramConfig cannot reach a member of a nested struct. The template and button keys named here
// are defined further down; the header's extern declarations let this table refer to them already.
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
                                   "duration, failed_nodes, execution_id, streak)"),
    Text<setParseMode>("parse_mode",
                       "\"telegram.parse_mode\" must be \"Markdown\", \"HTML\" or \"MarkdownV2\""),
    Section<&TelegramConfig::Templates>("templates", kTelegramTemplateKeys,
                                        "\"telegram.templates\" must be an object"),
    Rows<&TelegramConfig::Buttons>("buttons", kTelegramButtonKeys,
                                   "\"telegram.buttons\" must be an array of rows, each an array "
                                   "of buttons as {\"text\": \"…\", \"url\": \"…\"}"),
    Section<&TelegramConfig::OneMessage>(
        "one_message_per_execution", kOneMessageKeys,
        "\"telegram.one_message_per_execution\" must be an object"),
};

}  // namespace

// A const object at namespace scope is local to its file by default; the extern declarations in
// the header are what make these tables visible to other files. This one gives no words for an
// unknown key, unlike the template and button tables after it.
const config_decoder::Keys<TelegramConfig> kTelegramKeys{{kFields}};
const config_decoder::Keys<TemplateSources> kTelegramTemplateKeys{
    {kTelegramTemplateFields, "\"telegram.templates\" holds an unknown key"}};
const config_decoder::Keys<TemplateSources> kRouteTemplateKeys{
    {kRouteTemplateFields, "\"templates\" holds an unknown key"}};
const config_decoder::Keys<ButtonSource> kTelegramButtonKeys{
    {kTelegramButtonFields, "\"telegram.buttons\" holds a button with an unknown key"}};
const config_decoder::Keys<ButtonSource> kRouteButtonKeys{
    {kRouteButtonFields, "\"buttons\" holds a button with an unknown key"}};

// A route without a shape of its own, like an empty one, gets the "telegram" mode. With HTML set
// there and MarkdownV2 in the shape of route "ops", "ops" gives MarkdownV2 and any route not in
// RouteShapes gives HTML.
ParseMode ModeFor(const TelegramConfig& conf, std::string_view route) {
  return ShapeFor(conf, route).Summary.Mode;
}

}  // namespace handlers
