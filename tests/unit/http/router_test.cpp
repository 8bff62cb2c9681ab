/*
 * Checks the router's path functions as plain text in, text out: canonical form, percent-decoding
 * and percent-escaping.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

// A trailing slash survives, but a final dot segment takes it away: "/notify/." gives "/notify"
// while "/notify/./" keeps the slash. Going up past the root stays at the root.
TEST(CleanPath, MakesTheCanonicalForm) {
  const CleanCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"notify", "/notify"},
      {"//notify", "/notify"},
      {"/x/../notify", "/notify"},
      {"/../../notify", "/notify"},
      {"/./notify", "/notify"},
      {"/notify/", "/notify/"},
      {"/notify//", "/notify/"},
      {"/notify/.", "/notify"},
      {"/notify/./", "/notify/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../", "/"},
      {"///", "/"},
      {"/...", "/..."},
      {"/a/..b", "/a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::CleanPath(c.in), c.out) << "in: " << c.in;
}

TEST(DecodePath, DecodesEscapesAndRefusesMalformedOnes) {
  EXPECT_EQ(http::DecodePath("/no%74ify"), "/notify");
  // An escaped slash becomes a real one, so decoding can create an empty segment that CleanPath
  // would then remove.
  EXPECT_EQ(http::DecodePath("/%2Fnotify"), "//notify");
  EXPECT_EQ(http::DecodePath("/a%20b"), "/a b");
  EXPECT_FALSE(http::DecodePath("/%zz"));
  EXPECT_FALSE(http::DecodePath("/%4"));
  EXPECT_FALSE(http::DecodePath("/%"));
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(http::EscapePath("/a b/\"<x>?#"), "/a%20b/%22%3Cx%3E%3F%23");
  EXPECT_EQ(http::EscapePath("/a-_.~$&+,:;=@b"), "/a-_.~$&+,:;=@b");
  // Escaping works on bytes, so one two-byte character gives two escapes.
  EXPECT_EQ(http::EscapePath("/\xC3\xA9"), "/%C3%A9");
}

}  // namespace
