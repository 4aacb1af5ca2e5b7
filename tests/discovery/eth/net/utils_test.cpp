#include "discovery/eth/net/utils.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(IpLimits, CountsWholeAddressesUpToTheLimit) {
  IpLimits l{2, {}};
  IpAddress a = parseIpAddress("10.0.0.1"), b = parseIpAddress("10.0.0.2");
  EXPECT_TRUE(l.inc(a));
  EXPECT_TRUE(l.inc(a));
  EXPECT_FALSE(l.inc(a));
  EXPECT_EQ(l.ips.at(a), 2u);
  EXPECT_TRUE(l.inc(b));  // no grouping by prefix
  l.dec(a);
  l.dec(a);
  EXPECT_FALSE(l.ips.contains(a));
  l.dec(a);  // absent: left alone
  EXPECT_EQ(l.ips.size(), 1u);

  IpLimits none{0, {}};
  EXPECT_FALSE(none.inc(parseIpAddress("127.0.0.1")));
  EXPECT_TRUE(none.ips.empty());
}

TEST(IpLimits, FamiliesAreDistinct) {
  IpAddress v4 = ipv4({1, 2, 3, 4});
  std::array<uint8_t, 16> b{};
  b[0] = 1, b[1] = 2, b[2] = 3, b[3] = 4;
  IpAddress v6 = ipv6(b);
  EXPECT_EQ(v4, parseIpAddress("1.2.3.4"));
  EXPECT_EQ(v6, parseIpAddress("102:304::"));
  EXPECT_NE(v4, v6);
  IpLimits l{1, {}};
  EXPECT_TRUE(l.inc(v4));
  EXPECT_TRUE(l.inc(v6));
}

TEST(IsGlobalUnicast, Table) {
  struct Row {
    const char* ip;
    bool expected;
  } rows[] = {
      {"8.8.8.8", true},      {"10.0.0.1", false},       {"127.0.0.1", false}, {"0.0.0.0", false},
      {"192.168.1.1", false}, {"2001:4860::8888", true}, {"::1", false},       {"ff02::1", false},
      {"fe80::1", false},     {"::ffff:8.8.8.8", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(isGlobalUnicast(initTAddress(parseIpAddress(r.ip), 1)), r.expected) << r.ip;
}

}  // namespace
}  // namespace ravo
