// peer_test.cpp -- how the log names a peer
#include "http/peer.hpp"

#include <gtest/gtest.h>

namespace {

namespace ip = boost::asio::ip;

TEST(PeerText, Ipv4AsIsMappedIpv4AsIpv4AndIpv6InBrackets) {
  EXPECT_EQ(http::PeerText(ip::tcp::endpoint(ip::make_address("192.0.2.7"), 5000)),
            "192.0.2.7:5000");
  // A dual-stack socket reports an IPv4 peer in this mapped form; both forms must give the same
  // text.
  EXPECT_EQ(http::PeerText(ip::tcp::endpoint(ip::make_address("::ffff:192.0.2.7"), 5000)),
            "192.0.2.7:5000");
  // The brackets keep the address's own colons apart from the port's.
  EXPECT_EQ(http::PeerText(ip::tcp::endpoint(ip::make_address("2001:db8::1"), 443)),
            "[2001:db8::1]:443");
}

}  // namespace
