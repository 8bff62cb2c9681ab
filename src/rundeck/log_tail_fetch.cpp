// log_tail_fetch.cpp -- the request to Rundeck's API for the last lines of an execution's log
#include "rundeck/log_tail_fetch.hpp"

// GCC 12 takes the inlined new and delete of Asio's coroutine frames for a mismatch; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/metrics.hpp"
#include "outbound/outbound_client.hpp"
#include "rundeck/execution_output.hpp"
#include "rundeck/log_tail_pending.hpp"

namespace rundeck {
namespace {

namespace asio = boost::asio;
using metrics::RundeckOutcome;
using Clock = std::chrono::steady_clock;

// How long to wait for a log still being stored when Rundeck does not say.
constexpr auto kDefaultBackoff = std::chrono::milliseconds(500);

// `text` with every occurrence of the token written as "***".
std::string masked(std::string text, std::string_view token) {
  // An empty token would be found at the same place again and again, and the loop below would
  // never end.
  if (token.empty()) return text;
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "***");
  }
  return text;
}

// Digits alone can go into the URL without escaping. At most 18 of them fit a signed 64-bit
// integer, and the ban on a leading zero rules out both "0" and "007".
bool isPositiveWhole(std::string_view id) {
  return !id.empty() && id.size() <= 18 && id.front() != '0' &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An id that is no positive whole number is never sent to Rundeck.
LogTail noExecution(logger::Batch& log) {
  // Counts no metric, since no request was made.
  log.Print("Rundeck error: the notification names no execution id to ask for");
  return LogTail::Unavailable("the notification names no execution");
}

}  // namespace

// Makes no request itself, but applies the same id test as FetchLogTail, so a bad id is told at
// once instead of being left pending.
LogTail QueuedLogTail(std::string_view id, logger::Batch& log) {
  if (!isPositiveWhole(id)) return noExecution(log);
  return PendingLogTail(id);
}

// The trigger must equal a listed one exactly. A true result also means conf.LogTail is set, which
// OutputUrl and FetchLogTail dereference without a test.
bool WantsLogTail(const RundeckConfig& conf, std::string_view trigger) {
  if (!conf.LogTail) return false;
  const std::vector<std::string>& t = conf.LogTail->Triggers;
  return std::find(t.begin(), t.end(), trigger) != t.end();
}

// Puts `id` in as it stands, so it must have passed isPositiveWhole. Trailing slashes of the base
// are dropped to avoid a double one: id 12 and 20 lines end in /execution/12/output?lastlines=20.
std::string OutputUrl(const RundeckConfig& conf, std::string_view id) {
  std::string_view base = conf.Url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/api/" + std::to_string(conf.ApiVersion) + "/execution/" +
         std::string(id) + "/output?lastlines=" + std::to_string(conf.LogTail->Lines);
}

// The coroutine owns its copy of `id`, but holds the client, the settings and the log by reference
// across each suspension, so they must outlive it.
asio::awaitable<LogTail> FetchLogTail(outbound::OutboundClient& client, const RundeckConfig& conf,
                                      std::string id, logger::Batch& log) {
  // `detail` goes to the log with the token masked, while `why` goes into the tail unmasked. Keep
  // Rundeck's or the client's own words in `detail` only.
  const auto fail = [&](RundeckOutcome outcome, std::string why, const std::string& detail) {
    metrics::CountRundeckRequest(outcome);
    log.Print({"Rundeck error: execution ", id, ": ", masked(detail, conf.ApiToken)});
    return LogTail::Unavailable(std::move(why));
  };
  if (!isPositiveWhole(id)) co_return noExecution(log);
  const std::chrono::seconds timeout(conf.LogTail->TimeoutSeconds);
  const std::string within = std::to_string(timeout.count()) + " s";
  // One deadline spans all the requests and the pauses between them; it is not renewed when the
  // loop goes round.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // Built afresh on each round, because Get is handed the request by move.
    outbound::GetRequest request;
    request.url = OutputUrl(conf, id);
    request.headers = {"Accept: application/json", "X-Rundeck-Auth-Token: " + conf.ApiToken};
    request.caFile = conf.CaFile;
    request.maxAnswerBytes = kMaxOutputBytes;
    request.deadline = deadline;
    outbound::PostResult got = co_await client.Get(std::move(request));
    // Must precede the general error test, or a request that ran out of time would be counted as
    // Unreachable.
    if (got.error && Clock::now() >= deadline) {
      co_return fail(RundeckOutcome::Timeout, "Rundeck did not answer within " + within,
                     "no answer within " + within);
    }
    if (got.error) {
      co_return fail(RundeckOutcome::Unreachable, "Rundeck could not be reached",
                     got.error->message);
    }
    if (got.status != 200) {
      co_return fail(RundeckOutcome::ErrorStatus, "Rundeck answered " + std::to_string(got.status),
                     "Rundeck answered " + got.statusText);
    }
    // Tested before the body is read, since JSON cut short would be reported as NotJson and hide
    // the real cause.
    if (got.answerCut) {
      co_return fail(RundeckOutcome::TooLarge, "Rundeck's answer is larger than 1 MiB",
                     "the answer is larger than 1 MiB");
    }
    OutputAnswer answer =
        ReadOutputAnswer(got.answerBody, static_cast<std::size_t>(conf.LogTail->Lines));
    switch (answer.state) {
      case OutputAnswer::State::NotJson:
        co_return fail(RundeckOutcome::NotJson, "Rundeck's answer is not JSON",
                       "the answer is not JSON: " + answer.why);
      // Shares the Empty outcome and the reader's text with the case below, but also logs
      // Rundeck's reason.
      case OutputAnswer::State::Refused:
        co_return fail(RundeckOutcome::Empty, "Rundeck has no log to show",
                       "Rundeck says: " + answer.why);
      case OutputAnswer::State::Empty:
        metrics::CountRundeckRequest(RundeckOutcome::Empty);
        co_return LogTail::Unavailable("Rundeck has no log to show");
      case OutputAnswer::State::Complete: {
        metrics::CountRundeckRequest(RundeckOutcome::Ok);
        LogTail tail;
        tail.lines = std::move(answer.lines);
        co_return tail;
      }
      // The break leaves only the switch; this is the one state that goes on to wait and ask
      // again.
      case OutputAnswer::State::Pending:
        break;
    }
    // Counted per answer, so one fetch may add several Pending and then its final outcome.
    metrics::CountRundeckRequest(RundeckOutcome::Pending);
    const auto backoff = answer.retryBackoffMs > 0
                             ? std::chrono::milliseconds(answer.retryBackoffMs)
                             : std::chrono::milliseconds(kDefaultBackoff);
    // Gives up at once when the pause would reach the deadline: with 300 ms left and a pause of
    // 500 ms, no further request could be made in time.
    if (Clock::now() + backoff >= deadline) {
      co_return fail(RundeckOutcome::Timeout, "Rundeck was still storing the log after " + within,
                     "the log was still being stored after " + within);
    }
    // Waits by suspending the coroutine on its own executor, so the thread stays free for other
    // work.
    asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace rundeck
