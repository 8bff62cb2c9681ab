// inline_keyboard.cpp -- buttons rendered, checked against what Telegram takes, and written as JSON
#include "handlers/inline_keyboard.hpp"

#include "base/ascii_case.hpp"
#include "handlers/bot_api.hpp"
#include "handlers/message_body.hpp"
#include "handlers/message_template.hpp"

namespace handlers {

// Cuts the address down step by step to the bare host, then asks for a dot inside it. Scheme names
// are compared without regard to case.
bool AddressTelegramTakes(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  // A tg address has no host to check, so it returns here, needing only something after the colon.
  if (ascii_case::EqualsIgnoringCase(scheme, "tg")) return !rest.empty();
  if (!ascii_case::EqualsIgnoringCase(scheme, "http") &&
      !ascii_case::EqualsIgnoringCase(scheme, "https")) {
    return false;
  }
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // The host part ends at the first slash, question mark or hash. It is cut there before the
  // search for '@', since an '@' in a path or query would otherwise be taken for the end of a user
  // name.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  if (!host.empty() && host.front() == '[') {
    // The opening bracket stays in the host. A literal written with colons alone has no dot and is
    // refused; one that ends in a dotted IPv4 part passes.
    host = host.substr(0, host.find(']'));  // an IPv6 literal, whose colons are not a port's
  } else {
    host = host.substr(0, host.find(':'));
  }
  // A dot that stands between two parts of the name, as in every public one.
  const std::size_t dot = host.find('.', 1);
  // Starting at index 1 skips a leading dot, and the size check refuses a dot that ends the name.
  // For "a.b" the dot is at 1 and 2 < 3, so it passes; "localhost", ".com" and "host." do not.
  return dot != std::string_view::npos && dot + 1 < host.size();
}

namespace {

// A button's text or address: a template, or a text without tags, which is
// kept as it is rather than rendered for every notification.
struct ButtonPart {
  // Null when the text has no tags; then `fixed` is what For returns.
  std::shared_ptr<MessageTemplates> compiled;
  std::string fixed;

  std::string For(const Notification& s) const { return compiled ? compiled->Render(s) : fixed; }
};

// Only "{{" makes a source a template. Values go in unescaped, because Markup checks the rendered
// address first and escapes for JSON afterwards. `name` serves only to word the error.
std::variant<ButtonPart, Error> compilePart(const std::string& source, const std::string& name) {
  if (source.find("{{") == std::string::npos) return ButtonPart{nullptr, source};
  auto compiled = MessageTemplates::CompileUnescaped(source, name);
  if (auto* e = std::get_if<Error>(&compiled)) return std::move(*e);
  return ButtonPart{std::move(std::get<std::shared_ptr<MessageTemplates>>(compiled)), {}};
}

}  // namespace

// The flag sits behind a pointer because an atomic cannot be moved, while a Button must be when
// its row's vector grows.
struct InlineKeyboard::Button {
  ButtonPart text;
  ButtonPart url;
  // Set once it has been left out, so that it is logged once per start.
  std::unique_ptr<std::atomic<bool>> told = std::make_unique<std::atomic<bool>>(false);
};

// Defined here, where Button is complete; the header only declares it, and destroying `rows_`
// needs the full type.
InlineKeyboard::~InlineKeyboard() = default;

// Stops at the first template that does not compile and returns its error instead of a keyboard.
// Positions count from zero: the second button of the first row under "telegram.buttons" is named
// "telegram.buttons[0][1].text" or ".url".
std::variant<std::shared_ptr<InlineKeyboard>, Error> InlineKeyboard::Compile(const ButtonRows& rows,
                                                                             std::string_view whose,
                                                                             std::string_view where,
                                                                             std::string botToken) {
  std::shared_ptr<InlineKeyboard> k(new InlineKeyboard());
  k->botToken_ = std::move(botToken);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    auto& row = k->rows_.emplace_back();
    for (std::size_t b = 0; b < rows[r].size(); ++b) {
      const std::string at = std::string(whose) + "\"" + std::string(where) + "[" +
                             std::to_string(r) + "][" + std::to_string(b) + "].";
      auto text = compilePart(rows[r][b].Text, at + "text\"");
      if (auto* e = std::get_if<Error>(&text)) return std::move(*e);
      auto url = compilePart(rows[r][b].Url, at + "url\"");
      if (auto* e = std::get_if<Error>(&url)) return std::move(*e);
      row.push_back(
          Button{std::move(std::get<ButtonPart>(text)), std::move(std::get<ButtonPart>(url))});
    }
  }
  return k;
}

// Renders may run at once: after Compile the rows stay as they are, and the `told` flags, the one
// thing changed here, are atomic.
std::string InlineKeyboard::Markup(const Notification& s, logger::Batch& log) {
  std::string markup;
  bool anyRow = false;
  for (auto& row : rows_) {
    bool anyButton = false;
    for (Button& b : row) {
      const std::string text = b.text.For(s);
      const std::string url = b.url.For(s);
      const bool empty = text.empty() || url.empty();
      if (empty || !AddressTelegramTakes(url)) {
        // The exchange returns the old value, so of several threads meeting the same bad button
        // just one logs it. The flag covers both reasons: a button logged as empty is not logged
        // again for a refused address.
        if (!b.told->exchange(true)) {
          const std::string shown = MaskToken(text, botToken_);
          if (empty) {
            log.Print({"\U0001F518 Button \"", shown,
                       "\" left out: its text or address renders "
                       "empty"});
          } else {
            log.Print({"\U0001F518 Button \"", shown, "\" left out: its address ",
                       MaskToken(url, botToken_), " is one Telegram refuses"});
          }
        }
        continue;
      }
      // Brackets are written only once a button is kept, so a row that loses all its buttons
      // leaves no empty array. With x left out, rows [A, x], [x], [B, C] come out as [[A],[B,C]].
      markup.append(!anyRow ? "{\"inline_keyboard\":[[" : !anyButton ? "],[" : ",");
      anyRow = anyButton = true;
      markup.append("{\"text\":");
      AppendJsonString(markup, text);
      markup.append(",\"url\":");
      AppendJsonString(markup, url);
      markup.push_back('}');
    }
  }
  if (anyRow) markup.append("]]}");
  return markup;
}

// Needs `RouteShapes` filled beforehand by CompileTemplates, which assigns whole shapes and would
// overwrite a keyboard set earlier. On an error, the keyboards already set stay in `telegram`.
MaybeError CompileKeyboards(TelegramConfig& telegram, const std::vector<routing::Route>& routes) {
  const auto compile = [&telegram](const ButtonRows& rows, std::string_view whose,
                                   std::string_view where, std::shared_ptr<InlineKeyboard>& into) {
    MaybeError failure;
    // No rows is not an error, and `into` keeps what it held.
    if (rows.empty()) return failure;
    auto compiled = InlineKeyboard::Compile(rows, whose, where, telegram.BotToken);
    if (auto* e = std::get_if<Error>(&compiled)) {
      failure = std::move(*e);
    } else {
      into = std::move(std::get<std::shared_ptr<InlineKeyboard>>(compiled));
    }
    return failure;
  };
  if (telegram.Buttons) {
    if (MaybeError e = compile(*telegram.Buttons, "", "telegram.buttons", telegram.Keyboard)) {
      return e;
    }
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const routing::Route& r = routes[i];
    auto shape = telegram.RouteShapes.find(routing::RouteName(r, i));
    if (shape == telegram.RouteShapes.end()) continue;
    // The pointer is shared, not the buttons copied, so a button left out is logged once for all
    // the routes that show this keyboard.
    shape->second.Keyboard = telegram.Keyboard;
    if (!r.Buttons) continue;
    // Cleared first so that a route with an empty list of its own shows no buttons, rather than
    // the "telegram" ones.
    shape->second.Keyboard = nullptr;
    if (MaybeError e = compile(*r.Buttons, routing::RouteLabel(r, i) + ": ", "buttons",
                               shape->second.Keyboard)) {
      return e;
    }
  }
  return std::nullopt;
}

std::string MarkupFor(const Notification& s, const TelegramConfig& telegram, std::string_view route,
                      logger::Batch& log) {
  // Looked up in place: the shape's copy would cost every request, buttons or not.
  InlineKeyboard* keyboard = telegram.Keyboard.get();
  if (!route.empty()) {
    if (auto it = telegram.RouteShapes.find(route); it != telegram.RouteShapes.end()) {
      // A shape's null keyboard means no buttons; only a route without a shape falls back to the
      // "telegram" keyboard.
      keyboard = it->second.Keyboard.get();
    }
  }
  return keyboard ? keyboard->Markup(s, log) : std::string();
}

// The result matches `targets` index by index, with an empty string where a target has no buttons.
std::vector<std::string> MarkupsFor(const Notification& s, const TelegramConfig& telegram,
                                    const std::vector<Destination>& targets, logger::Batch& log) {
  std::vector<std::string> markups;
  markups.reserve(targets.size());
  for (const Destination& to : targets) markups.push_back(MarkupFor(s, telegram, to.route, log));
  return markups;
}

}  // namespace handlers
