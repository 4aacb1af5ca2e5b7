#include "foundation/ip_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ravo {
namespace {

// The address's bytes in network order, as a socket reports them.
Bytes ipBytes(const std::string& text) {
  const bool v6 = text.find(':') != std::string::npos;
  Bytes out(v6 ? 16 : 4);
  EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out.data()), 1) << text;
  return out;
}

TEST(IpSource, EachHostHasOneKey) {
  struct Row {
    const char* address;
    std::string_view source;
  } rows[] = {
      {"127.0.0.2", "/ip4/127.0.0.2"},
      {"127.0.0.3", "/ip4/127.0.0.3"},
      {"0.0.0.0", "/ip4/0.0.0.0"},
      {"255.255.255.255", "/ip4/255.255.255.255"},
      // Two hosts of one /64 are one source; the next /64 is another.
      {"2001:db8:0:1::5", "/ip6/20010db800000001::/64"},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "/ip6/20010db800000001::/64"},
      {"2001:db8:0:2::5", "/ip6/20010db800000002::/64"},
      {"2001:db8:1:1::5", "/ip6/20010db800010001::/64"},
      {"::1", "/ip6/0000000000000000::/64"},
      // An IPv4 peer of a dual-stack socket is its IPv4 address, not one
      // source with every other IPv4 peer.
      {"::ffff:192.0.2.7", "/ip4/192.0.2.7"},
      {"::ffff:192.0.2.8", "/ip4/192.0.2.8"},
      // Only the mapped form carries IPv4: these are IPv6 addresses.
      {"::192.0.2.7", "/ip6/0000000000000000::/64"},
      {"::fffe:192.0.2.7", "/ip6/0000000000000000::/64"},
      {"1::ffff:192.0.2.7", "/ip6/0001000000000000::/64"},
  };
  for (const Row& row : rows) EXPECT_EQ(ipSourceOf(ipBytes(row.address)), row.source) << row.address;
}

TEST(IpSource, NoAddressOfAnotherLength) {
  for (size_t n : {0, 1, 3, 5, 8, 15, 17, 32}) EXPECT_EQ(ipSourceOf(Bytes(n, 1)), "") << n;
}

}  // namespace
}  // namespace ravo
