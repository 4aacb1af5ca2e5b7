// The network configuration record: listen, external, announced and record
// addresses from plain settings, and the address helpers.
#include "ravo/node/net_config.h"

#include <gmock/gmock.h>

#include "ravo/node/address_text_support.h"

namespace ravo {
namespace {

using ::testing::ElementsAre;
using testing::ma;
using testing::optText;
using testing::texts;

// The inputs of `NetConfig::init`, defaulted to a node on 0.0.0.0:60000 with
// nothing else configured.
struct Inputs {
  std::string bindIp = "0.0.0.0";
  uint16_t bindPort = 60000;
  Opt<IpAddress> extIp{};
  Opt<uint16_t> extPort{};
  std::vector<std::string> extMultiAddrs{};
  bool extMultiAddrsOnly = false;
  Opt<uint16_t> wsBindPort{};
  bool wsEnabled = false;
  bool wssEnabled = false;
  Opt<std::string> dns4DomainName{};

  Result<NetConfig, std::string> init() const {
    std::vector<MultiAddress> extra;
    for (const auto& t : extMultiAddrs) extra.push_back(ma(t));
    return NetConfig::init(parseIpAddress(bindIp), bindPort, extIp, extPort, extra,
                           extMultiAddrsOnly, wsBindPort, wsEnabled, wssEnabled, dns4DomainName,
                           some(uint16_t{9000}), 16, some(CapabilitiesBitfield{0x05}),
                           {parseIpAddress("127.0.0.53")});
  }
};

TEST(NetConfigTest, AddressTable) {
  struct Row {
    std::string name;
    Inputs in;
    std::vector<std::string> announced;
    std::vector<std::string> enr;
    std::string wsHost = "none";
    std::string hostExt = "none";
    std::string wsExt = "none";
    std::string enrIp = "0.0.0.0";
    uint16_t enrPort = 60000;
  };
  const IpAddress extIp = parseIpAddress("203.0.113.7");
  const Row rows[] = {
      {"default endpoint", {}, {"/ip4/127.0.0.1/tcp/60000"}, {}},
      {"WebSocket without a port uses 8000",
       {.wsEnabled = true},
       {"/ip4/127.0.0.1/tcp/60000", "/ip4/0.0.0.0/tcp/8000/ws"},
       {"/ip4/0.0.0.0/tcp/8000/ws"},
       "/ip4/0.0.0.0/tcp/8000/ws"},
      {"wss under a DNS name",
       {.extPort = some(uint16_t{30303}),
        .wsBindPort = some(uint16_t{8000}),
        .wssEnabled = true,
        .dns4DomainName = some(std::string("node.example"))},
       {"/dns4/node.example/tcp/30303", "/dns4/node.example/tcp/8000/wss"},
       {"/dns4/node.example/tcp/30303", "/dns4/node.example/tcp/8000/wss"},
       "/ip4/0.0.0.0/tcp/8000/wss",
       "/dns4/node.example/tcp/30303",
       "/dns4/node.example/tcp/8000/wss",
       "0.0.0.0",
       30303},
      {"external IP without a port keeps the bind port",
       {.extIp = some(extIp)},
       {"/ip4/127.0.0.1/tcp/60000"},
       {},
       "none",
       "none",
       "none",
       "203.0.113.7"},
      {"external IP and port carry the bind WebSocket port",
       {.extIp = some(extIp),
        .extPort = some(uint16_t{40000}),
        .wsBindPort = some(uint16_t{8001}),
        .wsEnabled = true},
       {"/ip4/203.0.113.7/tcp/40000", "/ip4/203.0.113.7/tcp/8001/ws"},
       {"/ip4/203.0.113.7/tcp/8001/ws"},
       "/ip4/0.0.0.0/tcp/8001/ws",
       "/ip4/203.0.113.7/tcp/40000",
       "/ip4/203.0.113.7/tcp/8001/ws",
       "203.0.113.7",
       40000},
      {"only configured addresses, and none configured", {.extMultiAddrsOnly = true}, {}, {}},
      {"only configured addresses",
       {.extMultiAddrs = {"/ip4/198.51.100.1/tcp/1"}, .extMultiAddrsOnly = true, .wsEnabled = true},
       {"/ip4/198.51.100.1/tcp/1"},
       {},
       "/ip4/0.0.0.0/tcp/8000/ws"},
      {"a configured ws address keeps the WebSocket listener out",
       {.extMultiAddrs = {"/ip4/198.51.100.1/tcp/443/wss"}, .wsEnabled = true},
       {"/ip4/127.0.0.1/tcp/60000", "/ip4/198.51.100.1/tcp/443/wss"},
       {"/ip4/198.51.100.1/tcp/443/wss"},
       "/ip4/0.0.0.0/tcp/8000/ws"},
      {"ip4/tcp extra announced only, dns4 extra also recorded",
       {.bindIp = "127.0.0.5",
        .extMultiAddrs = {"/ip4/198.51.100.1/tcp/1", "/dns4/extra.example/tcp/2"}},
       {"/ip4/127.0.0.5/tcp/60000", "/ip4/198.51.100.1/tcp/1", "/dns4/extra.example/tcp/2"},
       {"/dns4/extra.example/tcp/2"},
       "none",
       "none",
       "none",
       "127.0.0.5"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto c = r.in.init();
    ASSERT_TRUE(c.isOk()) << c.error();
    EXPECT_EQ(texts(c.value().announcedAddresses), r.announced);
    EXPECT_EQ(texts(c.value().enrMultiAddrs), r.enr);
    EXPECT_EQ(optText(c.value().wsHostAddress), r.wsHost);
    EXPECT_EQ(optText(c.value().hostExtAddress), r.hostExt);
    EXPECT_EQ(optText(c.value().wsExtAddress), r.wsExt);
    EXPECT_EQ(toString(c.value().enrIp.value()), r.enrIp);
    EXPECT_EQ(c.value().enrPort.value(), r.enrPort);
    EXPECT_EQ(toString(c.value().hostAddress), "/ip4/" + r.in.bindIp + "/tcp/60000");
  }
}

TEST(NetConfigTest, InputsPassThrough) {
  Inputs in{.extIp = some(parseIpAddress("203.0.113.7")), .extPort = some(uint16_t{1})};
  auto c = in.init().value();
  EXPECT_EQ(c.clusterId, 16);
  EXPECT_EQ(c.discv5UdpPort.value(), 9000);
  EXPECT_EQ(c.ravoFlags.value().bits, 0x05);
  EXPECT_EQ(c.bindPort, 60000);
  EXPECT_EQ(toString(c.bindIp), "0.0.0.0");
  EXPECT_EQ(c.extPort.value(), 1);
  EXPECT_EQ(toString(c.dnsNameServers.at(0)), "127.0.0.53");
  EXPECT_FALSE(c.wssEnabled);

  auto v6 = NetConfig::init(parseIpAddress("::1"), 5, none(), none(), {}, false, none(), true,
                            false, none(), none(), 0, none(), {});
  ASSERT_TRUE(v6.isOk());
  EXPECT_THAT(texts(v6.value().announcedAddresses),
              ElementsAre("/ip6/::1/tcp/5", "/ip6/::1/tcp/8000/ws"));
  EXPECT_TRUE(v6.value().ravoFlags.isErr());
}

TEST(NetConfigTest, DnsNameThatIsNoAddressPartFails) {
  for (std::string name : {"a/b", ""}) {
    SCOPED_TRACE(name);
    Inputs in{.extPort = some(uint16_t{1}), .dns4DomainName = some(name)};
    auto c = in.init();
    ASSERT_TRUE(c.isErr());
    EXPECT_FALSE(c.error().empty());
  }
}

TEST(NetConfigTest, AddressHelpers) {
  EXPECT_EQ(toString(formatListenAddress(ma("/ip4/0.0.0.0/tcp/1"))), "/ip4/127.0.0.1/tcp/1");
  EXPECT_EQ(toString(formatListenAddress(ma("/ip4/10.0.0.1/tcp/1"))), "/ip4/10.0.0.1/tcp/1");
  EXPECT_EQ(toString(formatListenAddress(ma("/ip4/0.0.0.0/tcp/1/ws"))), "/ip4/127.0.0.1/tcp/1/ws");
  EXPECT_TRUE(isWsAddress(ma("/ip4/1.2.3.4/tcp/1/ws")));
  EXPECT_TRUE(isWsAddress(ma("/dns4/a.example/tcp/1/wss")));
  EXPECT_FALSE(isWsAddress(ma("/ip4/1.2.3.4/tcp/1")));
  std::vector<MultiAddress> none;
  EXPECT_FALSE(containsWsAddress(none));
  std::vector<MultiAddress> mixed = {ma("/ip4/1.2.3.4/tcp/1"), ma("/ip4/1.2.3.4/tcp/2/wss")};
  EXPECT_TRUE(containsWsAddress(mixed));
  mixed.pop_back();
  EXPECT_FALSE(containsWsAddress(mixed));
}

}  // namespace
}  // namespace ravo
