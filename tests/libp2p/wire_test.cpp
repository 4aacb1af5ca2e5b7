/*
 * Checks the conversion between multiaddresses and socket addresses, and the address classifiers
 * built around them. Texts are parsed by the ma helper, passed to initTAddress or a predicate, and
 * the outcome is compared as text or as a flag. Refusals are compared with their complete message,
 * so a change of wording fails here too. One test binds a real loopback socket; the others only
 * work on values.
 */
#include "libp2p/wire.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "libp2p/utils/ipaddr.h"

namespace ravo {
namespace {

constexpr char kPeer[] = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

// For texts that must parse: the value is taken without looking at the result first, so malformed
// input belongs in a test that builds the address another way.
MultiAddress ma(const std::string& text) {
  return MultiAddress::init(text).value();
}

// Layers above the port, such as tls/ws, wss or quic-v1, are accepted and dropped, leaving host
// and port. IPv6 hosts print in brackets, and a Unix address prints as its bare path.
TEST(Wire, ConvertsWireAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "127.0.0.1:4001"}, {"/ip6/::1/udp/9000/quic-v1", "[::1]:9000"},
      {"/ip4/1.2.3.4/tcp/80/tls/ws", "1.2.3.4:80"},  {"/ip4/1.2.3.4/tcp/443/wss", "1.2.3.4:443"},
      {"/ip6/fe80::1/tcp/80/ws", "[fe80::1]:80"},    {"/ip4/1.2.3.4/udp/0", "1.2.3.4:0"},
      {"/unix/tmp/x.sock", "/tmp/x.sock"},
  };
  for (auto [in, out] : cases) {
    SCOPED_TRACE(in);
    auto t = initTAddress(ma(in));
    ASSERT_TRUE(t.isOk()) << t.error();
    EXPECT_EQ(toString(t.value()), out);
  }
  EXPECT_EQ(initTAddress(ma("/unix/tmp/x.sock")).value().port, 1);
}

// Each text parses as a multiaddress but is no plain wire address: it has a peer or relay part, a
// name instead of an IP, no port, or its parts in the wrong order. The match on upper layers is
// exact: quic is refused although quic-v1 is accepted.
TEST(Wire, RefusesOtherAddresses) {
  const std::string prefix = "MultiAddress must be wire address (tcp, udp or unix): ";
  for (std::string text :
       {"/ip4/1.2.3.4/tcp/80/p2p/" + std::string(kPeer), std::string("/dns4/example/tcp/80"),
        std::string("/ip4/1.2.3.4"), std::string("/ip4/1.2.3.4/tcp/80/ws/p2p-circuit"),
        std::string("/ip4/1.2.3.4/udp/1/quic"), std::string("/memory/x"),
        std::string("/tcp/80/ip4/1.2.3.4")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(initTAddress(ma(text)).error(), prefix + text);
  }
  MultiAddress broken;
  // These bytes cannot be turned into an address text, so the refusal carries the decoding error
  // in the place where the text would stand.
  broken.data = initVBuffer(hexToSeqByte("0401"));
  EXPECT_EQ(initTAddress(broken).error(), prefix + "multiaddress: Decoding protocol error");
  // tryValue turns the error result into an LPError exception and otherwise hands back the value.
  EXPECT_THROW((void)tryValue(initTAddress(broken)), LPError);
  EXPECT_EQ(toString(tryValue(initTAddress(ma("/ip4/1.2.3.4/tcp/5")))), "1.2.3.4:5");
}

TEST(Wire, UnixPaths) {
  // The slash and 106 letters make 107 bytes, the longest path that still leaves room for a
  // terminating zero in 108. One more letter is refused below.
  std::string p107 = "/" + std::string(106, 'a');
  auto t = initTAddress(ma("/unix" + p107));
  ASSERT_TRUE(t.isOk());
  EXPECT_EQ(toString(t.value()), p107);
  EXPECT_EQ(t.value().port, 1);
  // A path that leaves no room for the terminator cannot name a socket.
  EXPECT_EQ(initTAddress(ma("/unix" + p107 + "b")).error(), "Incorrect Unix domain address");
  // Zero padding after the path, as another implementation may send it, is not
  // part of the path.
  Bytes padded = toBytes("/tmp/s");
  padded.resize(108, 0);
  MultiAddress fromPeer = MultiAddress::init(codec("unix"), padded).value();
  EXPECT_EQ(toString(initTAddress(fromPeer).value()), "/tmp/s");
  // A socket address and back.
  auto back = initTAddress(MultiAddress::init(TransportAddress::unixPath("/tmp/s")).value());
  EXPECT_EQ(back.value(), TransportAddress::unixPath("/tmp/s"));
  // A path is cut at its first zero byte, so one that starts with zero is empty and refused.
  MultiAddress nul = MultiAddress::init(codec("unix"), Bytes{0, 'a'}).value();
  EXPECT_EQ(initTAddress(nul).error(), "Incorrect Unix domain address");
}

TEST(Wire, LocalAddressOfASocket) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_storage s{};
  socklen_t len = 0;
  // Port 0 lets the system choose a free port at bind, so parallel runs do not collide. The chosen
  // number is unknown here, hence the check for non-zero only.
  toSAddr(initTAddress("127.0.0.1", 0), s, len);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&s), len), 0);
  TransportAddress local = getLocalAddress(fd);
  EXPECT_EQ(host(local), "127.0.0.1");
  EXPECT_NE(local.port, 0);
  close(fd);
  // A descriptor that is not open gives an address of family None, not an exception.
  EXPECT_EQ(getLocalAddress(-1).family, AddressFamily::None);
}

TEST(Wire, PublicAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"/dns4/localhost/tcp/1", true},
      {"/dnsaddr/x", true},
      {"/ip4/192.168.1.2/tcp/1", false},
      {"/ip4/5.6.7.8/tcp/1", true},
      {"/memory/x", false},
      {"/ip4/5.6.7.8", false},
      {"/ip4/0.1.2.3/tcp/1", false},
      {"/ip4/192.0.0.9/tcp/1", false},
      {"/ip4/198.19.255.255/tcp/1", false},
      {"/ip4/224.0.0.1/tcp/1", true},
      {"/ip4/255.255.255.255/tcp/1", false},
      {"/ip4/100.64.0.1/tcp/1", false},
      {"/ip4/100.128.0.1/tcp/1", true},
      {"/ip4/172.31.0.1/tcp/1", false},
      {"/ip4/172.32.0.1/tcp/1", true},
      {"/ip4/127.0.0.1/tcp/1", false},
      {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/203.0.113.7/tcp/1", false},
      {"/ip6/2001:1::1/tcp/1", true},
      {"/ip6/2001:1::2/tcp/1", true},
      {"/ip6/2001:1::3/tcp/1", false},
      {"/ip6/2001:4:112::1/tcp/1", true},
      {"/ip6/2001:4:112:1::1/tcp/1", false},
      {"/ip6/2001:20::1/tcp/1", true},
      {"/ip6/2001:2f::1/tcp/1", true},
      {"/ip6/2001:30::1/tcp/1", false},
      {"/ip6/2001:3::1/tcp/1", true},
      {"/ip6/2001:db8::1/tcp/1", false},
      {"/ip6/fd00::1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},
      {"/ip6/fec0::1/tcp/1", true},
      {"/ip6/ff02::1/tcp/1", true},
      {"/ip6/2400::1/tcp/1", true},
      {"/ip6/::/tcp/1", false},
      {"/ip6/::1/tcp/1", false},
      {"/ip6/::2/tcp/1", true},
      {"/ip6/::ffff:5.6.7.8/tcp/1", false},
      {"/ip6/64:ff9b:1::1/tcp/1", false},
      {"/ip6/100::1/tcp/1", false},
      {"/ip6/2001:200::1/tcp/1", true},
  };
  for (auto [text, pub] : cases) EXPECT_EQ(isPublicMA(ma(text)), pub) << text;
}

// The pair is (IPv4, IPv6). In the mixed list the empty address and the DNS name add nothing, and
// /ip6/::1 counts although it has no port.
TEST(IpAddr, Support) {
  std::vector<MultiAddress> both = {ma("/ip4/0.0.0.0/tcp/0"), ma("/ip6/::/tcp/0")};
  EXPECT_EQ(ipSupport(both), std::make_pair(true, true));
  EXPECT_EQ(ipSupport({}), std::make_pair(false, false));
  MultiAddress empty = ma("//");
  std::vector<MultiAddress> mixed = {empty, ma("/dns4/x/tcp/1"), ma("/ip6/::1")};
  EXPECT_EQ(ipSupport(mixed), std::make_pair(false, true));
}

TEST(IpAddr, PrivateTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},    {"172.15.0.1", false}, {"172.16.0.1", true}, {"172.31.255.255", true},
      {"172.32.0.1", false}, {"192.168.0.1", true}, {"127.0.0.1", true},  {"169.254.1.1", true},
      {"8.8.8.8", false},    {"100.64.0.1", false}, {"1.10.0.0", false},
  };
  for (auto [ip, priv] : cases) EXPECT_EQ(isPrivate(ip), priv) << ip;
  // The second number matters for 172, so text that is not a number there throws ValueError and
  // does not quietly answer false.
  try {
    (void)isPrivate("172.x.0.1");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.msg(), "invalid integer: x");
  }
}

// Only the first component of each address is compared, so the transport and port may differ, but
// an IP in second place does not match. IPv6 matches only when the third argument is false.
TEST(IpAddr, FirstComponentMatches) {
  std::vector<MultiAddress> udp = {ma("/ip4/1.2.3.4/udp/5")};
  EXPECT_TRUE(ipAddrMatches(ma("/ip4/1.2.3.4/tcp/1"), udp));
  std::vector<MultiAddress> swapped = {ma("/tcp/1/ip4/1.2.3.4")};
  EXPECT_FALSE(ipAddrMatches(ma("/ip4/1.2.3.4/tcp/1"), swapped));
  std::vector<MultiAddress> six = {ma("/ip6/::1/tcp/1")};
  EXPECT_FALSE(ipAddrMatches(ma("/ip6/::1/tcp/2"), six));
  EXPECT_TRUE(ipAddrMatches(ma("/ip6/::1/tcp/2"), six, false));
  EXPECT_FALSE(ipAddrMatches(ma("/dns4/x/tcp/1"), udp));
}

}  // namespace
}  // namespace ravo
