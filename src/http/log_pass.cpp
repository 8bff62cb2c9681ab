// log_pass.cpp -- the log entries of one loop pass, written before the pass's answers

#include "http/log_pass.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "base/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;

// Answers held back until the pass's entries are written.
thread_local std::vector<asio::any_completion_handler<void()>> waiting;

void writeThenAnswer() {
  logger::WriteHeldEntries();
  std::vector<asio::any_completion_handler<void()>> ready;
  ready.swap(waiting);
  for (auto& answer : ready) asio::dispatch(std::move(answer));
}

}  // namespace

LogPerPass::LogPerPass(asio::io_context& loop) {
  // Posted work runs after the handlers already queued, which include every
  // connection the pass found ready.
  logger::HoldEntriesOnThisThread([&loop] { asio::post(loop, writeThenAnswer); });
}

LogPerPass::~LogPerPass() {
  logger::StopHoldingEntries();
  waiting.clear();
}

asio::awaitable<void> EntriesWritten() {
  if (!logger::HoldsEntries()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](asio::any_completion_handler<void()> answer) { waiting.push_back(std::move(answer)); },
      asio::use_awaitable);
}

}  // namespace http
