#include "handlers/telegram.hpp"

#include "handlers/message_body.hpp"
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

boost::asio::awaitable<MaybeError> SendTelegramMessageVia(outbound::OutboundClient& client,
                                                          std::string_view base,
                                                          TelegramConfig conf,
                                                          std::string message) {
  if (!conf.Enabled) co_return std::nullopt;
  std::string url(base);
  url.append("/bot").append(conf.BotToken).append("/sendMessage");
  // Only what can hold the token is masked, so the fixed words around it stay
  // readable whatever the token looks like.
  std::string shownUrl(base);
  shownUrl.append("/bot").append(kTokenMask).append("/sendMessage");
  if (!fitsInAddress(conf.BotToken)) {
    co_return Error{
        "Post \"" + shownUrl +
        "\": the bot token holds spaces or control characters, which no address can carry"};
  }
  outbound::PostResult result =
      co_await client.Post(url, SendMessageBody(conf.ChatID, message), "application/json");
  if (result.error) {
    co_return Error{"Post \"" + shownUrl +
                    "\": " + MaskToken(result.error->message, conf.BotToken)};
  }
  if (result.status != 200) {
    co_return Error{
        "telegram responded with status: " +
        (result.phraseFromPeer ? MaskToken(result.statusText, conf.BotToken) : result.statusText)};
  }
  co_return std::nullopt;
}

boost::asio::awaitable<MaybeError> SendTelegramMessage(TelegramConfig conf, std::string message) {
  if (!conf.Enabled) co_return std::nullopt;
  co_return co_await SendTelegramMessageVia(outbound::OutboundClient::Process(), kBotApiBase,
                                            std::move(conf), std::move(message));
}

}  // namespace handlers
