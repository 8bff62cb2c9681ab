// config_decoder_test.cpp -- the key tables' reading rules, on a made-up sorter of tagged items
#include "json/config_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace config_decoder;

// Shaped like the settings to come: an ordered list of rules, each with its
// own keys, a nested object, and members that take a string or a list of them.
struct When {
  // Its table entry names no setter, so the decoder stores these strings itself; Owner's strings
  // pass through addOwner instead.
  std::vector<std::string> Tag;
  std::vector<std::string> Owner;
};

// An entry whose keys are missing or null keeps these starting values: {"name":null,"to":"t"} is
// shown as "{ / t 0}".
struct Rule {
  std::string Name;
  When Match;
  std::string To;
  bool Skip = false;
  std::int64_t Weight = 0;
};

// Label and Limit start neither empty nor zero, so a null or ignored key that reset its member
// would show up in the comparison. kDefaults spells these values out and has to change with them.
struct Sorter {
  bool On = false;
  std::string Label = "none";
  std::int64_t Limit = 10;
  // Stays empty when the key is missing or null, which shown() prints as "-"; a When that is
  // present but holds no names prints as "/".
  std::optional<When> Fallback;
  std::vector<Rule> Rules;
};

// Setter for one owner name. It only appends, so the rule that a later "owner" replaces an earlier
// one ("o", then ["p","q"], gives p,q) rests on the decoder emptying the list first. An empty name
// is refused with a message that is reported in place of the table's.
Verdict addOwner(When& w, std::string_view raw) {
  if (raw.empty()) return Refused("\"rules[].when.owner\" holds an empty name");
  w.Owner.push_back(WellFormed(raw));
  return Taken();
}

// Setter for a number: n.whole is empty when the number is not whole, so it is tested before it is
// read. 1e2 counts as whole and stores 100, while 0 is refused. Refused() without a text makes the
// table's own message the error, with no "not a ..." ending.
Verdict setLimit(Sorter& s, Number n) {
  if (!n.whole || *n.whole < 1) return Refused();
  s.Limit = *n.whole;
  return Taken();
}

// Shared by "when" inside a rule and by the top-level "fallback", so a wrong kind under either one
// is reported as "when.tag" or "when.owner".
constexpr Field kWhenFields[] = {
    TextOrTexts<&When::Tag>("tag", "\"when.tag\" must be a string or an array of strings"),
    TextOrTexts<&When::Owner, addOwner>("owner", "\"when.owner\" must be a string or an array"),
};
constexpr Keys<When> kWhenKeys{{kWhenFields}};

// The messages are compared word for word by the cases below. For a value of the wrong kind the
// decoder adds the kind it found, as in "must be true or false, not a string"; for a number that
// is not whole or does not fit, the message stands alone.
constexpr Field kRuleFields[] = {
    Text<&Rule::Name>("name", "\"rules[].name\" must be a string"),
    Section<&Rule::Match>("when", kWhenKeys, "\"rules[].when\" must be an object"),
    Text<&Rule::To>("to", "\"rules[].to\" must be a string"),
    Flag<&Rule::Skip>("skip", "\"rules[].skip\" must be true or false"),
    Whole<&Rule::Weight>("weight", "\"rules[].weight\" must be a whole number"),
};
constexpr Keys<Rule> kRuleKeys{{kRuleFields}};

// Takes in the forms an entry can have: a plain member, a setter function (setLimit), a nested
// object held in an optional, and a list of objects with their own key table.
constexpr Field kSorterFields[] = {
    Flag<&Sorter::On>("on", "\"on\" must be true or false"),
    Text<&Sorter::Label>("label", "\"label\" must be a string"),
    Whole<setLimit>("limit", "\"limit\" must be a whole number, at least 1"),
    Section<&Sorter::Fallback>("fallback", kWhenKeys, "\"fallback\" must be an object"),
    Sections<&Sorter::Rules>("rules", kRuleKeys, "\"rules\" must be an array of objects"),
};
constexpr Keys<Sorter> kSorterKeys{{kSorterFields}};

std::string join(const std::vector<std::string>& v) {
  std::string s;
  // The comma goes in once s holds text, so {"u","v"} gives "u,v" and an empty list gives "".
  for (const std::string& e : v) s += (s.empty() ? "" : ",") + e;
  return s;
}

// The slash is written even when a side is empty, so a lone tag "f" reads "f/" and a lone owner
// "o" would read "/o"; the two lists cannot be mistaken for each other.
std::string shown(const When& w) { return join(w.Tag) + "/" + join(w.Owner); }

// The record in one line, so that a case states all of it.
std::string shown(const Sorter& s) {
  // The first piece is made a std::string because two string literals cannot be joined with +.
  std::string out = std::string(s.On ? "on" : "off") + " " + s.Label + " " +
                    std::to_string(s.Limit) +
                    " fallback=" + (s.Fallback ? shown(*s.Fallback) : "-") + " [";
  for (const Rule& r : s.Rules) {
    // "skip" appears only when set, but the spaces around To stay even when it is empty. Name b,
    // tags u and v, no To, Skip set and Weight 0 give "{b u,v/  skip 0}", with two spaces, and the
    // expected texts depend on that.
    out += "{" + r.Name + " " + shown(r.Match) + " " + r.To + (r.Skip ? " skip" : "") + " " +
           std::to_string(r.Weight) + "}";
  }
  return out + "]";
}

// What shown() gives for an untouched Sorter.
const std::string kDefaults = "off none 10 fallback=- []";

// One input and its outcome. An empty error means the read must succeed and read is compared;
// otherwise error is compared and read is not looked at.
struct Case {
  const char* name;
  std::string text;
  std::string read;   // the record as shown, when the read succeeds
  std::string error;  // otherwise the whole error text
};

// GoogleTest finds this overload by argument type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::pair<MaybeError, Sorter> readWhole(std::string_view text) {
  Sorter s;
  Reader reader(kSorterKeys, "the sorter must be an object", s);
  // Finish tells the reader that the input has ended, which is how a cut-off text becomes
  // "unexpected EOF". It is skipped once Feed has returned false, and Result() then already holds
  // the outcome.
  if (reader.Feed(text)) reader.Finish();
  return {reader.Result(), s};
}

// One byte a piece, which cuts every token somewhere.
std::pair<MaybeError, Sorter> readBytewise(std::string_view text) {
  Sorter s;
  Reader reader(kSorterKeys, "the sorter must be an object", s);
  bool more = true;
  // Stops at the first false from Feed, as a caller reading from a stream would. Multi-byte
  // characters are split here too. For an empty text the loop does not run and Finish alone has to
  // give "EOF".
  for (size_t i = 0; more && i < text.size(); ++i) more = reader.Feed(text.substr(i, 1));
  if (more) reader.Finish();
  return {reader.Result(), s};
}

// With unknown keys reported, as the operators' tool reads: the record and the error stay the same.
std::pair<MaybeError, Sorter> readReporting(std::string_view text) {
  Sorter s;
  // Dropped on return; what it collects is checked by UnknownKeyPaths below. ReportUnknownKeys
  // comes before the first Feed so that it covers the whole text.
  std::vector<UnknownKey> unknown;
  Reader reader(kSorterKeys, "the sorter must be an object", s);
  reader.ReportUnknownKeys(unknown);
  if (reader.Feed(text)) reader.Finish();
  return {reader.Result(), s};
}

class ConfigDecoderRules : public testing::TestWithParam<Case> {};

// Runs each case through the three ways of reading and expects the same outcome from all. A failed
// ASSERT ends the test for that case, so the remaining ways are then not checked.
TEST_P(ConfigDecoderRules, HoldForEveryTable) {
  const Case& c = GetParam();
  for (const auto& [err, sorter] :
       {readWhole(c.text), readBytewise(c.text), readReporting(c.text)}) {
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(shown(sorter), c.read);
    } else {
      // err is dereferenced on the next line, so it has to be set; if it is not, the message shows
      // the record that was read instead.
      ASSERT_TRUE(err) << shown(sorter);
      EXPECT_EQ(err->message, c.error);
    }
  }
}

// Some cases turn on details. In names_fold_case the long s (U+017F) and the Kelvin sign (U+212A)
// fold to s and k, so that key sets Skip, while "weight" with a Kelvin sign after it is a longer,
// unknown name and Weight stays 0. In syntax_error_after_wrong_kind_wins the string for "on" is
// already wrong, yet reading goes on and the brace at byte 10, after the trailing comma, decides
// the error. In beyond_range the number is 2^64 - 1, too large for std::int64_t.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDecoderRules,
    testing::Values(
        Case{"empty_object_keeps_defaults", "{}", kDefaults, ""},
        Case{"top_level_null", "null", kDefaults, ""},
        Case{"every_shape",
             R"({"on":true,"label":"x","limit":3,"fallback":{"tag":"f"},"rules":[
                 {"name":"a","when":{"tag":"t","owner":["o","p"]},"to":"1","weight":-2},
                 {"name":"b","when":{"tag":["u","v"]},"skip":true}]})",
             "on x 3 fallback=f/ [{a t/o,p 1 -2}{b u,v/  skip 0}]", ""},
        Case{"names_fold_case",
             "{\"ON\":true,\"Rules\":[{\"NAME\":\"a\",\"When\":{\"TAG\":\"t\"},"
             "\"\xC5\xBF\xE2\x84\xAAip\":true,\"weight\xE2\x84\xAA\":1}]}",
             "on none 10 fallback=- [{a t/  skip 0}]", ""},
        Case{"other_letters_do_not_fold", "{\"\xC3\xB3n\":true}", kDefaults, ""},
        Case{"null_keeps_default_and_adds_no_entry",
             R"({"label":null,"fallback":null,"rules":[null,{"name":null,"to":"t"}]})",
             "off none 10 fallback=- [{ / t 0}]", ""},
        Case{"null_in_a_list_adds_nothing", R"({"rules":[{"when":{"tag":["a",null,"b"]}}]})",
             "off none 10 fallback=- [{ a,b/  0}]", ""},
        Case{"later_key_wins_any_case", R"({"label":"a","LABEL":"b","on":true,"On":false})",
             "off b 10 fallback=- []", ""},
        Case{"later_object_merges_into_the_same_entry",
             R"({"rules":[{"when":{"tag":"a"},"to":"1","WHEN":{"owner":"o"},"when":null}]})",
             "off none 10 fallback=- [{ a/o 1 0}]", ""},
        Case{"later_section_merges", R"({"fallback":{"tag":"a"},"Fallback":{"owner":"o"}})",
             "off none 10 fallback=a/o []", ""},
        Case{"later_list_replaces",
             R"({"rules":[{"name":"a"},{"name":"b"}],"Rules":[{"name":"c"}]})",
             "off none 10 fallback=- [{c /  0}]", ""},
        Case{"empty_list_replaces", R"({"rules":[{"name":"a"}],"rules":[]})", kDefaults, ""},
        Case{"string_and_list_replace_each_other",
             R"({"rules":[{"when":{"tag":["a","b"],"tag":"c","owner":"o","owner":["p","q"]}}]})",
             "off none 10 fallback=- [{ c/p,q  0}]", ""},
        Case{
            "unknown_keys_ignored_at_every_level",
            R"({"x":{"rules":5},"rules":[{"y":[1,{"name":2}],"when":{"z":true},"to":"t"}],"z":[]})",
            "off none 10 fallback=- [{ / t 0}]", ""},
        Case{"only_the_first_value", "{\"on\":true} {\"on\":false} \xFF",
             "on none 10 fallback=- []", ""},
        Case{"ill_formed_bytes_replaced", "{\"label\":\"a\xFF\"}",
             "off a\xEF\xBF\xBD 10 fallback=- []", ""},
        Case{"whole_numbers", R"({"limit":1e2,"rules":[{"weight":-7.0}]})",
             "off none 100 fallback=- [{ /  -7}]", ""},
        Case{"list_as_object", R"({"rules":{"name":"a"}})", "",
             "\"rules\" must be an array of objects, not an object"},
        Case{"entry_as_string", R"({"rules":["a"]})", "",
             "\"rules\" must be an array of objects, not a string"},
        Case{"entry_as_array", R"({"rules":[[{"name":"a"}]]})", "",
             "\"rules\" must be an array of objects, not an array"},
        Case{"tag_as_number", R"({"rules":[{"when":{"tag":1}}]})", "",
             "\"when.tag\" must be a string or an array of strings, not a number"},
        Case{"tag_element_as_array", R"({"rules":[{"when":{"tag":["a",["b"]]}}]})", "",
             "\"when.tag\" must be a string or an array of strings, not an array"},
        Case{"nested_section_as_list", R"({"rules":[{"when":[]}]})", "",
             "\"rules[].when\" must be an object, not an array"},
        Case{"flag_as_string", R"({"rules":[{"skip":"yes"}]})", "",
             "\"rules[].skip\" must be true or false, not a string"},
        Case{"first_wrong_kind_reported", R"({"label":1,"on":"x","rules":[{"to":false}]})", "",
             "\"label\" must be a string, not a number"},
        Case{"setter_refuses_in_its_own_words", R"({"limit":0})", "",
             "\"limit\" must be a whole number, at least 1"},
        Case{"setter_refuses_in_words_of_its_own", R"({"rules":[{"when":{"owner":["a",""]}}]})", "",
             "\"rules[].when.owner\" holds an empty name"},
        Case{"not_whole", R"({"rules":[{"weight":1.5}]})", "",
             "\"rules[].weight\" must be a whole number"},
        Case{"beyond_range", R"({"rules":[{"weight":18446744073709551615}]})", "",
             "\"rules[].weight\" must be a whole number"},
        Case{"top_level_array", "[]", "", "the sorter must be an object, not an array"},
        Case{"top_level_string", "\"x\"", "", "the sorter must be an object, not a string"},
        Case{"syntax_error_after_wrong_kind_wins", R"({"on":"x",})", "",
             "invalid JSON at byte 10: syntax error"},
        Case{"empty", "", "", "EOF"}, Case{"whitespace_only", " \t\r\n", "", "EOF"},
        Case{"truncated", R"({"rules":[{"name":"a)", "", "unexpected EOF"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct UnknownCase {
  const char* name;
  std::string text;
  std::vector<std::string> paths;  // where each unknown key stands, in file order
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownKeyPaths : public testing::TestWithParam<UnknownCase> {};

// Reads each text whole and then byte by byte, expecting the same paths in the same order. The
// reader's Result() is not checked, so texts with a wrong kind or a syntax error can be cases too.
TEST_P(UnknownKeyPaths, NameWhereEachKeyStands) {
  const UnknownCase& c = GetParam();
  // The + 1 keeps the step above zero even for an empty text; substr cuts the oversized piece down
  // to what is there.
  for (std::size_t piece : {c.text.size() + 1, std::size_t{1}}) {
    Sorter s;
    std::vector<UnknownKey> unknown;
    Reader reader(kSorterKeys, "the sorter must be an object", s);
    reader.ReportUnknownKeys(unknown);
    bool more = true;
    for (std::size_t i = 0; more && i < c.text.size(); i += piece) {
      more = reader.Feed(std::string_view(c.text).substr(i, piece));
    }
    if (more) reader.Finish();
    std::vector<std::string> paths;
    for (const UnknownKey& u : unknown) {
      paths.push_back(u.path);
      // The path ends in the key as reported: "rules[2].when.ownr" has 18 characters and "ownr" 4,
      // so the tail from 14 on must equal it. With a repaired key, both have to hold the repaired
      // form.
      EXPECT_EQ(u.path.substr(u.path.size() - u.key.size()), u.key);
      EXPECT_NE(u.known, nullptr);
    }
    EXPECT_EQ(paths, c.paths);
  }
}

// A key is reported when it is met, before its value is complete, so "b" counts although the text
// stops after its colon. List positions start at 0 and start again when the list is given a second
// time. After a value of the wrong kind, unknown keys that follow at the outer level are still
// reported ("q").
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownKeyPaths,
    testing::Values(
        UnknownCase{"none", R"({"on":true,"rules":[{"when":{"tag":"a"}}]})", {}},
        UnknownCase{"top_level", R"({"onn":true,"label":"x","lable":"y"})", {"onn", "lable"}},
        UnknownCase{"letter_case_is_known", R"({"ON":true,"Rules":[{"NAME":"a"}]})", {}},
        UnknownCase{"in_a_section", R"({"fallback":{"tagg":"a"}})", {"fallback.tagg"}},
        UnknownCase{"in_list_entries",
                    R"({"rules":[{},{"nmae":"a"},{"when":{"ownr":"b"}}]})",
                    {"rules[1].nmae", "rules[2].when.ownr"}},
        UnknownCase{"a_list_given_again_counts_from_its_start",
                    R"({"rules":[{},{}],"rules":[{"x":1}]})",
                    {"rules[0].x"}},
        UnknownCase{"inside_an_unknown_key_nothing_is_read", R"({"zz":{"yy":{"xx":1}}})", {"zz"}},
        UnknownCase{"inside_a_wrong_kind_nothing_is_read", R"({"label":{"yy":1},"q":1})", {"q"}},
        UnknownCase{"before_a_syntax_error", R"({"a":1,"b":)", {"a", "b"}},
        UnknownCase{"invalid_utf8_made_well_formed", "{\"o\xff\":1}", {"o\xEF\xBF\xBD"}}),
    [](const testing::TestParamInfo<UnknownCase>& info) { return std::string(info.param.name); });

}  // namespace
