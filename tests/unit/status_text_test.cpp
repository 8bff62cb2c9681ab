/*
 * Checks the two ways a status text is made: cut out of an HTTP/1 status line, or built from a
 * bare code and a table of reason phrases.
 */
#include "handlers/status_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, Http1TakesTheLineAfterTheVersion) {
  EXPECT_EQ(handlers::StatusTextFromLine("HTTP/1.1 401 Unauthorized\r\n"), "401 Unauthorized");
  // Spaces before the code are skipped, but the double space inside the reason stays.
  EXPECT_EQ(handlers::StatusTextFromLine("HTTP/1.1   503 Busy  now\r\n"), "503 Busy  now");
  EXPECT_EQ(handlers::StatusTextFromLine("HTTP/1.0 204\r\n"), "204");
}

TEST(StatusText, Http2UsesTheFixedTable) {
  EXPECT_EQ(handlers::StatusTextFromCode(401), "401 Unauthorized");
  EXPECT_EQ(handlers::StatusTextFromCode(413), "413 Request Entity Too Large");
  EXPECT_EQ(handlers::StatusTextFromCode(414), "414 Request URI Too Long");
  EXPECT_EQ(handlers::StatusTextFromCode(416), "416 Requested Range Not Satisfiable");
  EXPECT_EQ(handlers::StatusTextFromCode(418), "418 I'm a teapot");
  EXPECT_EQ(handlers::StatusTextFromCode(422), "422 Unprocessable Entity");
  EXPECT_EQ(handlers::StatusTextFromCode(429), "429 Too Many Requests");
  // A code without a phrase keeps its number and the separating space.
  EXPECT_EQ(handlers::StatusTextFromCode(306), "306 ");
  EXPECT_EQ(handlers::StatusTextFromCode(599), "599 ");
}

TEST(StatusText, TableHoldsSixtyTwoCodes) {
  int known = 0;
  // The negated empty() adds 1 for a code with a phrase and 0 otherwise.
  for (int code = 100; code < 600; ++code) known += !handlers::ReasonPhrase(code).empty();
  EXPECT_EQ(known, 62);
}

}  // namespace
