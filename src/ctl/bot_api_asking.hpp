// bot_api_asking.hpp -- one Bot API method asked and its answer read, and the chats the settings
// name
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace ctl {

// What one method answered: its result, or why there is none, in words that hold no token.
struct Answer {
  bool ok = false;
  boost::json::value result;
  std::string failure;
};

// `method` asked with `body` under `token`, through the relay's own client
// (its proxy and trusted roots), from this thread, which waits for the answer.
Answer AskNow(const std::string& token, std::string_view method, std::string body);

// A string or whole member of an object as text; empty when it is neither.
std::string Member(const boost::json::value& v, std::string_view key);

// `s` as a JSON string, quotes and escapes included.
std::string Quoted(std::string_view s);

// A chat that the settings name, the key that names it, and how a test goes there.
struct NamedChat {
  std::string key;
  std::string chatId;
  std::int64_t threadId = 0;
  std::string threadKey;
  bool silent = false;
  std::string route;  // empty: the "telegram" chat
};

// "telegram.chat_id" when set, then each route's chat that sends, in file order.
std::vector<NamedChat> NamedChats(const Config& c);

}  // namespace ctl
