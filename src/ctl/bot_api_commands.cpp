// bot_api_commands.cpp -- check --online and test: the token and the chats asked of the Bot API
#include "ctl/bot_api_commands.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <iostream>

#include "handlers/bot_api.hpp"
#include "outbound/outbound_client.hpp"

namespace ctl {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// What one method answered: its result, or why there is none, in words that hold no token.
struct Answer {
  // Starts false, so a path that returns early counts as a failure unless it sets this to true; a
  // caller reads `result` only after seeing true here.
  bool ok = false;
  json::value result;
  std::string failure;
};

// A value that is no object, a missing key and a member of another type all give the same empty
// text, so callers take empty to mean absent. A number is written in decimal: a message_id of 42
// becomes "42".
std::string member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  const json::value* m = o ? o->if_contains(key) : nullptr;
  if (m == nullptr) return {};
  if (const json::string* s = m->if_string()) return std::string(*s);
  if (m->is_int64()) return std::to_string(m->as_int64());
  return {};
}

// `token` and `method` are held by reference across the co_await, so both must outlive the
// coroutine. askNow ensures that by not returning until the coroutine has ended; `body` is owned
// here and moved on.
asio::awaitable<Answer> ask(const std::string& token, std::string_view method, std::string body) {
  Answer a;
  const std::string url =
      std::string(handlers::kBotApiBase) + "/bot" + token + "/" + std::string(method);
  const outbound::PostResult r = co_await outbound::OutboundClient::Process().Post(
      url, std::move(body), "application/json", outbound::AnswerBody::Read);
  // No answer arrived at all. The URL carries the token and an error message may quote it, so the
  // message is masked before it is stored for printing.
  if (r.error) {
    a.failure = handlers::MaskToken(r.error->message, token);
    co_return a;
  }
  json::error_code ec;
  // With an error code given, malformed JSON does not throw. It leaves `o` null, and the call then
  // ends as a failure described by the status text.
  const json::value answer = json::parse(r.answerBody, ec);
  const json::object* o = ec ? nullptr : answer.if_object();
  const json::value* ok = o ? o->if_contains("ok") : nullptr;
  // Success needs both a true boolean "ok" and a "result"; an answer with only one of them falls
  // through to the failure below.
  if (ok != nullptr && ok->is_bool() && ok->as_bool() && o->contains("result")) {
    a.ok = true;
    a.result = o->at("result");
    co_return a;
  }
  // The Bot API's own description is preferred, since it says more than the HTTP status. For
  // {"ok":false,"description":"Bad Request: chat not found"} the failure is that sentence; without
  // a description it is the status text.
  const std::string description = member(answer, "description");
  a.failure = handlers::MaskToken(description.empty() ? r.statusText : description, token);
  co_return a;
}

// A call from this thread, which has nothing else to do while it waits.
Answer askNow(const std::string& token, std::string_view method, std::string body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, ask(token, method, std::move(body)), asio::use_future);
  // Runs the coroutine on this thread and returns once no work is left. It must come before get(),
  // which would otherwise wait forever for a coroutine nobody drives. An exception thrown inside
  // ask comes out of get().
  io.run();
  return done.get();
}

// Serves both the request bodies and the printed lines, so a quote or line break in a setting or a
// chat title cannot end the string early.
std::string quoted(std::string_view s) { return json::serialize(json::string(s)); }

// A chat that the settings name, and the key that names it.
struct NamedChat {
  std::string key;
  std::string chatId;
  // 0 stands for no topic; the online check then asks nothing about forums.
  std::int64_t threadId = 0;
  std::string threadKey;
  bool silent = false;
  std::string route;  // empty: the "telegram" chat
};

// A test reports that all is well, so it goes as a success's summary would.
constexpr std::string_view kQuietTrigger = "success";

// Both commands take their targets from here, so they agree on which chats count. A chat named by
// several routes appears once for each of them, because duplicates are kept.
std::vector<NamedChat> namedChats(const Config& c) {
  std::vector<NamedChat> chats;
  if (!c.Telegram.ChatID.empty()) {
    chats.push_back({"telegram.chat_id",
                     c.Telegram.ChatID,
                     c.Telegram.MessageThreadID,
                     "telegram.message_thread_id",
                     handlers::IsSilent(c.Telegram, kQuietTrigger),
                     {}});
  }
  for (std::size_t i = 0; i < c.Routes.size(); ++i) {
    const routing::Route& r = c.Routes[i];
    // A route that drops, or that has no chat of its own, adds no target. The index still counts
    // it: when routes[0] drops, the next entry is named "routes[1].chat_id", as the operator finds
    // it in the file.
    if (r.Drop || !r.ChatID) continue;
    const std::string at = "routes[" + std::to_string(i) + "].";
    // A route's own list replaces the one under "telegram" and is not merged with it.
    const bool silent = r.SilentTriggers ? handlers::NamesTrigger(*r.SilentTriggers, kQuietTrigger)
                                         : handlers::IsSilent(c.Telegram, kQuietTrigger);
    chats.push_back({at + "chat_id", *r.ChatID, r.MessageThreadID.value_or(0),
                     at + "message_thread_id", silent, routing::RouteName(r, i)});
  }
  return chats;
}

// Group and channel chats carry a title while private ones carry a first name, so the fields are
// tried in turn. The result is empty when none is there.
std::string chatTitle(const json::value& chat) {
  std::string title = member(chat, "title");
  if (title.empty()) title = member(chat, "first_name");
  if (title.empty()) title = member(chat, "username");
  return title;
}

}  // namespace

// Returns 0 only when the token and every chat pass, and 1 otherwise. Findings go to standard
// output as they are made.
int RunOnlineCheck(const Config& config) {
  const std::string& token = config.Telegram.BotToken;
  if (token.empty()) {
    std::cout << "telegram.bot_token: empty, so there is nothing to ask the Bot API with\n";
    return 1;
  }
  // The token is tried before any chat, since with a bad one each getChat would fail for the same
  // reason and hide the cause.
  const Answer me = askNow(token, "getMe", "{}");
  if (!me.ok) {
    std::cout << "telegram.bot_token: getMe failed: " << me.failure << "\n";
    return 1;
  }
  std::cout << "telegram.bot_token: valid, the bot is @" << member(me.result, "username") << "\n";
  int status = 0;
  for (const NamedChat& chat : namedChats(config)) {
    const Answer got = askNow(token, "getChat", "{\"chat_id\":" + quoted(chat.chatId) + "}");
    if (!got.ok) {
      std::cout << chat.key << ": chat " << chat.chatId << ": " << got.failure << "\n";
      status = 1;
      // One unreachable chat does not end the check; the rest are still asked, and `status`
      // remembers the failure.
      continue;
    }
    std::cout << chat.key << ": chat " << chat.chatId << " is " << quoted(chatTitle(got.result))
              << " (" << member(got.result, "type") << ")\n";
    const json::object& o = got.result.as_object();
    const json::value* forum = o.if_contains("is_forum");
    // A missing "is_forum" counts as false. With a thread id of 7 and no such member, the chat is
    // reported and the status becomes 1; with a thread id of 0 the test is skipped.
    if (chat.threadId != 0 && !(forum && forum->is_bool() && forum->as_bool())) {
      std::cout << chat.threadKey << ": chat " << chat.chatId
                << " is not a forum, so it has no topic " << chat.threadId << "\n";
      status = 1;
    }
  }
  return status;
}

int RunTestMessages(const Config& config, const std::optional<std::string>& route) {
  std::vector<NamedChat> chats = namedChats(config);
  if (route) {
    // The name must match exactly. The "telegram" chat has an empty route, so naming a route
    // leaves it out, and a route that drops was never in the list.
    std::erase_if(chats, [&](const NamedChat& c) { return c.route != *route; });
    if (chats.empty()) {
      std::cout << "test: no route " << quoted(*route) << " that sends\n";
      return 1;
    }
  }
  if (chats.empty()) {
    std::cout << "test: no chat to send to\n";
    return 1;
  }
  // One byte is kept back and the array starts zeroed, so the text is terminated even if a long
  // name is cut off at 255 bytes.
  char host[256] = {};
  // A failed lookup does not stop the test; the message then just ends after "on ".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string text = std::string("\U0001F9EA Test message from notify-relay on ") + host;
  int status = 0;
  for (const NamedChat& chat : chats) {
    handlers::MessageOptions options;
    // Plain text keeps characters of the host name, such as an underscore, from being read as
    // markup.
    options.markup = handlers::TextMarkup::Plain;
    options.threadID = chat.threadId;
    options.silent = chat.silent;
    const handlers::Destination place{chat.chatId, chat.threadId, chat.silent, chat.route};
    const std::string who = handlers::PlaceOf(place) +
                            (chat.route.empty() ? "" : " (route " + quoted(chat.route) + ")");
    // Each target is tried even after another failed, and messages already sent stay sent. The
    // exit status is 1 if at least one failed.
    const Answer sent = askNow(config.Telegram.BotToken, "sendMessage",
                               handlers::SendMessageBody(chat.chatId, text, options));
    if (sent.ok) {
      std::cout << who << ": sent, message " << member(sent.result, "message_id") << "\n";
    } else {
      std::cout << who << ": " << sent.failure << "\n";
      status = 1;
    }
  }
  return status;
}

}  // namespace ctl
