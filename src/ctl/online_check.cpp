// online_check.cpp -- check --online: the token and every chat the settings name, asked of the Bot
// API
#include "ctl/online_check.hpp"

#include <boost/json.hpp>
#include <iostream>

#include "ctl/bot_api_asking.hpp"

namespace ctl {
namespace {

namespace json = boost::json;

// Falls back from one field to the next, because which of them is present depends on the kind of
// chat; empty if all are missing.
std::string chatTitle(const json::value& chat) {
  std::string title = Member(chat, "title");
  if (title.empty()) title = Member(chat, "first_name");
  if (title.empty()) title = Member(chat, "username");
  return title;
}

}  // namespace

// The result is the command's exit status: 1 after any failed step, 0 otherwise.
int RunOnlineCheck(const Config& config) {
  const std::string& token = config.Telegram.BotToken;
  if (token.empty()) {
    std::cout << "telegram.bot_token: empty, so there is nothing to ask the Bot API with\n";
    return 1;
  }
  // Without a valid token no chat can be asked about, so a failure here ends the check.
  const Answer me = AskNow(token, "getMe", "{}");
  if (!me.ok) {
    std::cout << "telegram.bot_token: getMe failed: " << me.failure << "\n";
    return 1;
  }
  std::cout << "telegram.bot_token: valid, the bot is @" << Member(me.result, "username") << "\n";
  int status = 0;
  for (const NamedChat& chat : NamedChats(config)) {
    // The id is sent as a JSON string, which suits both a numeric id and an @name.
    const Answer got = AskNow(token, "getChat", "{\"chat_id\":" + Quoted(chat.chatId) + "}");
    if (!got.ok) {
      std::cout << chat.key << ": chat " << chat.chatId << ": " << got.failure << "\n";
      status = 1;
      // Moves on to the next chat, so one run reports all that fail.
      continue;
    }
    std::cout << chat.key << ": chat " << chat.chatId << " is " << Quoted(chatTitle(got.result))
              << " (" << Member(got.result, "type") << ")\n";
    const json::object& o = got.result.as_object();
    const json::value* forum = o.if_contains("is_forum");
    // Only a chat with a topic set must be a forum, and an absent or non-boolean "is_forum" counts
    // as no. The finding names the thread's key, since that is the setting at odds with the chat.
    if (chat.threadId != 0 && !(forum && forum->is_bool() && forum->as_bool())) {
      std::cout << chat.threadKey << ": chat " << chat.chatId
                << " is not a forum, so it has no topic " << chat.threadId << "\n";
      status = 1;
    }
  }
  return status;
}

}  // namespace ctl
