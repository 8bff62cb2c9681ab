/*
 * Checks the status text shown for an answer, taken from the status line in HTTP/1 and looked up
 * by code where HTTP/2 sends no phrase.
 */
#include "outbound/status_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, Http1TakesTheLineAfterTheVersion) {
  EXPECT_EQ(outbound::StatusTextFromLine("HTTP/1.1 401 Unauthorized\r\n"), "401 Unauthorized");
  // Spaces after the version are dropped, but those inside the phrase stay as sent.
  EXPECT_EQ(outbound::StatusTextFromLine("HTTP/1.1   503 Busy  now\r\n"), "503 Busy  now");
  EXPECT_EQ(outbound::StatusTextFromLine("HTTP/1.0 204\r\n"), "204");
}

TEST(StatusText, Http2UsesTheFixedTable) {
  EXPECT_EQ(outbound::StatusTextFromCode(401), "401 Unauthorized");
  EXPECT_EQ(outbound::StatusTextFromCode(413), "413 Request Entity Too Large");
  EXPECT_EQ(outbound::StatusTextFromCode(414), "414 Request URI Too Long");
  EXPECT_EQ(outbound::StatusTextFromCode(416), "416 Requested Range Not Satisfiable");
  EXPECT_EQ(outbound::StatusTextFromCode(418), "418 I'm a teapot");
  EXPECT_EQ(outbound::StatusTextFromCode(422), "422 Unprocessable Entity");
  EXPECT_EQ(outbound::StatusTextFromCode(429), "429 Too Many Requests");
  // A code without a phrase keeps the separating space, so callers get "306 " with an empty
  // phrase.
  EXPECT_EQ(outbound::StatusTextFromCode(306), "306 ");
  EXPECT_EQ(outbound::StatusTextFromCode(599), "599 ");
}

TEST(StatusText, TableHoldsSixtyTwoCodes) {
  int known = 0;
  // Each bool adds 0 or 1.
  for (int code = 100; code < 600; ++code) known += !outbound::ReasonPhrase(code).empty();
  EXPECT_EQ(known, 62);
}

}  // namespace
