// message_template.hpp -- the summary in the shape a team writes it: Mustache templates per trigger
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "handlers/telegram_config.hpp"
#include "routing/route_config.hpp"
#include "summary.hpp"

namespace handlers {

// The templates of one set of settings, compiled, each rendering its values
// escaped for one parse mode, from any thread.
class MessageTemplates {
 public:
  ~MessageTemplates();

  // Each template of `sources` read (from its file when it names one) and
  // compiled; an error names the template's key under `where` ("telegram.templates")
  // and says what the engine found, after `whose` (a route's label, or nothing).
  static std::variant<std::shared_ptr<MessageTemplates>, Error> Compile(
      const TemplateSources& sources, std::string_view whose, std::string_view where,
      const SummaryStyle& style);

  // One template of its own, such as a button's text or address: an error
  // names it `name`, and its values go in as they are, since no parse mode reads them.
  static std::variant<std::shared_ptr<MessageTemplates>, Error> CompileUnescaped(
      std::string_view text, const std::string& name);

  // Whether a notification of `trigger` has a template: its own, or "default".
  bool Covers(std::string_view trigger) const;

  // The template of `s.trigger` rendered with the values of `s`.
  std::string Render(const Notification& s);

  // The same, made to fit into `maxUnits` UTF-16 code units: its longest values
  // are cut first; a template whose own text is too long gives way to the
  // built-in summary, cut the same way, so that the markup stays whole.
  std::string RenderWithin(const Notification& s, std::size_t maxUnits);

 private:
  struct Compiled;
  explicit MessageTemplates(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

// Reads every template of `telegram` into telegram.Compiled, and gives each
// route that sets a parse mode or templates its shape (its own templates, or
// else the "telegram" ones, in its mode); the error as a config error says it.
MaybeError CompileTemplates(TelegramConfig& telegram, const std::vector<routing::Route>& routes);

// The text a notification is posted as: its trigger's template when there is
// one, cut to fit into one message, or else the built-in summary as ComposeMessage writes it.
// `route` names the target's route (empty: the "telegram" chat), whose shape it takes.
std::string ComposeText(const Notification& s, const TelegramConfig& telegram,
                        std::string_view route = {});

// The same, cut to fit into `maxUnits` whichever writes it.
std::string ComposeTextWithin(const Notification& s, const TelegramConfig& telegram,
                              std::size_t maxUnits, std::string_view route = {});

// The text for each of `targets`, in order: `composed` (as ComposeText wrote it
// for the "telegram" chat) for those of no route with a shape of its own.
std::vector<std::string> TextsFor(const Notification& s, const TelegramConfig& telegram,
                                  const std::vector<Destination>& targets, std::string composed);

}  // namespace handlers
