#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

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
  for (const auto& c : cases) EXPECT_EQ(web::CleanPath(c.in), c.out) << "in: " << c.in;
}

TEST(DecodePath, DecodesEscapesAndRefusesMalformedOnes) {
  EXPECT_EQ(web::DecodePath("/no%74ify"), "/notify");
  EXPECT_EQ(web::DecodePath("/%2Fnotify"), "//notify");
  EXPECT_EQ(web::DecodePath("/a%20b"), "/a b");
  EXPECT_FALSE(web::DecodePath("/%zz"));
  EXPECT_FALSE(web::DecodePath("/%4"));
  EXPECT_FALSE(web::DecodePath("/%"));
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(web::EscapePath("/a b/\"<x>?#"), "/a%20b/%22%3Cx%3E%3F%23");
  EXPECT_EQ(web::EscapePath("/a-_.~$&+,:;=@b"), "/a-_.~$&+,:;=@b");
  EXPECT_EQ(web::EscapePath("/\xC3\xA9"), "/%C3%A9");
}

}  // namespace
