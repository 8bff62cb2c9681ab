/*
 * Checks which requests are let in and how refused ones are logged. Address ranges are parsed and
 * matched against peers, and Basic credentials are compared with the expected pair, mostly from
 * exact-size heap copies so that ASan sees an overread. The refusal log takes its times as
 * arguments, so its once-a-second limit is checked without waiting. Only the last test runs on the
 * real clock, because there the held-back entry must be written with no further call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "inbound/address_range.hpp"
#include "inbound/basic_auth.hpp"
#include "inbound/held_refusals.hpp"
#include "inbound/refusal_log.hpp"

namespace {

namespace ip = boost::asio::ip;

// Checks a copy of exactly the header's size on the heap, so that under ASan a
// read one byte past the end of the header fails.
bool matches(std::string_view header, const inbound::BasicAuth& expected) {
  // A string literal would have a terminating NUL after it, so a read one byte too far would go
  // unnoticed; this array has no spare byte.
  const auto copy = std::make_unique<char[]>(header.size());
  std::copy(header.begin(), header.end(), copy.get());
  return inbound::CredentialsMatch(std::string_view(copy.get(), header.size()), expected);
}

// A bare address is valid without a prefix. With a slash, the prefix must be a whole number from 0
// to 32 for IPv4 or 0 to 128 for IPv6, with nothing after it.
TEST(AddressRange, ParsesAddressesAndRangesOfBothFamilies) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"10.0.0.0/8", true}, {"192.0.2.7", true}, {"::1", true},           {"fd00::/8", true},
      {"0.0.0.0/0", true},  {"::/0", true},      {"10.0.0.0/33", false},  {"::/129", false},
      {"10.0.0.0/", false}, {"10.0.0/8", false}, {"host.example", false}, {"10.0.0.0/8x", false},
      {"", false},          {"/8", false},       {"10.0.0.1/-1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbound::ParseAddressRange(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(AddressRange, MatchesPeersWithMappedIPv4AsIPv4) {
  const struct {
    const char* range;
    const char* peer;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // what a dual-stack socket reports
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.168.0.0/23", "192.168.1.255", true},
      {"192.168.0.0/23", "192.168.2.0", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"0.0.0.0/0", "::ffff:203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      // Ranges written in the mapped block: /96 is all of IPv4, each bit more
      // narrows the IPv4 range by one.
      {"::ffff:0:0/96", "203.0.113.9", true},
      {"::ffff:0:0/96", "::ffff:203.0.113.9", true},
      {"::ffff:0:0/96", "2001:db8::1", false},
      {"::ffff:0:0/96", "::1", false},
      {"::ffff:10.0.0.0/97", "127.0.0.1", true},
      {"::ffff:10.0.0.0/97", "128.0.0.1", false},
      {"::ffff:10.0.0.0/104", "10.255.255.255", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.9.9.9", true},
      {"::ffff:10.0.0.0/104", "11.0.0.0", false},
      {"::ffff:10.0.0.0/104", "9.255.255.255", false},
      {"::ffff:10.0.0.1/127", "10.0.0.0", true},
      {"::ffff:10.0.0.1/127", "10.0.0.2", false},
      {"::ffff:10.0.0.1/128", "10.0.0.1", true},
      {"::ffff:10.0.0.1/128", "10.0.0.0", false},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
      // Wider than the mapped block: an IPv6 range, which holds IPv6 peers only;
      // IPv4 peers are matched against IPv4 ranges, however they are written.
      {"::ffff:0:0/95", "10.1.2.3", false},
      {"::ffff:0:0/95", "::fffe:1:2", true},
      {"::ffff:0:0/95", "::1", false},
      {"::ffff:0:0/95", "2001:db8::1", false},
      {"::/0", "192.0.2.1", false},
      {"::/0", "2001:db8::1", true},
      {"::fffe:0:0/96", "10.1.2.3", false},
      {"::/96", "10.1.2.3", false},  // the old IPv4-compatible block is not how peers arrive
      {"fd00::/8", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    // The parsed range is used without a check, so every range in this table must be a valid one.
    EXPECT_EQ(inbound::ParseAddressRange(c.range)->Contains(ip::make_address(c.peer)), c.inside)
        << c.range << " " << c.peer;
  }
}

// Turning a mapped range into IPv4 takes 96 off its prefix, so /104 becomes /8 and /128 becomes
// /32. Below 96 the range reaches outside the mapped block, so both its address and its prefix
// stay IPv6. A bare mapped address counts as /128.
TEST(AddressRange, MappedRangesAreReadAsTheIPv4RangeTheyHold) {
  const struct {
    const char* text;
    const char* read;  // the range as network/prefix; nullptr: refused
  } cases[] = {
      {"::ffff:0:0/96", "0.0.0.0/0"},         {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {"::FFFF:10.0.0.0/104", "10.0.0.0/8"},  {"::ffff:a00:0/104", "10.0.0.0/8"},
      {"::ffff:10.0.0.1/128", "10.0.0.1/32"}, {"::ffff:10.0.0.1", "10.0.0.1/32"},
      {"::ffff:0:0/95", "::ffff:0.0.0.0/95"}, {"::ffff:10.0.0.0/0", "::ffff:10.0.0.0/0"},
      {"::ffff:10.0.0.0/129", nullptr},       {"::ffff:10.0.0.0/", nullptr},
      {"::ffff:10.0.0.0/104/8", nullptr},     {"::ffff:10.0.0/104", nullptr},
  };
  for (const auto& c : cases) {
    const auto range = inbound::ParseAddressRange(c.text);
    if (!c.read) {
      EXPECT_FALSE(range) << c.text;
      continue;
    }
    ASSERT_TRUE(range) << c.text;
    EXPECT_EQ(range->network.to_string() + "/" + std::to_string(range->prefix), c.read) << c.text;
  }
}

// The right header encodes "rundeck:s3cr:et", 15 bytes, so it needs no padding. Extra spaces
// before and after the encoded part are allowed, and so is a lower-case scheme. One letter
// changed, text added or text cut off must each fail.
TEST(BasicAuth, OnlyTheExactCredentialsInBasicFormMatch) {
  const inbound::BasicAuth expected{"rundeck", "s3cr:et"};  // a colon in the password is allowed
  const struct {
    const char* header;
    bool match;
  } cases[] = {
      {"Basic cnVuZGVjazpzM2NyOmV0", true},
      {"basic  cnVuZGVjazpzM2NyOmV0 ", true},
      {"Basic cnVuZGVjazpzM2NyOmV1", false},      // one character off
      {"Basic cnVuZGVjazpzM2NyOmV0eA==", false},  // one character more
      {"Basic cnVuZGVjazpzM2Ny", false},          // cut short
      {"Bearer cnVuZGVjazpzM2NyOmV0", false},
      {"Basic", false},
      {"", false},
      {"Basic !!!!", false},
      {"BasicX cnVuZGVjazpzM2NyOmV0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inbound::CredentialsMatch(c.header, expected), c.match) << c.header;
}

TEST(BasicAuth, EachEncodingMatchesItsOwnCredentialsPaddedOrNot) {
  // Lengths of "user:password" that leave 0, 1 and 2 bytes over a group of
  // three, on both sides of OpenSSL's 64-letter line (48 and 49 bytes).
  const struct {
    // No two rows may hold the same credentials, since each header is expected to match its own
    // row and no other.
    inbound::BasicAuth credentials;
    // The number after each row is the length of "user:password" in bytes: "ab:c" is 4, so it
    // fills one group of three and leaves one byte over, which gives two padding signs.
    const char* encoded;  // padded, as clients send it
  } cases[] = {
      {{"", ""}, "Og=="},                                                            // 1
      {{"a", ""}, "YTo="},                                                           // 2
      {{"ab", "c"}, "YWI6Yw=="},                                                     // 4
      {{"deploy", "p>?~~>"}, "ZGVwbG95OnA+P35+Pg=="},                                // 13
      {{"deploy", "p>?~~>?"}, "ZGVwbG95OnA+P35+Pj8="},                               // 14
      {{"rundeck", "s3cr:et"}, "cnVuZGVjazpzM2NyOmV0"},                              // 15
      {{"rundeck", "pässwörd"}, "cnVuZGVjazpww6Rzc3fDtnJk"},                         // 18
      {{"rundeck", "pa55:w0rd-SECRET"}, "cnNpHPImcgsdLRB0PsvtjkRbN0VXDnHJ"},         // 24
      {{"rundeck", "long-random-string"}, "cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc="},   // 26
      {{"rundeck", "long-random-string1"}, "cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmcx"},  // 27
      {{"rundeck", std::string(38, 'x')},
       "cnVuZGVjazp4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA=="},  // 46
      {{"rundeck", std::string(39, 'x')},
       "cnVuZGVjazp4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHg="},  // 47
      {{"rundeck", std::string(40, 'x')},
       "cnVuZGVjazp4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"},  // 48
      {{"rundeck", std::string(41, 'x')},
       "cnVuZGVjazp4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA=="},  // 49
  };
  for (const auto& header : cases) {
    const std::string padded = header.encoded;
    // Without padding find returns npos, and substr then takes the whole text, so for those rows
    // both checks use the same header.
    const std::string unpadded = padded.substr(0, padded.find('='));
    // Every header is tried against every row's credentials. Both loops must go by reference,
    // because the row is recognised by its address and a copy would never equal itself.
    for (const auto& expected : cases) {
      // Several share a prefix or differ by one byte, so a match on anything
      // but the whole decoded text shows here.
      const bool same = &header == &expected;
      EXPECT_EQ(matches("Basic " + padded, expected.credentials), same)
          << padded << " against " << expected.encoded;
      EXPECT_EQ(matches("Basic " + unpadded, expected.credentials), same)
          << unpadded << " against " << expected.encoded;
    }
  }
}

TEST(BasicAuth, MalformedBase64NeverMatches) {
  const inbound::BasicAuth expected{"rundeck", "long-random-string"};
  // The encoding of 26 bytes: eight full groups and two bytes over, which makes 35 letters and one
  // padding sign. The rows below change its length, its padding or its letters.
  const std::string right = "cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc=";
  // Proves first that the unchanged text matches, so each failure below comes from the change made
  // to it and not from wrong credentials.
  ASSERT_TRUE(matches("Basic " + right, expected));
  const struct {
    // A std::string, because one row holds a NUL and a C string would end there; that row passes
    // its length, 36, by hand.
    std::string encoded;
    // Shown on failure in place of the input, which may hold control characters or bytes that are
    // not text.
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"=", "padding alone"},
      {"==", "padding alone"},
      {"====", "padding alone"},
      {right + "=", "one '=' too many"},
      {right + "==", "two '=' too many"},
      {right + "QQ==", "a group after the padding"},
      {"cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbm", "one letter short"},
      {"cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbm=", "padding that leaves its group short"},
      {"cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc==", "padding that fills more than the group"},
      {"cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmcxQ", "a lone letter over a whole group"},
      // OpenSSL alone would skip whitespace and stop quietly at '-', so these
      // keep lengths that would otherwise pass.
      {right + "-END", "OpenSSL's end marker after the right credentials"},
      {right + "-QQ=", "OpenSSL's end marker before more text"},
      {"cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc-", "OpenSSL's end marker for padding"},
      {"cnVuZGVj    azpsb25nLXJhbmRvbS1zdHJpbmc=", "spaces inside"},
      {"cnVuZGVj\t\t\t\tazpsb25nLXJhbmRvbS1zdHJpbmc=", "tabs inside"},
      {"cnVuZGVj\r\n\r\nazpsb25nLXJhbmRvbS1zdHJpbmc=", "line breaks inside"},
      {"cnVuZGVjazpsb25n=LXJhbmRvbS1zdHJpbmc", "padding inside"},
      {"cnVuZGVjazpsb25n_XJhbmRvbS1zdHJpbmc=", "a letter of the URL alphabet"},
      {std::string("cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc\0", 36), "a NUL byte for padding"},
      {"cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbm\xC3\xA9", "a non-ASCII letter"},
      {"!!!!", "nothing but junk"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(matches("Basic " + c.encoded, expected)) << c.why;
  }
}

// Repeated Q letters never spell the expected credentials, so the result is false throughout. What
// is really tested is the memory access, which needs ASan to show.
TEST(BasicAuth, NoRunOfLettersIsReadOrWrittenPastItsBuffer) {
  // Every length in and around a 64-letter line, with each amount of padding:
  // under ASan a buffer sized for whole groups only fails here.
  const inbound::BasicAuth expected{"rundeck", "long-random-string"};
  for (const char* padding : {"", "=", "==", "==="}) {
    // 140 goes past two full lines of 64 letters, so the ends at 64 and 128 are both crossed, and
    // each remainder over a group of four occurs.
    for (size_t n = 0; n <= 140; ++n) {
      const std::string header = "Basic " + std::string(n, 'Q') + padding;
      EXPECT_FALSE(matches(header, expected)) << n << " letters" << padding;
    }
  }
}

// After the scheme's five letters, in any case, a space must follow: a tab, no gap at all or a
// changed letter is refused. The short headers check that comparing the scheme does not run past
// the end of a header shorter than it.
TEST(BasicAuth, TheSchemeIsReadInAnyLetterCaseAndNoFurther) {
  const inbound::BasicAuth expected{"rundeck", "long-random-string"};
  const struct {
    const char* header;
    bool match;
  } cases[] = {
      {"Basic cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc=", true},
      {"BASIC cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc=", true},
      {"bAsIc cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc=", true},
      {"Basic\tcnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc=", false},
      {"BasiccnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc=", false},
      {"Basik cnVuZGVjazpsb25nLXJhbmRvbS1zdHJpbmc=", false},
      // Every length up to the scheme and its space, in both letter cases.
      {"", false},
      {"b", false},
      {"BA", false},
      {"bas", false},
      {"BASI", false},
      {"basic", false},
      {"BASIC", false},
      {"basic ", false},
      {"BASIC ", false},
      {"Basic   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.header, expected), c.match) << c.header;
}

TEST(RefusalLog, AtMostOneEntryASecondCountingWhatItStandsFor) {
  inbound::RefusalLog log("without the right credentials");
  // A made-up time that the test moves on by hand, so nothing here depends on how fast it runs.
  const auto t0 = inbound::RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  testing::internal::CaptureStderr();
  // The first refusal is written at once, with a count of 1, and starts the second in which others
  // are held back.
  log.Refused("192.0.2.1:5000", t0);
  // These thirty come 0 to 870 ms after the written entry, so they are only counted.
  for (int i = 0; i < 30; ++i)
    log.Refused("192.0.2.2:5000", t0 + std::chrono::milliseconds(i * 30));
  // Exactly 1000 ms later an entry is allowed again. It counts the 30 held back and itself, 31,
  // and names only this last peer.
  log.Refused("[2001:db8::1]:6000", t0 + std::chrono::milliseconds(1000));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      out.find("Refused 1 request without the right credentials, the last from 192.0.2.1:5000\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Refused 31 requests without the right credentials, the last from "
                     "[2001:db8::1]:6000\n"),
            std::string::npos)
      << out;
  // Each entry is one line, so two line breaks mean that nothing was written for the held-back
  // refusals on their own.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST(RefusalLog, HeldBackRefusalsAreWrittenOnceTheirSecondHasPassed) {
  using std::chrono::milliseconds;
  // Collects every due time the log announces, to check both how often it calls back and with
  // which time.
  std::vector<inbound::RefusalLog::Clock::time_point> heldUntil;
  inbound::RefusalLog log("while 5 connections were open",
                          [&heldUntil](auto at) { heldUntil.push_back(at); });
  const auto t0 = inbound::RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  testing::internal::CaptureStderr();
  // Written at once, so it brings no callback.
  log.Refused("192.0.2.1:5000", t0);
  // Twelve refusals from 10 to 120 ms, all within the first entry's second; the last one's address
  // ends in 13, and that is the one the held-back entry must name.
  for (int i = 1; i <= 12; ++i) {
    log.Refused("192.0.2." + std::to_string(i + 1) + ":5000", t0 + milliseconds(i * 10));
  }
  // Told once, for the first held back: all of them fall due together.
  EXPECT_EQ(heldUntil, std::vector{t0 + milliseconds(1000)});
  // Asked 1 ms too early, the log writes nothing and returns the time to ask again. At the due
  // time it writes and returns nullopt, since nothing is held any more.
  EXPECT_EQ(log.WriteHeldBack(t0 + milliseconds(999)), t0 + milliseconds(1000));
  EXPECT_EQ(log.WriteHeldBack(t0 + milliseconds(1000)), std::nullopt);
  EXPECT_EQ(log.WriteHeldBack(t0 + milliseconds(9000)), std::nullopt);  // nothing left
  // At the stop, whether due or not; and the entry written then counts as its second's one.
  log.Refused("192.0.2.20:5000", t0 + milliseconds(1500));
  // The refusal at 1500 ms falls in the second begun by the entry at 1000, so it would be due at
  // 2000. Writing it now starts a new second, which is why the one at 2599 is held until 2600.
  log.WriteAllHeldBack(t0 + milliseconds(1600));
  log.WriteAllHeldBack(t0 + milliseconds(1700));  // nothing left
  log.Refused("192.0.2.21:5000", t0 + milliseconds(2599));
  EXPECT_EQ(heldUntil, (std::vector{t0 + milliseconds(1000), t0 + milliseconds(2000),
                                    t0 + milliseconds(2600)}));
  EXPECT_EQ(log.WriteHeldBack(t0 + milliseconds(2599)), t0 + milliseconds(2600));
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string what = " while 5 connections were open, the last from ";
  EXPECT_NE(out.find("Refused 1 request" + what + "192.0.2.1:5000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Refused 12 requests" + what + "192.0.2.13:5000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Refused 1 request" + what + "192.0.2.20:5000\n"), std::string::npos) << out;
  // Three entries stand for 1 + 12 + 1 refusals. The one at 2599 ms is still held back when the
  // capture ends.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

// However a burst is spaced, its held-back end must be due within 1000 ms of its last refusal.
// With refusals at 0, 1000 and 1001 the second is written itself and starts a new second, so only
// the third is held, until 2000, which is 999 ms after it.
TEST(RefusalLog, TheTailOfABurstFallsDueWithinASecondOfItsLastRefusal) {
  using std::chrono::milliseconds;
  // Each burst starts with a written entry at 0; the rest are held back.
  const struct {
    std::vector<int> at;  // ms after the first refusal
    std::uint64_t tail;   // the count its held-back entry carries
  } cases[] = {
      {{0, 1}, 1},          {{0, 10, 20}, 2},     {{0, 500, 999}, 2},
      {{0, 999}, 1},        {{0, 998, 999}, 2},   {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9},
      {{0, 1000, 1001}, 1}, {{0, 1000, 1999}, 1},
  };
  for (const auto& c : cases) {
    std::vector<inbound::RefusalLog::Clock::time_point> heldUntil;
    inbound::RefusalLog log("without the right credentials",
                            [&heldUntil](auto at) { heldUntil.push_back(at); });
    const auto t0 = inbound::RefusalLog::Clock::time_point{} + std::chrono::hours(1);
    testing::internal::CaptureStderr();
    for (int ms : c.at) log.Refused("192.0.2.9:5000", t0 + milliseconds(ms));
    const auto last = t0 + milliseconds(c.at.back());
    // Stops the test here if nothing was announced, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(heldUntil.empty()) << c.at.back();
    EXPECT_LE(heldUntil.back() - last, milliseconds(1000)) << c.at.back();
    // Asked at the last announced time, the log must write everything it holds; a returned time
    // would mean that something is still waiting.
    EXPECT_EQ(log.WriteHeldBack(heldUntil.back()), std::nullopt) << c.at.back();
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string tail = "Refused " + std::to_string(c.tail) +
                             (c.tail == 1 ? " request" : " requests") +
                             " without the right credentials, the last from 192.0.2.9:5000\n";
    // Only the end of the output is compared, because the entries written at once come before the
    // held-back one.
    EXPECT_TRUE(out.ends_with(tail)) << out;
  }
}

// Here the test makes no call that writes held-back refusals, and its own thread sleeps, so the
// entry has to come from work that RefusalLogs runs itself.
TEST(RefusalLogs, WriteWhatTheirLogsHeldBackWithoutAnotherRefusalComing) {
  inbound::RefusalLogs logs;
  const auto log = logs.Add("without the right credentials");
  testing::internal::CaptureStderr();
  // The first is written at once and the other two are held, so the later entry counts 2 and names
  // the third address.
  for (int i = 0; i < 3; ++i) log->Refused("192.0.2." + std::to_string(i + 1) + ":5000");
  // The entry is due about one second after the first refusal; the rest of the wait is slack for a
  // slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Refused 2 requests without the right credentials, the last from "
                     "192.0.2.3:5000\n"),
            std::string::npos)
      << out;
  // One entry written at once and one for the held-back pair, with no repeat during the rest of
  // the wait.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
