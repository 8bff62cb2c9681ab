#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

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
  setenv("TZ", "UTC", 1);
  tzset();
}

// Standard error sent to a scratch file for the life of the object; what was
// written so far, without stamps, one string per write-visible entry.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::fclose(file_);
  }
  // Entries written so far, each with its stamp removed.
  std::string Texts() const {
    std::string all;
    char chunk[4096];
    std::rewind(file_);
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) all.append(chunk, n);
    std::string texts;
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at);
      texts += all.substr(at + 20, end - at - 19);  // "YYYY/MM/DD hh:mm:ss " is 20 bytes
      at = end + 1;
    }
    return texts;
  }

 private:
  FILE* file_;
  int saved_;
};

TEST(LogBatch, PartsMakeOneEntryWithTheLineFeedRuleOfTheWhole) {
  CapturedStderr err;
  {
    logger::Batch log;
    log.Print({"a ", "b", ""});     // the last non-empty part decides: b gets a line feed
    log.Print({"body\n", "", ""});  // already ends in one
    log.Print({"", ""});            // nothing at all is still an entry
    EXPECT_EQ(err.Texts(), "");     // held until the batch ends
  }
  EXPECT_EQ(err.Texts(), "a b\nbody\n\n");
}

TEST(LogHolding, EntriesWaitForTheScheduledWriteAndKeepTheirOrder) {
  CapturedStderr err;
  int scheduled = 0;
  logger::HoldEntriesOnThisThread([&scheduled] { ++scheduled; });
  logger::Print("one");
  {
    logger::Batch log;
    log.Print("two");
  }
  EXPECT_EQ(scheduled, 1);  // one write is asked for however many entries come
  EXPECT_TRUE(logger::HoldsEntries());
  EXPECT_EQ(err.Texts(), "");
  logger::WriteHeldEntries();
  EXPECT_EQ(err.Texts(), "one\ntwo\n");
  EXPECT_FALSE(logger::HoldsEntries());
  logger::Print("three");
  EXPECT_EQ(scheduled, 2);
  logger::StopHoldingEntries();  // writes what is held, then writes at once again
  logger::Print("four");
  EXPECT_EQ(err.Texts(), "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(scheduled, 2);
}

}  // namespace
