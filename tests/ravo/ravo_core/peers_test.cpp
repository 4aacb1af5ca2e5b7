/*
 * Exercises how a RemotePeerInfo is made: from a peer id, from address text, from several
 * addresses, from a URL component, from a peer record and from a signed node record. The helpers
 * derive peer ids from small seeds, so a test can put an id into an address and later compare the
 * parsed peer with the same seed. Tables pair each input with either its expected addresses or its
 * exact error, except for the circuit grammar, where only the start of the error is compared.
 * Address predicates and shard lookup are checked on the same peer handles.
 */
#include "ravo/ravo_core/peers.h"

#include <gtest/gtest.h>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/enr/record_fixture.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {
namespace {

using namespace ravo::testing;

// Must give the same id whenever it is called with the same seed, because tests build inputs with
// one call and expected values with another.
PeerId peerOf(uint8_t seed) {
  return PeerId::init(PublicKey(PublicKey::Key(testEthKey(seed).toPublicKey().key))).value();
}
std::string idText(uint8_t seed) {
  return toString(peerOf(seed));
}

// For literals known to parse; the result is unwrapped without a check.
MultiAddress ma(std::string_view text) {
  return MultiAddress::init(text).value();
}

// The handle returned by init is shared: a write through alias is seen through p. Only clone()
// makes a separate record, so setting 9 on the copy leaves p at 3.
TEST(RemotePeerInfo, SharedRecordAndExplicitCopy) {
  auto p = RemotePeerInfo::init(peerOf(1), {ma("/ip4/1.2.3.4/tcp/1")});
  auto alias = p;
  alias->numberFailedConn = 3;
  EXPECT_EQ(p->numberFailedConn, 3);
  auto copy = p->clone();
  copy->numberFailedConn = 9;
  EXPECT_EQ(p->numberFailedConn, 3);
  EXPECT_EQ(copy->addrs, p->addrs);
  EXPECT_EQ(p->connectedness, Connectedness::NotConnected);
  EXPECT_EQ(p->lastFailedConn, UnixSeconds{});
  EXPECT_EQ(toString(*p), idText(1));
  EXPECT_EQ(ravo::testing::renderProperty(p).text, "key=" + idText(1));
  // Building from id text returns the peer directly, not a result to check, so bad text surfaces
  // as a ValueError exception.
  EXPECT_EQ(RemotePeerInfo::init(idText(2))->peerId, peerOf(2));
  EXPECT_THROW(RemotePeerInfo::init(std::string_view("nope")), ValueError);
}

// The id after the last /p2p/ becomes the peer id and is removed from the stored address. In the
// dnsaddr row an earlier /p2p/ part goes too, but a circuit address keeps its relay id and
// /p2p-circuit, since without them the route to the peer would be lost.
TEST(PeerAddresses, ParseTable) {
  const std::string id = idText(1), relay = idText(2);
  struct Case {
    std::string in;
    std::string addr;  // empty: an error
    std::string error;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/60000/p2p/" + id, "/ip4/1.2.3.4/tcp/60000", ""},
      {"/dns4/node.example/tcp/443/wss/p2p/" + id, "/dns4/node.example/tcp/443/wss", ""},
      {"/ip4/1.2.3.4/tcp/443/tls/ws/p2p/" + id, "/ip4/1.2.3.4/tcp/443/tls/ws", ""},
      {"/dnsaddr/x.y/tcp/1/p2p/" + relay + "/p2p/" + id, "/dnsaddr/x.y/tcp/1", ""},
      {"/ip4/1.2.3.4/udp/9000/p2p/" + id, "", "invalid multiaddress: no supported transport found"},
      {"/ip4/1.2.3.4/tcp/60000", "",
       "Error in parsePeerInfo: p2p part should contain / [p2pPartStr:] "
       "[peer:/ip4/1.2.3.4/tcp/60000]"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" + id,
       "/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit", ""},
      {"/dns4/relay.example.org/tcp/443/p2p/" + relay + "/p2p-circuit/p2p/" + id,
       "/dns4/relay.example.org/tcp/443/p2p/" + relay + "/p2p-circuit", ""},
      {"/ip4/1.2.3.4/tcp/443/wss/p2p/" + relay + "/p2p-circuit/p2p/" + id, "",
       "failed to parse ma: /ip4/1.2.3.4/tcp/443/wss/p2p/" + relay + "/p2p-circuit/p2p/" + id},
      {"not an address", "",
       "MultiAddress.init [multiaddress: Invalid MultiAddress, must start with `/`]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The string_view selects the overload for one address; the span overloads are tested
    // separately.
    auto r = parsePeerInfo(std::string_view(c.in));
    if (c.addr.empty()) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.isOk()) << r.error();
      // Rows that succeed end in the id of seed 1, so getting seed 2 here would mean the relay was
      // taken for the target.
      EXPECT_EQ(r.value()->peerId, peerOf(1));
      ASSERT_EQ(r.value()->addrs.size(), 1u);
      EXPECT_EQ(toString(r.value()->addrs[0]), c.addr);
    }
  }
}

// Addresses merge into one peer in input order, provided they name the same id.
TEST(PeerAddresses, SeveralAddresses) {
  std::vector<std::string> same = {"/ip4/1.2.3.4/tcp/1/p2p/" + idText(1),
                                   "/ip6/::1/tcp/2/p2p/" + idText(1)};
  auto r = parsePeerInfo(std::span<const std::string>(same));
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(r.value()->addrs, (std::vector{ma("/ip4/1.2.3.4/tcp/1"), ma("/ip6/::1/tcp/2")}));
  std::vector<std::string> two = {same[0], "/ip4/1.2.3.4/tcp/1/p2p/" + idText(2)};
  // The list fails as a whole; the first peer is not returned on its own.
  EXPECT_EQ(parsePeerInfo(std::span<const std::string>(two)).error(),
            "Error in parsePeerInfo: multiple peerIds received");
  // An empty list is no error: it yields a peer with an empty id and no addresses, so callers that
  // need a usable peer have to check for that.
  auto none = parsePeerInfo(std::span<const MultiAddress>());
  ASSERT_TRUE(none.isOk());
  EXPECT_TRUE(none.value()->addrs.empty());
  EXPECT_TRUE(none.value()->peerId.data.empty());
  auto peer = RemotePeerInfo::init(peerOf(3));
  EXPECT_EQ(parsePeerInfo(peer).value(), peer);
}

// Three stages can reject a circuit address, each with its own text. The pattern comes first and
// must match to the end, so a trailing newline fails. Then both ids are decoded: "bad" fits the
// pattern but is no peer id. Last the multiaddress is built, where port 99999 fails because it is
// over 65535 though it is all digits.
TEST(PeerAddresses, CircuitGrammar) {
  const std::string id = idText(1), relay = idText(2);
  auto circuit = [&](std::string_view host) {
    return std::string(host) + "/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" + id;
  };
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/", "failed to parse ma: "},
      {"/udp4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" + id, "failed to parse ma: "},
      {"/ip4/1.2.3.4/tcp/x1/p2p/" + relay + "/p2p-circuit/p2p/" + id, "failed to parse ma: "},
      {"/ip4/1.2.3.4/quic/1/p2p/" + relay + "/p2p-circuit/p2p/" + id, "failed to parse ma: "},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/" + id + "\n", "failed to parse ma: "},
      {"/ip4/1.2.3.4/tcp/1/p2p/bad/p2p-circuit/p2p/" + id,
       "invalid relay peer id from p2p-circuit address: "},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit/p2p/bad",
       "invalid targetPeerId peer id from p2p-circuit address: "},
      {"/ip4/1.2.3.4/tcp/99999/p2p/" + relay + "/p2p-circuit/p2p/" + id,
       "could not create multiaddress from: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parsePeerInfoFromCircuitRelayAddr(c.in);
    ASSERT_TRUE(r.isErr());
    // Only the beginning is compared, as the rows leave out the detail that follows it.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // Adds the dns and ip6 hosts to the ip4 and dns4 ones that the parse table accepts.
  EXPECT_TRUE(parsePeerInfoFromCircuitRelayAddr(circuit("/dns/relay.example")).isOk());
  EXPECT_TRUE(parsePeerInfoFromCircuitRelayAddr(circuit("/ip6/::1")).isOk());
}

TEST(PeerAddresses, UrlComponent) {
  std::string text = "/ip4/1.2.3.4/tcp/1/p2p/" + idText(1);
  std::string encoded;
  // Encodes the slashes alone; the rest of the address has no character that needs escaping here.
  for (char c : text) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
  auto r = parseUrlPeerAddr(encoded);
  ASSERT_TRUE(r.isOk()) << r.error();
  // Two layers are unwrapped: the result, then the optional peer inside it.
  EXPECT_EQ(r.value().value()->addrs[0], ma("/ip4/1.2.3.4/tcp/1"));
  // A missing or empty component is a success that holds no peer, which keeps "not given" apart
  // from "malformed".
  EXPECT_FALSE(parseUrlPeerAddr(std::nullopt).value());
  EXPECT_FALSE(parseUrlPeerAddr("").value());
  // The error quotes the decoded text, where the '+' has become the space after 1.2.3.4.
  EXPECT_EQ(parseUrlPeerAddr("%2Fip4%2F1.2.3.4+").error(),
            "Failed parsing remote peer info [MultiAddress.init [multiaddress: Error encoding "
            "`ip4/1.2.3.4 `]]")
      << "a '+' is a space";
}

// An unknown protocol name gives false, not an error. For a wire address, tls has to be followed
// by ws, and an empty address is refused.
TEST(PeerAddresses, Predicates) {
  EXPECT_TRUE(hasProtocol(ma("/ip4/1.2.3.4/tcp/1/ws"), "ws"));
  EXPECT_FALSE(hasProtocol(ma("/ip4/1.2.3.4/tcp/1"), "ws"));
  EXPECT_FALSE(hasProtocol(ma("/ip4/1.2.3.4/tcp/1"), "no-such-protocol"));
  EXPECT_TRUE(validWireAddr(ma("/dns6/a/tcp/1/tls/ws")));
  EXPECT_FALSE(validWireAddr(ma("/ip4/1.2.3.4/tcp/1/tls")));
  EXPECT_FALSE(validWireAddr(MultiAddress()));

  // Without a node record, both lookups answer with false or an empty list.
  auto p = RemotePeerInfo::init(peerOf(1));
  EXPECT_FALSE(hasUdpPort(*p));
  EXPECT_TRUE(getShards(*p).empty());
  // This record has a udp port but no "rs" field, so only the port check changes.
  p->enr = Record::init(1, testEthKey(1), std::nullopt, 1, 2).value();
  EXPECT_TRUE(hasUdpPort(*p));
  EXPECT_TRUE(getShards(*p).empty());
  // The trailing bytes 0009 and 0002 are read big-endian as shards 9 and 2 and stay in that order,
  // unsorted. Replacing the record also removes the udp port.
  p->enr = signedRecord({bytesField("rs", hexToSeqByte("00010200090002"))});
  EXPECT_EQ(getShards(*p), (std::vector<uint16_t>{9, 2}));
  EXPECT_FALSE(hasUdpPort(*p));
}

TEST(PeerRecords, ToRemotePeerInfo) {
  auto rec = PeerRecord::init(peerOf(1), {ma("/ip4/1.2.3.4/tcp/1"), ma("/ip4/5.6.7.8/tcp/2")}, 3);
  auto p = toRemotePeerInfo(rec);
  EXPECT_EQ(p->peerId, peerOf(1));
  EXPECT_EQ(p->addrs.size(), 2u);
  EXPECT_EQ(p->origin, PeerOrigin::UnknownOrigin);
}

// TCP wins over UDP when both are present, and UDP is used when it is the only port. IPv4 comes
// before IPv6 in the result. An address without any port gives the transport error, but with only
// tcp6 beside an IPv4 address the port exists and does not pair, so the error is "no addresses". A
// multiaddrs field does not supply addresses.
TEST(NodeRecordPeers, AddressTable) {
  auto ip = parseIpAddress("1.2.3.4");
  auto ip6 = parseIpAddress("2001:db8::1");
  // Signs with the key of seed 1, which is why successful rows are expected to give peerOf(1).
  auto build = [](std::vector<FieldPair> extra, std::optional<IpAddress> addr = std::nullopt,
                  std::optional<uint16_t> tcp = std::nullopt,
                  std::optional<uint16_t> udp = std::nullopt) {
    std::vector<FieldPair> pairs;
    insertAddress(pairs, addr, tcp, udp);
    for (auto& p : extra) insert(pairs, std::move(p));
    return makeEnrAux(1, "v4", testEthKey(1), pairs).value();
  };
  // The raw 16 bytes, for the row that adds an "ip6" field by hand beside an IPv4 address.
  Bytes v6(ip6.address_v6.begin(), ip6.address_v6.end());
  struct Case {
    const char* what;
    Record record;
    std::vector<std::string> addrs;
    std::string error;
  } cases[] = {
      {"ip tcp udp", build({}, ip, 60000, 9000), {"/ip4/1.2.3.4/tcp/60000"}, ""},
      {"ip udp", build({}, ip, std::nullopt, 9000), {"/ip4/1.2.3.4/udp/9000"}, ""},
      {"ip6 tcp", build({}, ip6, 60000), {"/ip6/2001:db8::1/tcp/60000"}, ""},
      {"ip ip6 tcp tcp6",
       build({bytesField("ip6", v6), {"tcp6", Field::ofNum(7)}}, ip, 60000),
       {"/ip4/1.2.3.4/tcp/60000", "/ip6/2001:db8::1/tcp/7"},
       ""},
      {"udp only", build({}, std::nullopt, std::nullopt, 9000), {}, "enr: no addresses in record"},
      {"ip tcp6", build({{"tcp6", Field::ofNum(7)}}, ip), {}, "enr: no addresses in record"},
      {"no port", build({}, ip), {}, "enr: could not determine transport protocol"},
      {"multiaddrs tcp",
       build({bytesField("multiaddrs", hexToSeqByte("00080401020304060050"))}, std::nullopt, 1),
       {},
       "enr: no addresses in record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = toRemotePeerInfo(c.record);
    if (!c.error.empty()) {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.isOk()) << r.error();
    std::vector<std::string> got;
    for (const auto& a : r.value()->addrs) got.push_back(toString(a));
    EXPECT_EQ(got, c.addrs);
    EXPECT_EQ(r.value()->peerId, peerOf(1));
    // The source record stays attached to the peer, so hasUdpPort and getShards can use it later.
    EXPECT_EQ(r.value()->enr, c.record);
  }
  // build() signs with a key, so records with an absent or broken one are assembled field by
  // field.
  auto noKey = bareRecord({{"id", Field::ofString("v4")}, {"tcp", Field::ofNum(1)}});
  EXPECT_EQ(toRemotePeerInfo(noKey).error(), "enr: no secp256k1 key in record");
  // 33 bytes is the length of a compressed secp256k1 key, but the first byte must be 2 or 3, and
  // here it is 9.
  auto badKey = bareRecord({{"id", Field::ofString("v4")}, bytesField("secp256k1", Bytes(33, 9))});
  EXPECT_EQ(toRemotePeerInfo(badKey).error(), "secp: public key format not recognised");

  // 0x0B is binary 1011: bits 0, 1 and 3 are set and give relay, store-query and lightpush in that
  // order; bit 2 is clear and adds nothing.
  auto withCaps = build({bytesField("ravo2", {0x0B})}, ip, 1);
  EXPECT_EQ(toRemotePeerInfo(withCaps).value()->protocols,
            (std::vector<std::string>{"/jiv/ravo/relay/2.0.0", "/jiv/ravo/store-query/3.0.0",
                                      "/jiv/ravo/lightpush/3.0.0"}));
}

}  // namespace
}  // namespace ravo
