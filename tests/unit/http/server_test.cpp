/*
 * Checks how accepting connections copes with failure: how long to wait between tries, which
 * errors are worth a retry, and what text is handed on when the accepting task ends. No socket is
 * opened.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <stdexcept>

#include "base/log.hpp"

namespace {

using std::chrono::milliseconds;

TEST(AcceptRetry, WaitStartsAt5msAndDoublesUpTo1s) {
  const char* expected[] = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                            "160ms", "320ms", "640ms", "1s",   "1s"};
  // The state between failures is just the last wait, and zero means none yet: 0 gives 5 ms, and
  // 640 gives 1 s rather than 1280 ms.
  milliseconds d{0};
  for (const char* want : expected) {
    d = http::NextAcceptDelay(d);
    EXPECT_EQ(logger::FormatDelay(d), want);
  }
  EXPECT_EQ(logger::FormatDelay(milliseconds{1500}), "1.5s");
}

TEST(AcceptRetry, OnlyPassingFailuresAreRetried) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED})
    EXPECT_TRUE(http::IsTemporaryAcceptError(err));
  for (int err : {EBADF, EINVAL, ENOTSOCK}) EXPECT_FALSE(http::IsTemporaryAcceptError(err));
}

boost::asio::awaitable<std::string> failingWith(std::string text) { co_return text; }

boost::asio::awaitable<std::string> throwing() {
  throw std::runtime_error("descriptor table corrupt");
  // Never reached, but it makes this a coroutine, so the exception is raised when the task runs
  // and not when it is called.
  co_return "";
}

TEST(AcceptTask, HoweverItEndsTheTextForTheFatalEntryArrives) {
  const struct {
    boost::asio::awaitable<std::string> (*task)();
    std::string text;
  } cases[] = {
      {[] { return failingWith("accept tcp [::]:8181: accept4: bad file descriptor"); },
       "accept tcp [::]:8181: accept4: bad file descriptor"},
      {throwing, "http: accepting stopped on an internal error: descriptor table corrupt"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    // A placeholder that no case expects, so a callback that never runs fails the comparison.
    std::string ended = "(not ended)";
    http::SpawnAcceptTask(io, c.task(), [&](std::string text) { ended = std::move(text); });
    io.run();
    EXPECT_EQ(ended, c.text);
  }
}

}  // namespace
