// inline_keyboard.hpp -- the buttons under a summary, rendered for each notification
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "handlers/telegram_config.hpp"
#include "routing/route_config.hpp"
#include "summary.hpp"

namespace handlers {

// Whether Telegram takes `url` as a button's address: http or https to a host
// with a dot in its name, or tg. Any other makes it refuse the whole message.
bool AddressTelegramTakes(std::string_view url);

// The buttons of one set of settings, their text and address compiled once as
// templates, rendered from any thread.
class InlineKeyboard {
 public:
  // An error names the button's template under `where` ("telegram.buttons"),
  // after `whose` (a route's label, or nothing). No log ever shows `botToken`.
  static std::variant<std::shared_ptr<InlineKeyboard>, Error> Compile(const ButtonRows& rows,
                                                                      std::string_view whose,
                                                                      std::string_view where,
                                                                      std::string botToken);

  // {"inline_keyboard":[[{"text":"…","url":"…"}]]} for `s`, the buttons that
  // render empty or to an address Telegram refuses left out, each logged the
  // first time; empty when no button is left.
  std::string Markup(const Notification& s, logger::Batch& log);

  ~InlineKeyboard();

 private:
  struct Button;
  InlineKeyboard() = default;
  std::vector<std::vector<Button>> rows_;
  std::string botToken_;
};

// Compiles the "telegram" buttons, and gives each route shape the buttons it
// shows: its own, or else the "telegram" ones.
MaybeError CompileKeyboards(TelegramConfig& telegram, const std::vector<routing::Route>& routes);

// The reply_markup of a summary for a target of `route` (empty: the
// "telegram" chat); empty when it has no buttons.
std::string MarkupFor(const Notification& s, const TelegramConfig& telegram, std::string_view route,
                      logger::Batch& log);

// The same for each of `targets`, in order.
std::vector<std::string> MarkupsFor(const Notification& s, const TelegramConfig& telegram,
                                    const std::vector<Destination>& targets, logger::Batch& log);

}  // namespace handlers
