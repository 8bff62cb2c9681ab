/*
 * Checks that a log entry is a local-time stamp, the text, and a line feed added only where the
 * text does not end in one.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(LogEntry, StampTextAndOneLineFeed) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2023-01-02 03:04:05 UTC: every field shows its leading zero.
  const long long t = 1672628645;
  EXPECT_EQ(logger::FormatEntry("hello", t), "2023/01/02 03:04:05 hello\n");
  EXPECT_EQ(logger::FormatEntry("ends\n", t), "2023/01/02 03:04:05 ends\n");
  EXPECT_EQ(logger::FormatEntry("two\nlines\n\n", t), "2023/01/02 03:04:05 two\nlines\n\n");
  EXPECT_EQ(logger::FormatEntry("", t), "2023/01/02 03:04:05 \n");
}

TEST(LogEntry, LocalTimeFollowsTz) {
  setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
  tzset();
  EXPECT_EQ(logger::FormatEntry("x", 1672628645 + 1), "2023/01/02 08:34:06 x\n");
  // TZ belongs to the whole process, so it is set back for tests that run later.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
