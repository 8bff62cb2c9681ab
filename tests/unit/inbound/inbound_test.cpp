#include <gtest/gtest.h>

#include "inbound/address_range.hpp"
#include "inbound/basic_auth.hpp"
#include "inbound/refusal_log.hpp"

namespace {

namespace ip = boost::asio::ip;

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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbound::ParseAddressRange(c.range)->Contains(ip::make_address(c.peer)), c.inside)
        << c.range << " " << c.peer;
  }
}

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

TEST(RefusalLog, AtMostOneEntryASecondCountingWhatItStandsFor) {
  inbound::RefusalLog log("without the right credentials");
  const auto t0 = inbound::RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  testing::internal::CaptureStderr();
  log.Refused("192.0.2.1:5000", t0);
  for (int i = 0; i < 30; ++i)
    log.Refused("192.0.2.2:5000", t0 + std::chrono::milliseconds(i * 30));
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
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
