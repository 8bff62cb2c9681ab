// trim_test.cpp -- white space cut from the ends
#include "base/trim.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Trim, BlanksAreSpacesAndTabsAtEitherEnd) {
  EXPECT_EQ(trim::Blanks(" \t chunked\t "), "chunked");
  EXPECT_EQ(trim::Blanks("a b"), "a b");
  EXPECT_EQ(trim::Blanks(" \t "), "");
  EXPECT_EQ(trim::Blanks("\r\nx\r\n"), "\r\nx\r\n");
}

// Front stops at a carriage return, so a lone "\r\n" passes through it whole and is emptied only
// by Back, which cuts the characters in its second argument.
TEST(Trim, EachEndByItsOwnSet) {
  EXPECT_EQ(trim::Back(trim::Front(" https://x/y \r\n"), "\r\n \t"), "https://x/y");
  EXPECT_EQ(trim::Back(trim::Front("\r\n"), "\r\n \t"), "");
  EXPECT_EQ(trim::Front("\rx"), "\rx");
}

}  // namespace
