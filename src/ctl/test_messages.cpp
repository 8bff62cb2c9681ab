// test_messages.cpp -- test: a message to every target, with Telegram's answer for each
#include "ctl/test_messages.hpp"

#include <unistd.h>

#include <iostream>

#include "ctl/bot_api_asking.hpp"
#include "handlers/message_body.hpp"
#include "handlers/telegram_config.hpp"

namespace ctl {

// Sends one plain test message to each configured chat, in turn, and prints a line for each.
// NamedChats supplies the targets, which a given route narrows to its own. A failed send does not
// stop the rest, but makes the exit status 1, as does having no chat left to send to.
int RunTestMessages(const Config& config, const std::optional<std::string>& route) {
  std::vector<NamedChat> chats = NamedChats(config);
  if (route) {
    // Names must match exactly; what remains keeps its order.
    std::erase_if(chats, [&](const NamedChat& c) { return c.route != *route; });
    if (chats.empty()) {
      std::cout << "test: no route " << Quoted(*route) << " that sends\n";
      return 1;
    }
  }
  if (chats.empty()) {
    std::cout << "test: no chat to send to\n";
    return 1;
  }
  char host[256] = {};
  // A name that is cut short may come without its ending zero, so the last byte is held back and
  // stays zero. On failure the message simply ends after "on ".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string text = std::string("\U0001F9EA Test message from notify-relay on ") + host;
  int status = 0;
  for (const NamedChat& chat : chats) {
    handlers::MessageOptions options;
    options.markup = handlers::TextMarkup::Plain;
    options.threadID = chat.threadId;
    options.silent = chat.silent;
    const handlers::Destination place{chat.chatId, chat.threadId, chat.silent, chat.route};
    const std::string who = handlers::PlaceOf(place) +
                            (chat.route.empty() ? "" : " (route " + Quoted(chat.route) + ")");
    const Answer sent = AskNow(config.Telegram.BotToken, "sendMessage",
                               handlers::SendMessageBody(chat.chatId, text, options));
    if (sent.ok) {
      std::cout << who << ": sent, message " << Member(sent.result, "message_id") << "\n";
    } else {
      std::cout << who << ": " << sent.failure << "\n";
      // One failure decides the status; later successes do not set it back to 0.
      status = 1;
    }
  }
  return status;
}

}  // namespace ctl
