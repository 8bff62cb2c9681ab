#include "handlers/telegram.hpp"

#include <chrono>

#include "handlers/message_body.hpp"
#include "base/metrics.hpp"
#include "outbound/outbound_client.hpp"

namespace handlers {
namespace {

constexpr std::string_view kTokenMask = "<bot-token>";

// Bytes no request address can carry; curl would refuse them with a vaguer text.
bool fitsInAddress(std::string_view token) {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string MaskToken(std::string text, std::string_view token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + kTokenMask.size())) {
    text.replace(at, token.size(), kTokenMask);
  }
  return text;
}

namespace {

// Only what can hold the token is masked, so the fixed words around it stay
// readable whatever the token looks like.
std::string shownUrl(std::string_view base) {
  std::string url(base);
  url.append("/bot").append(kTokenMask).append("/sendMessage");
  return url;
}

}  // namespace

std::string SendMessageUrl(std::string_view base, std::string_view token) {
  std::string url(base);
  url.append("/bot").append(token).append("/sendMessage");
  return url;
}

MaybeError CheckTokenFitsAddress(std::string_view base, std::string_view token) {
  if (fitsInAddress(token)) return std::nullopt;
  return Error{"Post \"" + shownUrl(base) +
               "\": the bot token holds spaces or control characters, which no address can carry"};
}

std::string DescribeFailure(const outbound::PostResult& result, std::string_view base,
                            std::string_view token) {
  if (result.error) {
    return "Post \"" + shownUrl(base) + "\": " + MaskToken(result.error->message, token);
  }
  return "telegram responded with status: " +
         (result.phraseFromPeer ? MaskToken(result.statusText, token) : result.statusText);
}

boost::asio::awaitable<MaybeError> SendTelegramMessageVia(outbound::OutboundClient& client,
                                                          std::string_view base,
                                                          TelegramConfig conf, std::string message,
                                                          std::string trigger) {
  if (!conf.Enabled) co_return std::nullopt;
  if (MaybeError unfit = CheckTokenFitsAddress(base, conf.BotToken)) co_return unfit;
  const MessageOptions options{TextMarkup::Markdown, conf.MessageThreadID, IsSilent(conf, trigger)};
  const auto started = std::chrono::steady_clock::now();
  outbound::PostResult result =
      co_await client.Post(SendMessageUrl(base, conf.BotToken),
                           SendMessageBody(conf.ChatID, message, options), "application/json");
  metrics::ObserveDelivery(std::chrono::steady_clock::now() - started);
  if (result.error || result.status != 200) {
    metrics::CountDeliveries(metrics::DeliveryResult::Failed);
    co_return Error{DescribeFailure(result, base, conf.BotToken)};
  }
  metrics::CountDeliveries(metrics::DeliveryResult::Ok);
  co_return std::nullopt;
}

boost::asio::awaitable<MaybeError> SendTelegramMessage(TelegramConfig conf, std::string message,
                                                       std::string trigger) {
  if (!conf.Enabled) co_return std::nullopt;
  co_return co_await SendTelegramMessageVia(outbound::OutboundClient::Process(), kBotApiBase,
                                            std::move(conf), std::move(message),
                                            std::move(trigger));
}

}  // namespace handlers
