#include <gtest/gtest.h>

#include "notify_handler.hpp"

namespace {

TEST(ComposeMessage, FillsTheTemplateByteForByte) {
  NotificationSummary s;
  s.jobName = "nightly_backup";
  s.project = "ops";
  s.user = "admin";
  s.startTime = "2023-11-14T22:13:20Z";
  s.endTime = "";
  s.successfulNodes = 12;
  s.trigger = "success";
  s.status = "";
  s.execURL = "http://r/1";
  EXPECT_EQ(ComposeMessage(s),
            "\xF0\x9F\x93\xA2 *Rundeck Job Notification*\n"
            "\xF0\x9F\x91\xB7 *Job:* nightly_backup\n"
            "\xF0\x9F\x93\x81 *Project:* ops\n"
            "\xF0\x9F\x99\x8B *User:* admin\n"
            "\xE2\x8F\xB1 *Start:* 2023-11-14T22:13:20Z\n"
            "\xF0\x9F\x8F\x81 *End:* \n"
            "\xE2\x9C\x85 *Success Nodes:* 12\n"
            "\xF0\x9F\x93\xA6 *Status:* success ()\n"
            "\xF0\x9F\x94\x97 [View in Rundeck](http://r/1)");
}

}  // namespace
