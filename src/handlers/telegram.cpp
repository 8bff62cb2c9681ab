// telegram.cpp -- the default path's delivery: one sendMessage call, counted as it ends
#include "handlers/telegram.hpp"

#include "base/metrics.hpp"
#include "handlers/bot_api.hpp"
#include "outbound/outbound_client.hpp"

namespace handlers {

boost::asio::awaitable<MaybeError> SendTelegramMessageVia(outbound::OutboundClient& client,
                                                          std::string_view base,
                                                          TelegramConfig conf, std::string message,
                                                          std::string trigger) {
  if (!conf.Enabled) co_return std::nullopt;
  BotApi bot(client, base, conf.BotToken);
  const MessageOptions options{TextMarkup::Markdown, conf.MessageThreadID, IsSilent(conf, trigger)};
  // Only a 200 counts here, so the answer's body is not waited for.
  CallOutcome outcome =
      co_await bot.Call(SendMessageCall(conf.ChatID, message, options), outbound::AnswerBody::Skip);
  if (!outcome.sent) co_return Error{std::move(outcome.failure)};
  if (outcome.verdict.kind != AnswerVerdict::Kind::Delivered) {
    metrics::CountDeliveries(metrics::DeliveryResult::Failed);
    co_return Error{std::move(outcome.failure)};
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
