/*
 * Checks that the repair turns lone surrogate escapes and huge exponents into text a parser
 * accepts, byte for byte as long as before, whether the text comes whole or in pieces.
 */
#include "json/json_text_repair.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Spaces make up the length: 1.5E+9999999999 has 15 characters, so 1e999 is followed by 10 spaces
// and still overflows.
TEST(JsonTextRepair, RewritesOnlyWhatTheParserRefusesAndKeepsTheLength) {
  const struct {
    std::string text, repaired;
  } cases[] = {
      {R"(["\ud800"])", R"(["\ufffd"])"},
      {R"(["\udc00x"])", R"(["\ufffdx"])"},
      {R"(["\ud83d\udce6"])", R"(["\ud83d\udce6"])"},
      {R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},  // an escaped backslash, not an escape
      {R"({"\ud800":1})", R"({"\ufffd":1})"},
      {"[0e9999999999]", "[0           ]"},
      {"[-1e-9999999999,1]", "[-0            ,1]"},
      {"[1.5E+9999999999]", "[1e999" + std::string(10, ' ') + "]"},
      {"[-7e9999999999]", "[-1e999" + std::string(7, ' ') + "]"},
      {"[1e999999999,1e0000000000000001]", "[1e999999999,1e0000000000000001]"},
      {R"(["0e9999999999"])", R"(["0e9999999999"])"},  // in a string: text, not a number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonTextRepair::Repaired(c.text), c.repaired) << c.text;
  }
}

// Tries every pair of cuts, empty pieces included. One object must carry its state across Feed
// calls, and Finish's output belongs to the text, since an unfinished escape or number can be held
// back.
TEST(JsonTextRepair, PiecesGiveTheSameTextAsTheWhole) {
  const std::string text =
      R"({"a":"x\ud800\ud83d\udce6\"\\","n":[0e9999999999,12,-3.5e-99999999999],"b":"\udfff"} 7)";
  const std::string whole = JsonTextRepair::Repaired(text);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      JsonTextRepair repair;
      std::string out = repair.Feed(text.substr(0, cut));
      out += repair.Feed(text.substr(cut, cut2 - cut));
      out += repair.Feed(text.substr(cut2));
      out += repair.Finish();
      ASSERT_EQ(out, whole) << cut << "," << cut2;
    }
  }
}

}  // namespace
