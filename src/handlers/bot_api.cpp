// bot_api.cpp -- Bot API calls through the outbound client, and their failures in the log's words
#include "handlers/bot_api.hpp"

#include <chrono>

#include "base/metrics.hpp"
#include "outbound/outbound_client.hpp"

namespace handlers {
namespace {

// Builds Bot API requests, sends them through the outbound client, and turns each result into a
// verdict plus words for the log. BotApi::Call joins the steps: it checks the token, posts,
// records metrics, reads the answer and, unless delivered, describes the failure. The real address
// goes only to the client; the words use one built with this mask, and texts from elsewhere go
// through MaskToken.
constexpr std::string_view kTokenMask = "<bot-token>";

// Bytes no request address can carry; curl would refuse them with a vaguer text.
bool fitsInAddress(std::string_view token) {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string methodUrl(std::string_view base, std::string_view token, std::string_view method) {
  std::string url(base);
  url.append("/bot").append(token).append("/").append(method);
  return url;
}

// Only what can hold the token is masked, so the fixed words around it stay
// readable whatever the token looks like.
std::string shownUrl(std::string_view base, std::string_view method) {
  return methodUrl(base, kTokenMask, method);
}

// The address as shown, then curl's text, or the status line.
std::string describeFailure(const outbound::PostResult& result, std::string_view base,
                            std::string_view token, std::string_view method) {
  if (result.error) {
    return "Post \"" + shownUrl(base, method) + "\": " + MaskToken(result.error->message, token);
  }
  return "telegram responded with status: " +
         (result.phraseFromPeer ? MaskToken(result.statusText, token) : result.statusText);
}

}  // namespace

std::string MaskToken(std::string text, std::string_view token) {
  // An empty token would match at every position, and the loop would insert masks without end.
  if (token.empty()) return text;
  // The search resumes behind the 11 characters of the mask, so a token such as "bot" is not found
  // again inside it.
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + kTokenMask.size())) {
    text.replace(at, token.size(), kTokenMask);
  }
  return text;
}

BotApiCall SendMessageCall(std::string_view chatID, std::string_view text,
                           const MessageOptions& options) {
  return {"sendMessage", SendMessageBody(chatID, text, options)};
}

BotApiCall EditMessageTextCall(std::string_view chatID, std::int64_t messageId,
                               std::string_view text, const MessageOptions& options) {
  return {"editMessageText", EditMessageTextBody(chatID, messageId, text, options)};
}

// A transport error leaves the default verdict, Failed, with no wait and no description.
AnswerVerdict ReadAnswer(const outbound::PostResult& result) {
  if (result.error) return AnswerVerdict{};
  return ReadBotApiAnswer(result.status, result.answerBody, result.retryAfter);
}

// The base and token are copied, but the client is only referred to and must outlive this object.
BotApi::BotApi(outbound::OutboundClient& client, std::string_view base, std::string_view token)
    : client_(client), base_(base), token_(token), tokenFits_(fitsInAddress(token)) {}

// `call` is taken by value so that it lives as long as the coroutine. Its method is only a view,
// so the characters behind it must last until the call ends; the makers above use literals.
boost::asio::awaitable<CallOutcome> BotApi::Call(BotApiCall call, outbound::AnswerBody body) {
  CallOutcome outcome;
  if (!tokenFits_) {
    outcome.failure = "Post \"" + shownUrl(base_, call.method) +
                      "\": the bot token holds spaces or control characters, which no address "
                      "can carry";
    co_return outcome;
  }
  outcome.sent = true;
  const auto started = std::chrono::steady_clock::now();
  // Only the body is moved out; call.method is needed again for the failure text.
  const outbound::PostResult result = co_await client_.Post(
      methodUrl(base_, token_, call.method), std::move(call.body), "application/json", body);
  metrics::ObserveDelivery(std::chrono::steady_clock::now() - started);
  // Without an answer there is no status, so the count gets none.
  metrics::CountBotApiAnswer(result.error ? std::nullopt : std::optional<long>(result.status));
  outcome.verdict = ReadAnswer(result);
  if (outcome.verdict.kind != AnswerVerdict::Kind::Delivered) {
    outcome.failure = describeFailure(result, base_, token_, call.method);
    // The description is empty when the body was not JSON or gave none, and the parentheses are
    // then left out.
    if (!outcome.verdict.description.empty()) {
      outcome.failure += " (" + MaskToken(outcome.verdict.description, token_) + ")";
    }
  }
  co_return outcome;
}

}  // namespace handlers
