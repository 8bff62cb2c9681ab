// telegram.cpp -- the default path's delivery: one sendMessage call, counted as it ends
#include "handlers/telegram.hpp"

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/metrics.hpp"
#include "handlers/bot_api.hpp"
#include "outbound/outbound_client.hpp"

namespace handlers {
namespace {

namespace asio = boost::asio;

// Delivers finished texts, one sendMessage call for each target, and turns every outcome into an
// empty result or an error. The single-message functions take chat, topic and silence from the
// settings and end in one sendTo; the batch function runs a sendTo for each target side by side
// and gathers the results by position. The public functions check Enabled first and report success
// without a call when it is off. sendTo holds the client, the base address and the settings by
// reference or view, so its callers must keep them alive until it ends.
asio::awaitable<MaybeError> sendTo(outbound::OutboundClient& client, std::string_view base,
                                   const TelegramConfig& conf, std::string message, Destination to,
                                   std::string markup = {}) {
  BotApi bot(client, base, conf.BotToken);
  const MessageOptions options{MarkupOf(ModeFor(conf, to.route)), to.threadId, to.silent, 0,
                               markup};
  // Only a 200 counts here, so the answer's body is not waited for.
  CallOutcome outcome =
      co_await bot.Call(SendMessageCall(to.chatId, message, options), outbound::AnswerBody::Skip);
  // Returns before the counters, so a call that was not sent adds nothing to the failed deliveries
  // here.
  if (!outcome.sent) co_return Error{std::move(outcome.failure)};
  if (outcome.verdict.kind != AnswerVerdict::Kind::Delivered) {
    metrics::CountDeliveries(metrics::DeliveryResult::Failed, 1, to.route);
    co_return Error{std::move(outcome.failure)};
  }
  metrics::CountDeliveries(metrics::DeliveryResult::Ok, 1, to.route);
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<MaybeError> SendTelegramMessageVia(outbound::OutboundClient& client,
                                                          std::string_view base,
                                                          TelegramConfig conf, std::string message,
                                                          std::string trigger) {
  if (!conf.Enabled) co_return std::nullopt;
  // The default destination has an empty route, so the text is sent in the parse mode of the
  // "telegram" settings.
  co_return co_await sendTo(client, base, conf, message, DefaultDestination(conf, trigger));
}

// `messages` needs at least as many entries as `to`, as it is indexed without a check. `conf` is
// only referred to, so it must outlive the wait.
boost::asio::awaitable<std::vector<MaybeError>> SendTelegramMessages(
    const TelegramConfig& conf, std::vector<std::string> messages, std::vector<Destination> to,
    std::vector<std::string> markups) {
  // Still one entry for each target, so a caller can match results by index.
  if (!conf.Enabled) co_return std::vector<MaybeError>(to.size());
  const auto executor = co_await asio::this_coro::executor;
  using Send = decltype(asio::co_spawn(executor, asio::awaitable<MaybeError>(), asio::deferred));
  // Deferred operations do not start when created; they all start together once the group below is
  // awaited.
  std::vector<Send> sends;
  // A missing or short list is filled up with empty strings, which makes markups[i] valid for each
  // target.
  markups.resize(to.size());
  for (std::size_t i = 0; i < to.size(); ++i) {
    sends.push_back(
        asio::co_spawn(executor,
                       sendTo(outbound::OutboundClient::Process(), kBotApiBase, conf,
                              std::move(messages[i]), std::move(to[i]), std::move(markups[i])),
                       asio::deferred));
  }
  // `order` tells which send finished first; the other two vectors keep the order in which the
  // sends were added, which is that of `to`.
  auto [order, failures, errors] =
      co_await asio::experimental::make_parallel_group(std::move(sends))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // A send that threw leaves its exception in failures[i] and an empty errors[i], which would read
  // as a success, so an error is put there.
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (failures[i] && !errors[i]) errors[i] = Error{"the delivery failed unexpectedly"};
  }
  // A structured binding is not moved implicitly on return; without the move the vector would be
  // copied.
  co_return std::move(errors);
}

boost::asio::awaitable<MaybeError> SendTelegramMessage(TelegramConfig conf, std::string message,
                                                       std::string trigger) {
  // Checked before the process-wide client is asked for, so disabled delivery does not touch it.
  if (!conf.Enabled) co_return std::nullopt;
  co_return co_await SendTelegramMessageVia(outbound::OutboundClient::Process(), kBotApiBase,
                                            std::move(conf), std::move(message),
                                            std::move(trigger));
}

}  // namespace handlers
