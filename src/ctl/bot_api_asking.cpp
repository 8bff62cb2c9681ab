// bot_api_asking.cpp -- Bot API methods asked through the relay's outbound client, answers read
#include "ctl/bot_api_asking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "handlers/bot_api.hpp"
#include "outbound/outbound_client.hpp"

namespace ctl {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// A test reports that all is well, so it goes as a success's summary would.
constexpr std::string_view kQuietTrigger = "success";

// Calls Bot API methods through the relay's outbound client and reads their answers, and lists the
// chats that the settings name. AskNow runs the coroutine `ask` on an io_context of its own and
// blocks until it is done. A call succeeds only when the answer is a JSON object with "ok" true
// and a "result". Otherwise the failure text passes through MaskToken, since the token is part of
// the URL.
asio::awaitable<Answer> ask(const std::string& token, std::string_view method, std::string body) {
  Answer a;
  const std::string url =
      std::string(handlers::kBotApiBase) + "/bot" + token + "/" + std::string(method);
  const outbound::PostResult r = co_await outbound::OutboundClient::Process().Post(
      url, std::move(body), "application/json", outbound::AnswerBody::Read);
  if (r.error) {
    a.failure = handlers::MaskToken(r.error->message, token);
    co_return a;
  }
  json::error_code ec;
  const json::value answer = json::parse(r.answerBody, ec);
  const json::object* o = ec ? nullptr : answer.if_object();
  const json::value* ok = o ? o->if_contains("ok") : nullptr;
  if (ok != nullptr && ok->is_bool() && ok->as_bool() && o->contains("result")) {
    a.ok = true;
    a.result = o->at("result");
    co_return a;
  }
  const std::string description = Member(answer, "description");
  a.failure = handlers::MaskToken(description.empty() ? r.statusText : description, token);
  co_return a;
}

}  // namespace

std::string Member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  const json::value* m = o ? o->if_contains(key) : nullptr;
  if (m == nullptr) return {};
  if (const json::string* s = m->if_string()) return std::string(*s);
  // Whole numbers become text, so a numeric id reads the same as one given as a string; other
  // kinds give an empty string.
  if (m->is_int64()) return std::to_string(m->as_int64());
  return {};
}

// A call from this thread, which has nothing else to do while it waits.
Answer AskNow(const std::string& token, std::string_view method, std::string body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, ask(token, method, std::move(body)), asio::use_future);
  // Returns once the coroutine has ended, so `token`, which it holds by reference, stays valid
  // throughout. The future is then ready, and get rethrows anything the coroutine threw.
  io.run();
  return done.get();
}

// Adds the quotes and escapes what JSON requires: a"b becomes "a\"b".
std::string Quoted(std::string_view s) { return json::serialize(json::string(s)); }

std::vector<NamedChat> NamedChats(const Config& c) {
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
    // A route without a chat of its own adds no entry.
    if (r.Drop || !r.ChatID) continue;
    const std::string at = "routes[" + std::to_string(i) + "].";
    // A route's own trigger list, when set, decides alone; the telegram section is asked only
    // without one.
    const bool silent = r.SilentTriggers ? handlers::NamesTrigger(*r.SilentTriggers, kQuietTrigger)
                                         : handlers::IsSilent(c.Telegram, kQuietTrigger);
    // Without a thread of its own the route gets 0, not the telegram section's thread. A chat
    // named twice is listed twice, each time under its own setting.
    chats.push_back({at + "chat_id", *r.ChatID, r.MessageThreadID.value_or(0),
                     at + "message_thread_id", silent, routing::RouteName(r, i)});
  }
  return chats;
}

}  // namespace ctl
