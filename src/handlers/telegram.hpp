#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "handlers/telegram_config.hpp"

namespace outbound {
class OutboundClient;
struct PostResult;
}  // namespace outbound

namespace handlers {

// The Bot API's published address; not a setting.
inline constexpr std::string_view kBotApiBase = "https://api.telegram.org";

// Posts `message` to the configured chat through the Bot API's sendMessage method
// and succeeds only on a 200 answer. When delivery is disabled it succeeds at once
// without any connection. No error text ever holds the bot token.
// `trigger` decides whether it goes silently.
boost::asio::awaitable<MaybeError> SendTelegramMessage(TelegramConfig conf, std::string message,
                                                       std::string trigger = "");

// The same delivery through a given client and base address, for tests aimed at loopback.
boost::asio::awaitable<MaybeError> SendTelegramMessageVia(outbound::OutboundClient& client,
                                                          std::string_view base,
                                                          TelegramConfig conf, std::string message,
                                                          std::string trigger = "");

// The sendMessage address for `token` under `base`.
std::string SendMessageUrl(std::string_view base, std::string_view token);

// Why `result` (of a request to SendMessageUrl) is not a 200, as the log words
// it: the address as shown with the token masked, then curl's text, or the
// status line. No part of it holds the token.
std::string DescribeFailure(const outbound::PostResult& result, std::string_view base,
                            std::string_view token);

// Whether `token` can be carried in an address at all; when it cannot, this is why.
MaybeError CheckTokenFitsAddress(std::string_view base, std::string_view token);

// `text` with every occurrence of `token` replaced by a fixed mask.
std::string MaskToken(std::string text, std::string_view token);

}  // namespace handlers
