// hex_test.cpp -- hex digits read and written
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  EXPECT_EQ(hex::DigitValue('0'), 0);
  EXPECT_EQ(hex::DigitValue('9'), 9);
  EXPECT_EQ(hex::DigitValue('a'), 10);
  EXPECT_EQ(hex::DigitValue('F'), 15);
  // Besides a space and a zero byte, these are the neighbours of the accepted ranges: '/' and ':'
  // around the digits, '@' and the backquote before the letters, 'G' and 'g' after them.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hex::DigitValue(c), -1) << c;
}

TEST(Hex, BytesAsTwoDigitsInTheCaseAsked) {
  std::string out;
  hex::AppendByte(out, 0x0a, hex::Case::Lower);
  hex::AppendByte(out, 0xfe, hex::Case::Upper);
  hex::AppendByte(out, 0xfe, hex::Case::Lower);
  EXPECT_EQ(out, "0aFEfe");
}

}  // namespace
