// telegram.hpp -- SendTelegramMessage: one summary delivered while its sender waits
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "handlers/telegram_config.hpp"

namespace outbound {
class OutboundClient;
}  // namespace outbound

namespace handlers {

// Posts `message` to the configured chat through the Bot API's sendMessage method
// and succeeds only on a 200 answer. When delivery is disabled it succeeds at once
// without any connection. No error text ever holds the bot token.
// `trigger` decides whether it goes silently.
boost::asio::awaitable<MaybeError> SendTelegramMessage(TelegramConfig conf, std::string message,
                                                       std::string trigger = "");

// Posts `messages[i]` to each `to[i]` at once, through one client, with the
// buttons of `markups[i]` when given, and says for each (in the same order)
// whether it failed and why.
boost::asio::awaitable<std::vector<MaybeError>> SendTelegramMessages(
    const TelegramConfig& conf, std::vector<std::string> messages, std::vector<Destination> to,
    std::vector<std::string> markups = {});

// The same delivery through a given client and base address, for tests aimed at loopback.
boost::asio::awaitable<MaybeError> SendTelegramMessageVia(outbound::OutboundClient& client,
                                                          std::string_view base,
                                                          TelegramConfig conf, std::string message,
                                                          std::string trigger = "");

}  // namespace handlers
