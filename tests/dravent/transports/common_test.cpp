/*
 * Exercises address parsing and printing, conversion to and from socket structures, name
 * resolution, dual-stack options, error texts and the decimal codec. Parse and resolution failures
 * arrive as exceptions and socket option failures as results, while using an address of the wrong
 * family ends the process. Many expectations compare whole messages, so rewording one in the
 * library breaks a row here. The resolution and socket tests depend on the machine's own resolver
 * and kernel.
 */
#include "dravent/transports/common.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace ravo {
namespace {

// Returns the parser's message, or an empty string when the text is accepted; no row below expects
// an empty message, so an address wrongly accepted fails its row.
std::string parseError(std::string_view text) {
  try {
    (void)initTAddress(text, 0);
  } catch (const TransportAddressError& e) {
    EXPECT_EQ(e.code.value, 0);
    return e.msg();
  }
  return "";
}

TEST(TransportAddressText, ParsesAndPrints) {
  // Of two equally long zero runs the first becomes "::", and even a single zero group is
  // shortened. An embedded IPv4 tail is printed as two hex groups: 192.168 is c0a8 and 1.10 is
  // 010a, shown as 10a. A group is limited by its value and not by its digits, so a long row of
  // leading zeros is accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.10", "192.168.1.10:80"},
      {"0.0.0.0", "0.0.0.0:80"},
      {"255.255.255.255", "255.255.255.255:80"},
      {"::", "[::]:80"},
      {"::1", "[::1]:80"},
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:80"},
      {"1:0:2:3:4:5:6:7", "[1::2:3:4:5:6:7]:80"},
      {"1:2:3:4:5:6:7:0", "[1:2:3:4:5:6:7::]:80"},
      {"::ffff:192.168.1.10", "[::ffff:c0a8:10a]:80"},
      {"FE80::ABCD", "[fe80::abcd]:80"},
      {"0000000000001::", "[1::]:80"},
      {"1::2.3.4.5", "[1::203:405]:80"},
      {"1:2:3:4:5:6:1.2.3.4", "[1:2:3:4:5:6:102:304]:80"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(toString(initTAddress(in, 80)), out);
  }
  EXPECT_EQ(toString(TransportAddress::ipv6({}, 80)), "[::]:80");
  EXPECT_EQ(host(initTAddress("::1", 5)), "[::1]");
  EXPECT_EQ(host(initTAddress("1.2.3.4", 5)), "1.2.3.4");
}

TEST(TransportAddressText, ParserMessages) {
  // An empty IPv4 group, as in "1..2.3", is reported as too many groups. A "::" must stand for at
  // least one group, so eight written groups plus "::" are too many. The octal message is worded
  // differently for a plain IPv4 address and for an IPv4 tail.
  const std::pair<const char*, const char*> cases[] = {
      {"", "IP Address string is empty"},
      {"01.2.3.4", "Invalid IP address. Octal numbers are not allowed"},
      {"1.2.3", "Invalid IP Address"},
      {"1.2.3.", "Invalid IP Address"},
      {"256.1.1.1", "Invalid IP Address. Value is out of range"},
      {"1.2.3.4.5", "Invalid IP Address. The address consists of too many groups"},
      {"1..2.3", "Invalid IP Address. The address consists of too many groups"},
      {"1.2.3.4 ", "Invalid IP Address. Address contains an invalid character"},
      {"1.2.3.a", "Invalid IP Address. Address contains an invalid character"},
      {":", "Invalid IP Address"},
      {"1:2:3:4:5:6:7:10000", "Invalid IP Address. Value is out of range"},
      {"1::g", "Invalid IP Address. Address contains an invalid character"},
      {":1::2", "Invalid IP Address. Address may not start with \":\""},
      {"1::2:", "Invalid IP Address. Address may not end with \":\""},
      {"1:::2", "Invalid IP Address. Address contains an invalid separator"},
      {"1::2::3", "Invalid IP Address. Address contains an invalid separator"},
      {"1:2:3:4:5:6:7:8:9", "Invalid IP Address. The address consists of too many groups"},
      {"1:2:3:4::5:6:7:8", "Invalid IP Address. The address consists of too many groups"},
      {"1:2:3:4:5:6:7", "Invalid IP Address. The address consists of too few groups"},
      {"::1.2.3", "Invalid IP Address"},
      {"::1.2.3.4.5", "Invalid IP Address"},
      {"::01.2.3.4", "Invalid IP address. Octal numbers not allowed"},
      {"1:.2.3.4", "Invalid IP Address"},
      {"1:2:3:4:5:6:7:1.2.3.4", "Invalid IP Address"},
      {"1:2:3:4:5:6:7:8%eth0", "Invalid IP Address. Address contains an invalid character"},
  };
  for (auto [in, msg] : cases) EXPECT_EQ(parseError(in), msg) << in;
}

TEST(TransportAddress, Equality) {
  auto u1 = TransportAddress::unixPath("/tmp/a");
  auto u2 = u1;
  // A Unix address made from a path carries port 1, yet the port takes no part in comparing Unix
  // addresses, unlike IP ones.
  u2.port = 0;
  EXPECT_EQ(u1, u2);
  EXPECT_NE(initTAddress("1.2.3.4", 1), initTAddress("1.2.3.4", 2));
  // The family counts too: AnyAddress is IPv4, so the IPv6 wildcard differs from it.
  EXPECT_NE(initTAddress("::", 0), AnyAddress);
  EXPECT_EQ(TransportAddress(), TransportAddress());
  EXPECT_EQ(toString(TransportAddress()), "None");
  TransportAddress empty;
  empty.family = AddressFamily::Unix;
  EXPECT_EQ(toString(empty), "/");
  EXPECT_EQ(host(empty), "");
  EXPECT_EQ(toString(u1), "/tmp/a");
}

TEST(TransportAddressDeathTest, WrongFamilyPayload) {
  EXPECT_DEATH(
      (void)AnyAddress.address_v6(),
      "field 'address_v6' is not accessible for type 'TransportAddress' using 'family = IPv4");
  EXPECT_DEATH((void)toIpAddress(TransportAddress()),
               "IpAddress do not support address family None");
  EXPECT_DEATH((void)resolveTAddress("localhost", 1, AddressFamily::Unix),
               "Unable to resolve non-internet address");
  EXPECT_DEATH((void)isAvailable(AddressFamily::None), "Invalid address family");
}

TEST(TransportAddress, SocketAddressConversion) {
  sockaddr_storage s{};
  socklen_t len = 0;
  toSAddr(initTAddress("10.0.0.1", 9000), s, len);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&s)->sin_port, htons(9000));
  TransportAddress back;
  fromSAddr(s, len, back);
  EXPECT_EQ(toString(back), "10.0.0.1:9000");

  // The structure still holds the IPv4 address from above, but 28 is not the length of a
  // sockaddr_in, so the target must keep its old value.
  TransportAddress untouched = initTAddress("::1", 3);
  fromSAddr(s, 28, untouched);  // AF_INET with the IPv6 length
  EXPECT_EQ(toString(untouched), "[::1]:3");

  s = {};
  toSAddr(initTAddress("::1", 7), s, len);
  EXPECT_EQ(len, 28u);
  fromSAddr(s, len, back);
  EXPECT_EQ(toString(back), "[::1]:7");

  s = {};
  toSAddr(TransportAddress::unixPath("/tmp/x.sock"), s, len);
  // Two bytes of family, eleven of path and the closing null.
  EXPECT_EQ(len, 14u);
  fromSAddr(s, len, back);
  EXPECT_EQ(toString(back), "/tmp/x.sock");
  EXPECT_EQ(back.port, 1);

  TransportAddress unnamed;
  unnamed.family = AddressFamily::Unix;
  s = {};
  toSAddr(unnamed, s, len);
  // Only the family field is counted, which marks an unnamed socket; reading it back gives port 0,
  // where a path gives 1.
  EXPECT_EQ(len, 2u);
  fromSAddr(s, len, back);
  EXPECT_EQ(back.port, 0);

  // An arbitrary length, to show that an address without a family leaves it untouched.
  len = 77;
  toSAddr(TransportAddress(), s, len);
  EXPECT_EQ(len, 77u);
}

TEST(TransportAddress, Resolution) {
  auto local = resolveTAddress("127.0.0.1", 80);
  ASSERT_EQ(local.size(), 1u);  // the resolver lists it for several socket types
  EXPECT_EQ(toString(local[0]), "127.0.0.1:80");
  auto six = resolveTAddress("[::1]:9000");
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(toString(six[0]), "[::1]:9000");
  auto hosts = resolveTAddress("localhost", 5, AddressFamily::IPv4);
  ASSERT_FALSE(hosts.empty());
  // Compares each pair once, as the number of addresses for localhost depends on the machine.
  for (size_t i = 0; i < hosts.size(); ++i)
    for (size_t j = i + 1; j < hosts.size(); ++j) EXPECT_NE(hosts[i], hosts[j]);

  const std::pair<const char*, const char*> errors[] = {
      {"localhost", "Format is <address>:<port>!"},
      {"localhost:65536", "Invalid port number!"},
      {"localhost:", "Invalid port number!"},
      {"localhost:8a", "Invalid port number!"},
  };
  for (auto [in, msg] : errors) {
    try {
      (void)resolveTAddress(in);
      ADD_FAILURE() << in;
    } catch (const TransportAddressError& e) {
      EXPECT_EQ(e.msg(), msg) << in;
    }
  }
  // An empty host reaches the resolver, whose own text is the message.
  try {
    (void)resolveTAddress(":80");
    ADD_FAILURE();
  } catch (const TransportAddressError& e) {
    EXPECT_FALSE(e.msg().empty());
  }
}

TEST(TransportSockets, DomainsAndDualStack) {
  EXPECT_EQ(getDomain(AnyAddress), AF_INET);
  EXPECT_EQ(getDomain(AnyAddress6), AF_INET6);
  EXPECT_EQ(getDomain(TransportAddress()), AF_UNSPEC);
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(getDomain(fd).value(), AddressFamily::IPv6);
  EXPECT_TRUE(setDualstack(fd, DualStackType::Disabled).isOk());
  int v = 0;
  socklen_t len = sizeof v;
  // The option is the inverse of dual stack, so Disabled must read back as 1 and Enabled as 0.
  getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(setDualstack(fd, DualStackType::Enabled).isOk());
  getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v, &len);
  EXPECT_EQ(v, 0);
  close(fd);
  EXPECT_EQ(getDomain(-1).error().value, EBADF);
  // Auto succeeds even on descriptor -1 because it sets nothing, while Disabled has to set the
  // option and reports EBADF. With the IPv4 family given, Disabled has nothing to set either.
  EXPECT_TRUE(setDualstack(-1, DualStackType::Auto).isOk());
  EXPECT_EQ(setDualstack(-1, DualStackType::Disabled).error().value, EBADF);
  EXPECT_TRUE(setDualstack(-1, AddressFamily::IPv4, DualStackType::Disabled).isOk());
  EXPECT_TRUE(isAvailable(AddressFamily::IPv4));
  EXPECT_TRUE(isAvailable(AddressFamily::Unix));
  auto [l, r] = getAutoAddresses(1, 2);
  EXPECT_EQ(l.port, 1);
  EXPECT_EQ(r.port, 2);
  // The expected family is worked out at run time, because IPv6 may be unavailable on the machine.
  EXPECT_EQ(l.family, isAvailable(AddressFamily::IPv6) ? AddressFamily::IPv6 : AddressFamily::IPv4);
}

TEST(TransportErrors, OsErrorText) {
  try {
    raiseTransportOsError(OSErrorCode{111});
  } catch (const TransportOsError& e) {
    EXPECT_EQ(e.msg(), "(111) Connection refused");
    EXPECT_EQ(e.code.value, 111);
    EXPECT_STREQ(e.name(), "TransportOsError");
  }
  try {
    // Code 0 has no text, but the parentheses and the space after them stay.
    raiseTransportOsError(OSErrorCode{0});
  } catch (const TransportError& e) {
    EXPECT_EQ(e.msg(), "(0) ");
  }
}

TEST(Base10, Codec) {
  // The overflow rows differ in where the limit of 65535 is crossed: 6553 times ten still fits, so
  // 65536 fails only by its last digit, while for 65540 the prefix 6554 times ten is already too
  // large.
  const std::pair<const char*, const char*> bad[] = {
      {"", "Missing decimal value"},
      {"12a", "Non-decimal character encountered"},
      {"-1", "Non-decimal character encountered"},
      {"65536", "Integer overflow"},
      {"65540", "Integer overflow"},
      {"100000", "Integer overflow"},
  };
  for (auto [in, msg] : bad) EXPECT_EQ(Base10::decode(in).error(), msg) << in;
  EXPECT_EQ(Base10::decode("65535").value(), 65535);
  EXPECT_EQ(Base10::decode("00080").value(), 80);
  // Both sides of each step in length from one to five digits, and the two ends of the range.
  for (uint16_t v : {0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 65535}) {
    EXPECT_EQ(Base10::toString(v), std::to_string(v));
    EXPECT_EQ(Base10::encodedLength(v), static_cast<int>(std::to_string(v).size()));
  }
  // 100 needs three characters, so a buffer of two gives an error rather than a shortened number.
  char two[2];
  EXPECT_EQ(Base10::encode(100, two).error(), "Not enough space to store decimal value");
}

}  // namespace
}  // namespace ravo
