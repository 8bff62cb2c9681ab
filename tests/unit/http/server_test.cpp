#include "http/server.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using std::chrono::milliseconds;

TEST(AcceptRetry, WaitStartsAt5msAndDoublesUpTo1s) {
  const char* expected[] = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                            "160ms", "320ms", "640ms", "1s",   "1s"};
  milliseconds d{0};
  for (const char* want : expected) {
    d = web::NextAcceptDelay(d);
    EXPECT_EQ(web::FormatDuration(d), want);
  }
  EXPECT_EQ(web::FormatDuration(milliseconds{1500}), "1.5s");
}

TEST(AcceptRetry, OnlyPassingFailuresAreRetried) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED})
    EXPECT_TRUE(web::IsTemporaryAcceptError(err));
  for (int err : {EBADF, EINVAL, ENOTSOCK}) EXPECT_FALSE(web::IsTemporaryAcceptError(err));
}

}  // namespace
