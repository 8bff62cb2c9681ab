// pattern_test.cpp -- route patterns: characters not bytes, sets, the backslash, and broken input
#include "routing/pattern.hpp"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using routing::PatternMatches;

TEST(Pattern, MatchesByCharacter) {
  const struct {
    const char* name;
    // Built from plain literals, so a NUL inside a row would cut the text short there; values with
    // a NUL are tried through JSON in the routing tests instead.
    std::string pattern, value;
    bool want;
  } cases[] = {
      // Characters of two, three and four bytes are each one.
      {"two-byte ?", "caf?", "caf\u00E9", true},
      {"? is not one byte", "caf??", "caf\u00E9", false},
      {"three-byte ?", "?\u540C\u6B65", "\u6570\u540C\u6B65", true},
      {"four-byte ?", "deploy ?", "deploy \U0001F680", true},
      {"four-byte is one, not two", "deploy ??", "deploy \U0001F680", false},
      {"star over multi-byte", "*\u00E9*", "r\u00E9sum\u00E9", true},
      {"literal multi-byte", "caf\u00E9", "caf\u00E9", true},
      {"other accent", "caf\u00E8", "caf\u00E9", false},
      {"set of multi-byte", "caf[\u00E8\u00E9]", "caf\u00E9", true},
      {"negated set of multi-byte", "caf[!\u00E9]", "caf\u00E9", false},
      {"negated set takes one whole character", "caf[!x]", "caf\u00E9", true},
      {"range by code point", "[\u03B1-\u03C9]", "\u03BB", true},
      {"outside the range", "[\u03B1-\u03C9]", "\u0391", false},
      {"caret negates too", "[^v]acuum", "vacuum", false},
      {"ASCII range", "job-[0-9][0-9]", "job-42", true},
      {"named set", "job-[[:digit:]]", "job-7", true},
      {"named set is ASCII alone", "[[:alpha:]]", "\u00E9", false},
      {"unknown named set holds nothing", "[[:nothing:]]", "a", false},
      {"] first in a set is itself", "[]x]", "]", true},
      {"- last in a set is itself", "[a-]", "-", true},
      // Empty values and patterns.
      {"empty matches empty", "", "", true},
      {"empty pattern, a value", "", "a", false},
      {"star matches empty", "*", "", true},
      {"stars match empty", "***", "", true},
      {"? needs a character", "?", "", false},
      {"a set needs a character", "[a]", "", false},
      // A '[' that no ']' closes is itself.
      {"unclosed [ is itself", "a[b", "a[b", true},
      {"unclosed [ is no set", "a[b", "ab", false},
      {"unclosed [ at the end", "ops[", "ops[", true},
      {"unclosed negated [", "[!a", "[!a", true},
      {"unclosed [ then a star", "[*", "[xyz", true},
      // The backslash escapes the specials alone.
      {"backslash before a letter is itself", "ops\\db", "ops\\db", true},
      {"backslash before a letter is not an escape", "ops\\db", "opsdb", false},
      {"escaped star is a star", "a\\*", "a*", true},
      {"escaped star is no wildcard", "a\\*", "ab", false},
      {"escaped ?", "\\?", "?", true},
      {"escaped ? is no wildcard", "\\?", "x", false},
      {"escaped [", "\\[x]", "[x]", true},
      {"escaped backslash", "a\\\\b", "a\\b", true},
      {"escaped backslash is one", "a\\\\b", "a\\\\b", false},
      {"backslash at the end is itself", "ops\\", "ops\\", true},
      {"escaped ] in a set", "[\\]]", "]", true},
      {"backslash in a set before a letter is itself", "[\\d]", "\\", true},
      {"a backslash before a star escapes it", "ops\\*", "ops\\db", false},
      {"an escaped backslash, then a star", "ops\\\\*", "ops\\db", true},
      // Bytes that are not UTF-8 each count as one character, equal only to themselves.
      {"stray byte matches ?", "a?b",
       "a\xFF"
       "b",
       true},
      {"stray byte matches itself", "a\xFF", "a\xFF", true},
      {"stray byte is not another", "a\xFE", "a\xFF", false},
      {"cut-short sequence is two characters", "a??", "a\xC3\x28", true},
      {"lone continuation byte under a star", "*b",
       "\x80\x80"
       "b",
       true},
      {"stray byte is not in a range", "[a-z]", "\xE9", false},
      {"overlong form is two stray bytes", "??", "\xC0\xAF", true},
      // The walk back for a star.
      {"star backtracks", "*ab", "aaab", true},
      {"two stars", "*a*b*", "xxaxxbxx", true},
      {"two stars, order counts", "*b*a", "ab", false},
      {"star spans a slash", "maintenance/*", "maintenance/db/nightly", true},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the rows after a mismatch still run, and the name tells which
    // one failed.
    EXPECT_EQ(PatternMatches(c.pattern, c.value), c.want) << c.name;
  }
}

// Without backslashes or other bytes than ASCII, the patterns mean what they meant
// when the C library matched them.
TEST(Pattern, AgreesWithTheCLibraryOnPlainASCII) {
  // A new pattern here must be one on which both matchers can agree. POSIX leaves a leading ^ in a
  // set unspecified, so "[^abc]" relies on a C library that negates with it, and "a[b" and "["
  // rely on one that takes an unclosed [ as itself.
  const char* patterns[] = {"*",      "?",      "a*",   "*a",           "a?c",    "[abc]", "[!abc]",
                            "[^abc]", "[a-c]*", "[]a]", "[a-]",         "*[0-9]", "a[b",   "[",
                            "]",      "**a",    "?*?",  "[[:alpha:]]*", "x[!-]y", ""};
  // Chosen so that patterns have both hits and misses: "x[!-]y" takes "xzy" but not "x-y", and
  // "[]a]" takes "]" and "a" but not "b".
  const char* values[] = {"",  "a", "b",   "c",   "abc", "ac", "a[b", "[",
                          "]", "-", "x-y", "xzy", "z9",  "aa", "ba",  "abcabc"};
  for (const char* p : patterns) {
    for (const char* v : values) {
      // fnmatch returns 0 for a match and something else for a mismatch or an error, hence the
      // comparison before the two answers are set side by side. Flags of 0 give a slash and a
      // leading period no special meaning, which is what lets a star span slashes as the table
      // above expects.
      EXPECT_EQ(PatternMatches(p, v), ::fnmatch(p, v, 0) == 0) << p << " on " << v;
    }
  }
}

}  // namespace
