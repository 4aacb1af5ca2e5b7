/*
 * Checks address classification, IPv4 and IPv6 conversion, prefix masks and byte-order helpers
 * against fixed inputs, without opening sockets or running a loop. The classification tables
 * favour addresses at or just past the edge of a range, where a wrong prefix length would show.
 * The tests also fix how bad input is met: some calls return an empty address or clamp the value,
 * while others end the process.
 */
#include "dravent/transports/ipnet.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

using Predicate = bool (*)(const TransportAddress&);

TransportAddress ip(const char* text, uint16_t port = 0) {
  return initTAddress(text, port);
}

TEST(IpClasses, RangeEdges) {
  struct Case {
    const char* name;
    Predicate pred;
    const char* address;
    bool expected;
  } cases[] = {
      {"isUnicast", isUnicast, "224.0.0.1", false},
      {"isUnicast", isUnicast, "0.0.0.0", false},
      {"isUnicast", isUnicast, "10.0.0.1", true},
      {"isUnicast", isUnicast, "ff02::1", false},
      {"isUnicast", isUnicast, "::", true},
      {"isZero", isZero, "0.0.0.0", true},
      {"isZero", isZero, "::", true},
      {"isZero", isZero, "::1", false},
      {"isAnyLocal", isAnyLocal, "::", true},
      {"isLoopback", isLoopback, "127.255.0.1", true},
      {"isLoopback", isLoopback, "::1", true},
      {"isLoopback", isLoopback, "::2", false},
      {"isPrivate", isPrivate, "172.31.0.1", true},
      {"isPrivate", isPrivate, "172.32.0.1", false},
      {"isPrivate", isPrivate, "192.168.255.255", true},
      {"isSiteLocal", isSiteLocal, "fec0::1", true},
      {"isSiteLocal", isSiteLocal, "fe80::1", false},
      {"isShared", isShared, "100.127.255.255", true},
      {"isShared", isShared, "100.128.0.1", false},
      {"isLinkLocal", isLinkLocal, "169.254.1.1", true},
      {"isLinkLocal", isLinkLocal, "febf::1", true},
      {"isUnicastLinkLocal", isUnicastLinkLocal, "169.254.1.1", false},
      {"isUniqueLocal", isUniqueLocal, "fdff::1", true},
      {"isUniqueLocal", isUniqueLocal, "fe00::1", false},
      {"isDocumentation", isDocumentation, "203.0.113.7", true},
      {"isDocumentation", isDocumentation, "2001:db9::1", false},
      {"isBenchmarking", isBenchmarking, "198.19.255.255", true},
      {"isBenchmarking", isBenchmarking, "198.20.0.0", false},
      {"isBenchmarking", isBenchmarking, "2001:2:0:ffff::1", true},
      {"isBenchmarking", isBenchmarking, "2001:2:1::1", false},
      {"isReserved", isReserved, "255.255.255.255", true},
      {"isReserved", isReserved, "239.255.255.255", false},
      {"isBroadcast", isBroadcast, "255.255.255.254", false},
      {"isMulticast", isMulticast, "239.1.1.1", true},
      {"isV4Mapped", isV4Mapped, "::ffff:1.2.3.4", true},
      {"isV4Mapped", isV4Mapped, "::fffe:1.2.3.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.address);
    EXPECT_EQ(c.pred(ip(c.address)), c.expected);
  }
}

TEST(IpClasses, Global) {
  const std::pair<const char*, bool> cases[] = {
      {"5.6.7.8", true},
      {"0.1.2.3", false},
      {"192.0.0.9", false},
      {"198.19.255.255", false},
      {"224.0.0.1", true},
      {"255.255.255.255", false},
      {"100.64.0.1", false},
      {"127.0.0.1", false},
      {"2001:1::1", true},
      {"2001:1::2", true},
      {"2001:1::3", false},
      {"2001:3::5", true},
      {"2001:4:112::1", true},
      {"2001:4:112:1::1", false},
      {"2001:20::1", true},
      {"2001:2f::1", true},
      {"2001:30::1", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"fec0::1", true},
      {"ff02::1", true},
      {"2400::1", true},
      {"::", false},
      {"::1", false},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b:1::1", false},
      {"100::1", false},
      {"100:0:0:1::1", true},
  };
  for (auto [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isGlobal(ip(text)), expected);
  }
}

// An address without a family belongs to none of the classes tried here. A Unix address is zero
// when its path is empty.
TEST(IpClasses, OtherFamilies) {
  TransportAddress none;
  EXPECT_FALSE(isZero(none));
  EXPECT_FALSE(isGlobal(none));
  EXPECT_FALSE(isUnicast(none));
  EXPECT_TRUE(isZero(TransportAddress::unixPath("")));
  EXPECT_FALSE(isZero(TransportAddress::unixPath("/tmp/s")));
  EXPECT_FALSE(isLoopback(TransportAddress::unixPath("/tmp/s")));
}

TEST(IpConversions, MappedForms) {
  // The nonzero port shows that conversion carries it along instead of resetting it.
  EXPECT_EQ(toIPv4(ip("::ffff:1.2.3.4", 5)), ip("1.2.3.4", 5));
  EXPECT_EQ(toIPv4(ip("1.2.3.4", 5)), ip("1.2.3.4", 5));
  // An IPv6 address outside the mapped range has no IPv4 form. The result then has family None,
  // which a caller must check for, whereas toIPv6 ends the process when given a non-IP address.
  EXPECT_EQ(toIPv4(ip("::1", 5)).family, AddressFamily::None);
  EXPECT_EQ(toIPv6(ip("1.2.3.4", 5)), ip("::ffff:1.2.3.4", 5));
  EXPECT_EQ(toIPv6(ip("::1", 5)), ip("::1", 5));
}

TEST(IpConversionsDeathTest, NonIpFamily) {
  EXPECT_DEATH(toIPv6(TransportAddress{}), "Invalid address family type");
  EXPECT_DEATH(toIPv6(TransportAddress::unixPath("/x")), "Invalid address family type");
}

// Prefixes beyond the width are clamped: IPv4 /33 gives the same full mask as /32, and -1 gives 0.
// The IPv6 mask is two words, high half first, so /65 fills the first word and sets just the top
// bit of the second. A Unix family is kept but both masks stay zero.
TEST(IpMask, FromPrefix) {
  struct Case {
    AddressFamily family;
    int prefix;
    uint32_t mask4;
    std::array<uint64_t, 2> mask6;
  } cases[] = {
      {AddressFamily::IPv4, 24, 0xffffff00, {}},
      {AddressFamily::IPv4, 33, 0xffffffff, {}},
      {AddressFamily::IPv4, -1, 0, {}},
      {AddressFamily::IPv4, 1, 0x80000000, {}},
      {AddressFamily::IPv6, 64, 0, {0xffffffffffffffff, 0}},
      {AddressFamily::IPv6, 65, 0, {0xffffffffffffffff, 0x8000000000000000}},
      {AddressFamily::IPv6, 1, 0, {0x8000000000000000, 0}},
      {AddressFamily::IPv6, 128, 0, {0xffffffffffffffff, 0xffffffffffffffff}},
      {AddressFamily::IPv6, 0, 0, {0, 0}},
      {AddressFamily::Unix, 8, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.family) + "/" + std::to_string(c.prefix));
    IpMask m = IpMask::init(c.family, c.prefix);
    EXPECT_EQ(m.family, c.family);
    EXPECT_EQ(m.mask4, c.mask4);
    EXPECT_EQ(m.mask6, c.mask6);
  }
}

TEST(ByteOrder, BigEndianRoundTrips) {
  EXPECT_EQ(toBytesBE<uint16_t>(0x1234), (std::array<uint8_t, 2>{0x12, 0x34}));
  EXPECT_EQ(toBytesBE<uint32_t>(0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // One byte longer than the widest integer read below: extra input is ignored, so the 64-bit read
  // stops at 8 and the 32-bit one uses 1 to 4.
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(fromBytesBE<uint64_t>(bytes), 0x0102030405060708u);
  // The first byte is the least significant here, so 1, 2, 3, 4 reads as 0x04030201.
  EXPECT_EQ(fromBytes<uint32_t>(bytes, std::endian::little), 0x04030201u);
  EXPECT_EQ(toBytes<uint16_t>(0x1234, std::endian::little), (std::array<uint8_t, 2>{0x34, 0x12}));
  EXPECT_EQ(swapBytes<uint32_t>(0x11223344), 0x44332211u);
}

TEST(ByteOrderDeathTest, ShortInput) {
  const uint8_t bytes[] = {1, 2, 3};
  // Three bytes cannot fill four, and a short span ends the process instead of being padded with
  // zeros.
  EXPECT_DEATH((void)fromBytesBE<uint32_t>(bytes), "shorter than the integer");
}

}  // namespace
}  // namespace ravo
