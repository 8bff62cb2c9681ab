// bot_api.hpp -- one call of a Bot API method: its address, its request, and its answer read
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/bot_api_answer.hpp"
#include "handlers/message_body.hpp"

namespace outbound {
class OutboundClient;
struct PostResult;
enum class AnswerBody;
}  // namespace outbound

namespace handlers {

// The Bot API's published address; not a setting.
inline constexpr std::string_view kBotApiBase = "https://api.telegram.org";

// A request to one method: its name in the address, and its JSON body. Each
// method gets a maker of its own beside SendMessageCall.
struct BotApiCall {
  std::string_view method;
  std::string body;
};

BotApiCall SendMessageCall(std::string_view chatID, std::string_view text,
                           const MessageOptions& options = {});

// Replaces the text of a message sent before; see EditMessageTextBody.
BotApiCall EditMessageTextCall(std::string_view chatID, std::int64_t messageId,
                               std::string_view text, const MessageOptions& options = {});

// How one call ended.
struct CallOutcome {
  bool sent = false;  // a request went out; false when the token cannot be carried
  AnswerVerdict verdict;
  // Unless delivered: why, as the log words it. No part of it holds the token.
  std::string failure;
};

// What `result` means; no answer at all is a failure that may pass.
AnswerVerdict ReadAnswer(const outbound::PostResult& result);

// The bot: its token under one base address, reached through one client.
class BotApi {
 public:
  BotApi(outbound::OutboundClient& client, std::string_view base, std::string_view token);

  // Whether the token can be carried in an address at all; when not, no call goes out.
  bool TokenFits() const { return tokenFits_; }

  // Sends `call` and reads what came back. Only the body says why a request
  // was refused; a caller that needs nothing but the status skips it.
  boost::asio::awaitable<CallOutcome> Call(BotApiCall call, outbound::AnswerBody body);

 private:
  outbound::OutboundClient& client_;
  std::string base_;
  std::string token_;
  bool tokenFits_;
};

// `text` with every occurrence of `token` replaced by a fixed mask.
std::string MaskToken(std::string text, std::string_view token);

}  // namespace handlers
