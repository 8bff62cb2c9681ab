// ascii_case_test.cpp -- header words compared without regard to case, never past their ends
#include "base/ascii_case.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(AsciiCase, EqualsIgnoringCaseStaysWithinBothTexts) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"chunked", "chunked", true},
      {"Chunked", "chunked", true},
      {"CHUNKED", "chunked", true},
      {"chunkeD", "chunked", true},
      {"chunke", "chunked", false},
      {"chunkedx", "chunked", false},
      {"", "", true},
      {"C", "c", true},
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
      {"100-CONTINUE", "100-continue", true},
      {"[", "{", false},  // one apart like 'A' and 'a', yet not letters
  };
  for (const auto& c : cases) {
    // Copies of exactly their size, so that a read past either end is caught by ASan.
    const auto a = std::make_unique<char[]>(c.a.empty() ? 1 : c.a.size());
    const auto b = std::make_unique<char[]>(c.b.empty() ? 1 : c.b.size());
    std::copy(c.a.begin(), c.a.end(), a.get());
    std::copy(c.b.begin(), c.b.end(), b.get());
    EXPECT_EQ(ascii_case::EqualsIgnoringCase({a.get(), c.a.size()}, {b.get(), c.b.size()}), c.equal)
        << c.a << " ~ " << c.b;
  }
}

}  // namespace
