/*
 * Checks the strict reading of a request body and the lookups made on the result. Parse returns a
 * Document that holds either an error or a root object, so the tests look at doc.error before they
 * rely on Root(). The table-driven cases settle which texts are accepted and what the error says;
 * the single tests then look at the decoded strings and numbers. The lookups come last, with their
 * answers for a missing member or one of another kind.
 */
#include "json/request_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// The object itself is the first level, so depth - 1 arrays are added; depth must be at least 1.
// For 10001 the arrays start at byte 5, after {"a":, and the 10000th bracket, at byte 5 + 9999 =
// 10004, is the one that goes too deep.
std::string nestedArrays(int depth) {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Here error is a part of the message, not the whole of it, so a case can leave out the wording it
// does not depend on.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class StrictReading : public testing::TestWithParam<ReadCase> {};

TEST_P(StrictReading, AcceptsOnlyOneObjectOrNull) {
  const ReadCase& c = GetParam();
  const request_json::Document doc = request_json::Parse(c.text);
  // An accepted text needs its own branch: searching a message for an empty string succeeds at
  // once and would prove nothing.
  if (c.error.empty()) {
    EXPECT_FALSE(doc.error) << doc.error->message;
  } else {
    ASSERT_TRUE(doc.error);
    EXPECT_NE(doc.error->message.find(c.error), std::string::npos) << doc.error->message;
  }
}

// The last case shows why repairs must keep the length: the 6-byte escape and the 12-byte number
// before the error are both rewritten, and the stray brace is still reported at its place in the
// text as sent, byte 31. 1.7976931348623158e308 is accepted because it rounds down to the largest
// double, while 1e400 has no finite value.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictReading,
    testing::Values(
        ReadCase{"object", R"({"a":1})", ""}, ReadCase{"null", "null", ""},
        ReadCase{"surrounding_whitespace", " \t\r\n{} \t\r\n", ""},
        ReadCase{"depth_10000", nestedArrays(10000), ""},
        ReadCase{"depth_10001", nestedArrays(10001), "too deep at byte 10004"},
        ReadCase{"largest_double", R"({"a":1.7976931348623157e308})", ""},
        ReadCase{"rounds_to_largest_double", R"({"a":1.7976931348623158e308})", ""},
        ReadCase{"underflow_is_zero", R"({"a":1e-400,"b":0e500})", ""},
        ReadCase{"integer_beyond_64_bits", R"({"a":123456789012345678901234567890})", ""},
        ReadCase{"overflow", R"({"a":{"b":[1e400]}})", "number 1e400 is out of range"},
        ReadCase{"negative_overflow", R"({"a":-2e308})", "out of range"},
        ReadCase{"empty", "", "unexpected end of JSON input"},
        ReadCase{"blank", "  \n", "unexpected end of JSON input"},
        ReadCase{"truncated", R"({"a":)", "unexpected end of JSON input"},
        ReadCase{"array", "[1,2]", "the document is an array, not an object"},
        ReadCase{"string", "\"x\"", "the document is a string, not an object"},
        ReadCase{"number", "7", "the document is a number"},
        ReadCase{"trailing_text", "{} x", "invalid character 'x' after top-level value"},
        ReadCase{"second_value", "{}{}", "after top-level value"},
        ReadCase{"form_feed_is_not_whitespace", "{}\f", "after top-level value"},
        ReadCase{"not_json", "hello", "syntax error at byte 0 near 'h'"},
        ReadCase{"comment", "{} // no", "after top-level value"},
        ReadCase{"trailing_comma", R"({"a":1,})", "byte"},
        ReadCase{"lone_surrogates", R"({"a":"a\ud800b","b":"\udfaa","c":"\ud888\u1234"})", ""},
        ReadCase{
            "zero_whatever_the_exponent",
            R"({"a":0e9999999999,"b":1e-9999999999,"c":0.0e2147483648,"d":-1E-00099999999999})",
            ""},
        ReadCase{"huge_exponent_on_a_non_zero_mantissa", R"({"a":[-2.5e9999999999]})",
                 "number -2.5e9999999999 is out of range"},
        ReadCase{"offsets_unchanged_by_the_repairs", R"({"a":"\ud800","b":0e9999999999,})",
                 "syntax error at byte 31 near '}'"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The bad runs are 1, 2 and 3 bytes long and give as many replacements, in the key as well as in
// the value. The literals are split because b and c are hex digits: written together, \x80b would
// be read as a single escape.
TEST(StrictReading, IllFormedUtf8BecomesOneReplacementPerByte) {
  // A stray continuation byte, a cut-short sequence and an encoded surrogate.
  const auto doc = request_json::Parse(
      "{\"k\xFF\":\"a\x80"
      "b\xE2\x82"
      "c\xED\xA0\x80\"}");
  ASSERT_FALSE(doc.error);
  const auto* v = doc.Root().if_contains("k\xEF\xBF\xBD");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->as_string(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(StrictReading, EscapesAreDecodedWhole) {
  // Escapes make the parser hand a string over in parts.
  const auto doc = request_json::Parse(R"({"k\u0041y":"a\u00e9\"b\\\ud83d\udce6\n","n":"\u0000"})");
  ASSERT_FALSE(doc.error) << doc.error->message;
  EXPECT_EQ(request_json::StringMember(doc.Root(), "kAy"), "a\xC3\xA9\"b\\\xF0\x9F\x93\xA6\n");
  // The length is given because a view made from the bare literal would stop at the NUL and be
  // empty.
  EXPECT_EQ(request_json::StringMember(doc.Root(), "n"), std::string_view("\0", 1));
}

TEST(StrictReading, LoneSurrogatesBecomeReplacementsAndPairsStayWhole) {
  const auto doc = request_json::Parse(
      R"({"a":"a\ud800b","b":"\udfaa","c":"\ud888\u1234","d":"\ud83d\udce6","e":"\ud800\ud800\udc00"})");
  ASSERT_FALSE(doc.error) << doc.error->message;
  const auto& o = doc.Root();
  EXPECT_EQ(request_json::StringMember(o, "a"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(request_json::StringMember(o, "b"), "\xEF\xBF\xBD");
  EXPECT_EQ(request_json::StringMember(o, "c"), "\xEF\xBF\xBD\xE1\x88\xB4");
  EXPECT_EQ(request_json::StringMember(o, "d"), "\xF0\x9F\x93\xA6");
  EXPECT_EQ(request_json::StringMember(o, "e"), "\xEF\xBF\xBD\xF0\x90\x80\x80");
}

TEST(StrictReading, HugeExponentsOfZeroOrBelowRangeReadAsZero) {
  const auto doc = request_json::Parse(R"({"a":0e9999999999,"b":-1e-9999999999})");
  ASSERT_FALSE(doc.error) << doc.error->message;
  EXPECT_EQ(doc.Root().at("a").as_double(), 0.0);
  // Holds for a negative zero too, since -0.0 == 0.0; the sign is not checked.
  EXPECT_EQ(doc.Root().at("b").as_double(), 0.0);
}

TEST(StrictReading, LastOfRepeatedMembersCounts) {
  const auto doc = request_json::Parse(R"({"a":"first","a":"second"})");
  ASSERT_FALSE(doc.error);
  EXPECT_EQ(request_json::StringMember(doc.Root(), "a"), "second");
}

// A member of the wrong kind gives the same answer as a missing one: an empty string, length 0 or
// a null pointer. A caller cannot tell these apart, nor an empty string from a missing one.
TEST(Lookups, TakeOnlyTheRequiredKind) {
  const auto doc =
      request_json::Parse(R"({"s":"x","n":5,"arr":[1,2,3],"obj":{},"nul":null,"str_arr":"a,b"})");
  ASSERT_FALSE(doc.error);
  const auto& o = doc.Root();
  EXPECT_EQ(request_json::StringMember(o, "s"), "x");
  EXPECT_EQ(request_json::StringMember(o, "n"), "");
  EXPECT_EQ(request_json::StringMember(o, "missing"), "");
  EXPECT_EQ(request_json::ArrayLength(o, "arr"), 3u);
  EXPECT_EQ(request_json::ArrayLength(o, "str_arr"), 0u);
  EXPECT_NE(request_json::ObjectMember(o, "obj"), nullptr);
  EXPECT_EQ(request_json::ObjectMember(o, "arr"), nullptr);
}

TEST(Lookups, ObjectConversionNamesTheKindFound) {
  const auto doc = request_json::Parse(R"({"nul":null,"s":"x"})");
  const auto& o = doc.Root();
  // Returns the text of the KindError. If nothing is thrown it returns "no fault", which matches
  // none of the expected texts, so a missing exception fails the test.
  const auto message = [&](const char* key) {
    try {
      request_json::AsObject(o.if_contains(key));
    } catch (const request_json::KindError& e) {
      return std::string(e.what());
    }
    return std::string("no fault");
  };
  EXPECT_EQ(message("nul"), "kind conversion: value is null, not an object");
  EXPECT_EQ(message("s"), "kind conversion: value is a string, not an object");
  // if_contains gives a null pointer for a missing key, which has to be told apart from a member
  // whose value is null.
  EXPECT_EQ(message("absent"), "kind conversion: value is nothing, not an object");
}

}  // namespace
