// The wildcard address resolver: the expansion table on given interface
// lists, the part reader's errors, the mapper's life on a started switch that
// listens on 0.0.0.0, and the real interface list of this host.
#include "libp2p/services/wildcardresolverservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <string>
#include <vector>

#include "libp2p/builders.h"
#include "libp2p/switch_support.h"

namespace ravo::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Turns addresses into their text form, in the same order, so that expected lists can be written
// as plain strings and a mismatch prints readable addresses.
std::vector<std::string> texts(const std::vector<MultiAddress>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(toString(a));
  return out;
}

std::vector<MultiAddress> addrs(std::initializer_list<const char*> list) {
  std::vector<MultiAddress> out;
  for (const char* a : list) out.push_back(MultiAddress::init(a).value());
  return out;
}

// The port is 0 on purpose: an interface address carries no port of its own, so any port seen in
// an expected result must have come from the listen address or from the caller's argument.
InterfaceAddress at(const char* ip) {
  const IpAddress parsed = parseIpAddress(ip);
  return {parsed.family == AddressFamily::IPv4 ? TransportAddress::ipv4(parsed.address_v4, 0)
                                               : TransportAddress::ipv6(parsed.address_v6, 0),
          {}};
}

// What the provider of a host with `v4` and `v6` addresses answers.
NetworkInterfaceProvider host(std::vector<const char*> v4, std::vector<const char*> v6) {
  // The lists are captured by value because the returned provider outlives this call. Only the
  // pointers are copied, so callers must pass strings that live as long as the provider, as
  // literals do.
  return [v4, v6](AddressFamily f) {
    std::vector<InterfaceAddress> out;
    // Any family other than IPv4 is answered from the `v6` list.
    for (const char* ip : f == AddressFamily::IPv4 ? v4 : v6) out.push_back(at(ip));
    return out;
  };
}

TEST(WildcardResolver, ExpansionTable) {
  const auto dual = host({"127.0.0.1", "10.0.0.2"}, {"::1", "fe80::1"});
  const std::string peer = "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  struct Row {
    const char* name;
    std::vector<MultiAddress> listen;
    NetworkInterfaceProvider provider;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"ipv4 wildcard", addrs({"/ip4/0.0.0.0/tcp/60000"}), host({"127.0.0.1", "192.168.1.5"}, {}),
       {"/ip4/127.0.0.1/tcp/60000", "/ip4/192.168.1.5/tcp/60000"}},
      {"ipv6 wildcard serves both families", addrs({"/ip6/::/tcp/60000"}), dual,
       {"/ip6/::1/tcp/60000", "/ip6/fe80::1/tcp/60000", "/ip4/127.0.0.1/tcp/60000", "/ip4/10.0.0.2/tcp/60000"}},
      {"what follows the tcp part stays", addrs({"/ip4/0.0.0.0/tcp/8000/ws"}), host({"127.0.0.1"}, {}),
       {"/ip4/127.0.0.1/tcp/8000/ws"}},
      {"a peer id suffix stays", {MultiAddress::init("/ip4/0.0.0.0/tcp/1" + peer).value()}, host({"10.0.0.2"}, {}),
       {"/ip4/10.0.0.2/tcp/1" + peer}},
      {"concrete, udp and dns addresses pass unchanged",
       addrs({"/ip4/192.168.1.5/tcp/60000", "/ip4/0.0.0.0/udp/9000", "/dns4/example.org/tcp/1", "/ip6/::1/tcp/2"}),
       dual, {"/ip4/192.168.1.5/tcp/60000", "/ip4/0.0.0.0/udp/9000", "/dns4/example.org/tcp/1", "/ip6/::1/tcp/2"}},
      {"both wildcards list the ipv4 addresses twice", addrs({"/ip4/0.0.0.0/tcp/5", "/ip6/::/tcp/5"}),
       host({"127.0.0.1"}, {"::1"}), {"/ip4/127.0.0.1/tcp/5", "/ip6/::1/tcp/5", "/ip4/127.0.0.1/tcp/5"}},
      {"no address of the family gives nothing", addrs({"/ip4/0.0.0.0/tcp/5", "/ip4/1.2.3.4/tcp/6"}),
       host({}, {"::1"}), {"/ip4/1.2.3.4/tcp/6"}},
      {"order of listen addresses is kept", addrs({"/ip4/1.2.3.4/tcp/6", "/ip4/0.0.0.0/tcp/7"}), host({"127.0.0.1"}, {}),
       {"/ip4/1.2.3.4/tcp/6", "/ip4/127.0.0.1/tcp/7"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The matcher compares order and length too, so a dropped, repeated or moved address fails the
    // row.
    EXPECT_THAT(texts(expandWildcardAddresses(row.provider, row.listen)), ElementsAreArray(row.expected));
  }
}

TEST(WildcardResolver, PartArguments) {
  // Port 258 is 0x0102, so its two bytes differ and the expected {1, 2} also pins network byte
  // order; a port such as 257 would read the same either way round.
  const auto ma = MultiAddress::init("/ip4/1.2.3.4/tcp/258").value();
  EXPECT_EQ(getProtocolArgument(ma, codec("tcp")).value(), (Bytes{1, 2}));
  EXPECT_EQ(getProtocolArgument(ma, codec("ip4")).value(), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(getProtocolArgument(ma, codec("udp")).error(), "Multiaddress codec has not been found");
  // Interface addresses that are no IP host are skipped.
  std::vector<InterfaceAddress> hosts{at("10.0.0.2"), {TransportAddress::unixPath("/tmp/x"), {}}, at("::1")};
  // The protocol and port arguments shape the result: the hosts were built with port 0 and come
  // out as udp/9. The unix path between them leaves no gap and does not end the walk.
  EXPECT_THAT(texts(getWildcardMultiAddresses(hosts, IPPROTO_UDP, 9)),
              ElementsAre("/ip4/10.0.0.2/udp/9", "/ip6/::1/udp/9"));
}

TEST(WildcardResolver, LoopbackAlwaysOtherInterfacesWhenUp) {
  NetworkInterface lo, eth;
  // Loopback is marked down here so that its acceptance can only come from its type, while the
  // ethernet interface is judged by its state, first up and then down.
  lo.ifType = InterfaceType::IfSoftwareLoopback;
  lo.state = InterfaceState::StatusDown;
  eth.ifType = InterfaceType::IfEthernetCsmacd;
  eth.state = InterfaceState::StatusUp;
  EXPECT_TRUE(isLoopbackOrUp(lo));
  EXPECT_TRUE(isLoopbackOrUp(eth));
  eth.state = InterfaceState::StatusDown;
  EXPECT_FALSE(isLoopbackOrUp(eth));
  // This host's loopback address is among the default provider's answers.
  EXPECT_THAT(texts(expandWildcardAddresses(WildcardAddressResolverService::getAddresses,
                                            addrs({"/ip4/0.0.0.0/tcp/5"}))),
              Contains("/ip4/127.0.0.1/tcp/5"));
}

class WildcardResolverSwitch : public SwitchTest {};

// The builder puts the resolver first; the started switch announces the
// interface addresses with the bound port, and after the resolver's stop the
// wildcard address again.
TEST_F(WildcardResolverSwitch, TheMapperLivesFromSetupToStop) {
  SwitchBuilder b;
  b.withRng(testRng("wildcard"))
      .withTcpTransport()
      .withAddresses(addrs({"/ip4/0.0.0.0/tcp/0"}), true);
  auto sw = b.build();
  ASSERT_FALSE(sw->services.empty());
  // The cast gives null if the first service is of another type, which the assertion below catches
  // before the pointer is used.
  auto resolver = Rc<WildcardAddressResolverService>(
      dynamic_cast<WildcardAddressResolverService*>(sw->services.front().get()));
  ASSERT_TRUE(resolver);
  // Must come before the start, whose announced addresses are checked against this fixed list;
  // with the host's real interfaces the result would differ from machine to machine.
  resolver->networkInterfaceProvider = host({"127.0.0.1", "10.9.8.7"}, {});
  waitFor(sw->start());
  // The switch listens on port 0, so the system picks the port and the test has to read it back.
  // `listenAddrs` keeps the wildcard form with the bound port, and cutting off the fixed prefix
  // leaves just the number; `addrs` holds the expanded form.
  const std::string port = toString(sw->peerInfo->listenAddrs.at(0)).substr(std::string("/ip4/0.0.0.0/tcp/").size());
  EXPECT_THAT(texts(sw->peerInfo->addrs), ElementsAre("/ip4/127.0.0.1/tcp/" + port, "/ip4/10.9.8.7/tcp/" + port));
  // A second set-up adds no second mapper.
  const size_t mappers = sw->peerInfo->addressMappers.size();
  // The false result tells that the service was already set up; the count taken before shows that
  // the list of mappers did not grow.
  EXPECT_FALSE(waitFor(resolver->setup(sw)));
  EXPECT_EQ(sw->peerInfo->addressMappers.size(), mappers);

  EXPECT_TRUE(waitFor(resolver->stop(sw)));
  // Exactly one mapper goes, and the announced addresses are already back to the wildcard when the
  // stop completes, with no separate update.
  EXPECT_EQ(sw->peerInfo->addressMappers.size(), mappers - 1);
  EXPECT_THAT(texts(sw->peerInfo->addrs), ElementsAre("/ip4/0.0.0.0/tcp/" + port));
  EXPECT_FALSE(waitFor(resolver->stop(sw)));
  // Set up again, the mapper is back from the next update on.
  EXPECT_TRUE(waitFor(resolver->setup(sw)));
  // Setting up alone is not relied on to refresh `addrs`; the run is awaited first, and then both
  // provider addresses are expected again.
  waitFor(resolver->run(sw));
  EXPECT_EQ(sw->peerInfo->addrs.size(), 2u);
  waitFor(sw->stop());

  SwitchBuilder without;
  // The same wildcard address with the flag false: the builder then adds no resolver, and the
  // switch has no services at all.
  without.withRng(testRng("no wildcard")).withTcpTransport().withAddresses(addrs({"/ip4/0.0.0.0/tcp/0"}), false);
  EXPECT_TRUE(without.build()->services.empty());
}

}  // namespace
}  // namespace ravo::testing
