// listen_address_test.cpp -- the listening address's "host:port" form, alone and as config.json's
// key
#include "http/listen_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config.hpp"

namespace {

// Each text goes through the whole config reader, not just the address parser, so the rows also
// cover JSON decoding. An accepted address must come back in the form shown, with an empty host
// staying empty.
TEST(ListenAddress, ReadsHostAndPortAndShowsThemBack) {
  const struct {
    std::string text;
    const char* shown;  // null: refused
  } cases[] = {
      {":8181", ":8181"},
      {"127.0.0.1:8181", "127.0.0.1:8181"},
      {"[::1]:8181", "[::1]:8181"},
      {"0.0.0.0:80", "0.0.0.0:80"},
      {"[::]:8181", "[::]:8181"},
      {"[2001:db8::7]:443", "[2001:db8::7]:443"},
      {":1", ":1"},
      {":65535", ":65535"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {":65536", nullptr},
      {":99999999999999999999", nullptr},
      {":0", nullptr},
      {"127.0.0.1:0", nullptr},
      {":", nullptr},
      {"", nullptr},
      {"8181", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {":-1", nullptr},
      {":+80", nullptr},
      {": 80", nullptr},
      {":80 ", nullptr},
      {":8181x", nullptr},
      {"::1:8181", nullptr},          // IPv6 without brackets
      {"[127.0.0.1]:8181", nullptr},  // IPv4 in brackets
      {"[::1:8181", nullptr},
      {"::1]:8181", nullptr},
      {"[]:8181", nullptr},
      {"[:8181", nullptr},
      {"]:8181", nullptr},
      {"[[::1]]:8181", nullptr},
      {"localhost:8181", nullptr},
      {"256.0.0.1:8181", nullptr},
      {"127.0.0.1:8181:1", nullptr},
      {"127.0.0.1\\u0000:8181", nullptr},
      {"\\u0031\\u0032\\u0037.0.0.1:8181", "127.0.0.1:8181"},
  };
  for (const auto& c : cases) {
    Config cfg;
    const std::string json = "{\"listen\":\"" + c.text + "\"}";
    const MaybeError err = ReadConfig(std::string_view(json), cfg);
    if (c.shown == nullptr) {
      ASSERT_TRUE(err) << c.text;
      // The full message is compared, so every refused text must give the same wording, whatever
      // is wrong with it.
      EXPECT_EQ(err->message,
                "\"listen\" must be an address and a port, such as \":8181\", "
                "\"127.0.0.1:8181\" or \"[::1]:8181\"")
          << c.text;
      // A refused value must leave the setting unset, not half filled.
      EXPECT_FALSE(cfg.Listen) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err->message;
    ASSERT_TRUE(cfg.Listen) << c.text;
    EXPECT_EQ(http::ListenText(*cfg.Listen), c.shown);
  }
}

// A null counts as a missing key, the key matches in any letter case, and a repeated key is no
// error. A number, array or object is refused with the message used for a bad address.
TEST(ListenAddress, TheKeyFollowsTheReadingRules) {
  const struct {
    const char* text;
    bool set;
    const char* error;  // empty: the read succeeds
  } cases[] = {
      {"{}", false, ""},
      {R"({"listen":null})", false, ""},
      {R"({"LISTEN":"127.0.0.1:9000"})", true, ""},
      {R"({"listen":":1","listen":"[::1]:2"})", true, ""},
      {R"({"listen":8181})", false, "\"listen\" must be an address and a port"},
      {R"({"listen":[":8181"]})", false, "\"listen\" must be an address and a port"},
      {R"({"listen":{}})", false, "\"listen\" must be an address and a port"},
  };
  for (const auto& c : cases) {
    Config cfg;
    const MaybeError err = ReadConfig(c.text, cfg);
    if (*c.error != '\0') {
      ASSERT_TRUE(err) << c.text;
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(err->message.rfind(c.error, 0), 0u) << err->message;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err->message;
    EXPECT_EQ(cfg.Listen.has_value(), c.set) << c.text;
  }
}

// With false as the second argument a host is required, so ":9181" fails here although the config
// key takes that form.
TEST(ListenAddress, TheAdminFormStillWantsAHost) {
  for (const char* text : {":9181", ":0", "[]:9181", "::1:9181"}) {
    EXPECT_FALSE(http::ParseListenAddress(text, false)) << text;
  }
  const auto at = http::ParseListenAddress("[::1]:0", false);
  ASSERT_TRUE(at);
  EXPECT_EQ(http::ListenText(*at), "[::1]:0");
}

}  // namespace
