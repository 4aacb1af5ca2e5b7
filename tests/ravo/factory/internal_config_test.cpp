// The factory's network steps: `networkConfiguration` over a recording NAT fake
// and dnsmasq on loopback addresses as the name servers, `dnsResolve`, and
// the node's own record from `enrConfiguration`.
#include "ravo/factory/internal_config.h"

#include <unistd.h>

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "dnsmasq_support.h"
#include "libp2p/key_test_support.h"
#include "libp2p/nameresolving/dnsresolver.h"
#include "ravo/factory/conf_log_support.h"
#include "ravo/node/address_text_support.h"
#include "ravo/ravo_enr/multiaddr.h"
#include "ravo/ravo_enr/sharding.h"

namespace ravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::LoggedRecord;
using testing::ma;
using testing::optText;
using testing::processAddress;
using testing::texts;

// dnsmasq listens on both on port 53, where the node asks.
const std::string kNameServer = processAddress(47);
// The numerically higher address, so listing it first in the resolver test shows that the given
// order is kept rather than sorted.
const std::string kSecondNameServer = processAddress(48);

// Answers what it is given and records each call; `hold` keeps a call waiting
// until `release`.
struct FakeNat {
  // Inside the fake this name hides the namespace-scope `Call` below, so expectations must spell
  // out `FakeNat::Call`.
  struct Call {
    std::string natConf, clientId;
    uint16_t tcpPort, udpPort;
    friend bool operator==(const Call&, const Call&) = default;
  };
  // Guards `calls` and `hold` once a run has started. Tests set `answer`, `raise` and `hold`
  // without it, which is fine as long as they do so before the run.
  std::mutex lock;
  std::condition_variable released;
  std::vector<Call> calls;
  // The default is a success that carries no external address, so configuration has to fall back
  // to DNS or the local address.
  Result<NatAnswer, std::string> answer = ok(NatAnswer{});
  bool raise = false;
  bool hold = false;

  // Changing `hold` under the lock means a waiter cannot check it, miss the notification and then
  // sleep for good.
  void release() {
    std::lock_guard<std::mutex> g(lock);
    hold = false;
    released.notify_all();
  }
  // Returns a copy, because a call that the configuration gave up on may still be finishing while
  // the test reads the list.
  std::vector<Call> recorded() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};

// The lambda owns a share of the fake. A call abandoned at the time limit still uses the mutex and
// condition variable, possibly after the test has dropped its own pointer.
NatSetup natOf(std::shared_ptr<FakeNat> fake) {
  return [fake](std::string_view natConf, std::string_view clientId, uint16_t tcp,
                uint16_t udp) -> Result<NatAnswer, std::string> {
    std::unique_lock<std::mutex> g(fake->lock);
    // Recorded before the wait, so a held call is already counted.
    fake->calls.push_back({std::string(natConf), std::string(clientId), tcp, udp});
    // Waiting gives up the lock, which lets `release` and `recorded` in. With `hold` false the
    // predicate passes at once and nothing sleeps.
    fake->released.wait(g, [&] { return !fake->hold; });
    // A NAT step can fail by throwing as well as by returning an error; `FailureTexts` expects the
    // same message prefix for both.
    if (fake->raise) throw ValueError("gateway vanished");
    return fake->answer;
  };
}

class RaisingResolver : public NameResolver {
 public:
  ResolveIpFuture resolveIp(std::string, uint16_t, SocketDomain) override {
    throw TransportAddressError("resolver broke");
    // Not reached, but it must stay: `co_return` makes this function a coroutine, so the throw
    // above goes through its promise instead of straight out of the call.
    co_return std::vector<TransportAddress>{};
  }
};

// One set of inputs for `networkConfiguration`. The defaults give a working configuration, so a
// test changes just the fields it is about.
struct Call {
  EndpointConf endpoint;
  Opt<Discv5Conf> discv5;
  Opt<WebSocketConf> ws;
  uint16_t shift = 0;
  std::vector<IpAddress> nameServers = {parseIpAddress(kNameServer)};

  Call() {
    endpoint.natStrategy = "none";
    endpoint.p2pTcpPort = 60000;
    endpoint.p2pListenAddress = parseIpAddress("0.0.0.0");
  }
  // Blocks until the configuration is ready. Cluster 16, flags 0x03 and the client id are fixed
  // here, and the expectations below repeat them. Being const, it can be run again after an edit.
  Result<NetConfig, std::string> run(NetworkPorts ports = {}) const {
    return waitFor(networkConfiguration(16, endpoint, discv5, ws, 0x03, nameServers, shift,
                                        "velnar-test", std::move(ports)));
  }
};

Opt<Discv5Conf> discv5At(uint16_t port) {
  Discv5Conf d;
  d.udpPort = port;
  return some(d);
}

Opt<WebSocketConf> wsAt(uint16_t port, bool secure = false) {
  WebSocketConf w;
  w.port = port;
  // These are bare file names that the tests do not create; what gets checked is the address form
  // and `wssEnabled`, not a TLS connection.
  if (secure) w.secureConf = some(WebSocketSecureConf{"key.pem", "cert.pem"});
  return some(w);
}

class NetworkConfigurationTest : public ::testing::Test {
 protected:
  // One dnsmasq serves the whole suite. `-C /dev/null` keeps the machine's own settings out, and
  // `--local=/test/` answers `.test` names from the records given here without forwarding. So
  // `missing.test` is unknown, while `noaddr.test` exists with a TXT record but no address.
  static void SetUpTestSuite() {
    dns_ = new testing::Dnsmasq(
        {kNameServer, kSecondNameServer},
        {"-C", "/dev/null", "--local=/test/", "--host-record=node.test,127.0.0.9",
         "--txt-record=noaddr.test,no address here"},
        DnsNameServerPort);
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  // A fatal failure here skips the test body, so a missing server shows up as this message and not
  // as odd DNS errors. Port 53 is normally privileged on Linux, which is another reason the start
  // can fail.
  void SetUp() override {
    ASSERT_TRUE(dns_->running()) << "dnsmasq (package dnsmasq-base) did not start on "
                                 << kNameServer << ":53";
  }
  static testing::Dnsmasq* dns_;
};
testing::Dnsmasq* NetworkConfigurationTest::dns_ = nullptr;

TEST_F(NetworkConfigurationTest, DefaultEndpointWithNatNone) {
  auto c = Call().run();
  ASSERT_TRUE(c.isOk()) << c.error();
  EXPECT_THAT(texts(c.value().announcedAddresses), ElementsAre("/ip4/127.0.0.1/tcp/60000"));
  EXPECT_THAT(c.value().enrMultiAddrs, IsEmpty());
  EXPECT_EQ(toString(c.value().enrIp.value()), "0.0.0.0");
  EXPECT_EQ(c.value().enrPort.value(), 60000);
  EXPECT_TRUE(c.value().discv5UdpPort.isErr());
  EXPECT_TRUE(c.value().wsHostAddress.isErr());
  EXPECT_EQ(c.value().ravoFlags.value().bits, 0x03);
  EXPECT_EQ(c.value().clusterId, 16);
  EXPECT_EQ(toString(c.value().dnsNameServers.at(0)), kNameServer);
}

TEST_F(NetworkConfigurationTest, ConfigurationTable) {
  struct Row {
    std::string name;
    Call call;
    Result<NatAnswer, std::string> nat;
    std::vector<std::string> announced;
    // Rows may leave out trailing fields; these defaults describe a run with no external address
    // and no shift.
    std::string hostExt = "none";
    std::string enrIp = "0.0.0.0";
    uint16_t enrPort = 60000;
    uint16_t natPort = 60000;  // the port NAT is asked to map
  };
  auto call = [](auto edit) {
    Call c;
    edit(c);
    return c;
  };
  // The two ports differ on purpose: an expected record port of 40000 shows that the TCP one was
  // taken.
  const NatAnswer ipAndPort{parseIpAddress("203.0.113.7"), 40000, 40001};
  const NatAnswer ipOnly{parseIpAddress("203.0.113.7"), std::nullopt, std::nullopt};
  const Row rows[] = {
      {"NAT's address and port, unshifted",
       call([](Call& c) { c.shift = 10; }),
       ok(ipAndPort),
       {"/ip4/203.0.113.7/tcp/40000"},
       "/ip4/203.0.113.7/tcp/40000",
       "203.0.113.7",
       40000,
       60010},
      {"NAT's address alone: the shifted bind port",
       call([](Call& c) { c.shift = 10; }),
       ok(ipOnly),
       {"/ip4/203.0.113.7/tcp/60010"},
       "/ip4/203.0.113.7/tcp/60010",
       "203.0.113.7",
       60010,
       60010},
      {"the DNS name resolved through the name server",
       call([](Call& c) { c.endpoint.dns4DomainName = some(std::string("node.test")); }),
       ok(NatAnswer{}),
       {"/dns4/node.test/tcp/60000"},
       "/dns4/node.test/tcp/60000",
       "127.0.0.9"},
      // A query would have failed: the name server has no address for it.
      {"no DNS query once NAT gave an IP",
       call([](Call& c) { c.endpoint.dns4DomainName = some(std::string("noaddr.test")); }),
       ok(ipOnly),
       {"/dns4/noaddr.test/tcp/60000"},
       "/dns4/noaddr.test/tcp/60000",
       "203.0.113.7"},
      {"the port wraps",
       call([](Call& c) {
         // 65530 + 10 = 65540, which is 4 in 16 bits (65540 - 65536). NAT is asked for the wrapped
         // port too.
         c.endpoint.p2pTcpPort = 65530;
         c.shift = 10;
       }),
       ok(NatAnswer{}),
       {"/ip4/127.0.0.1/tcp/4"},
       "none",
       "0.0.0.0",
       4,
       4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh fake for each row, so the recorded list holds that row's calls alone.
    auto fake = std::make_shared<FakeNat>();
    fake->answer = r.nat;
    auto c = r.call.run({.nat = natOf(fake)});
    ASSERT_TRUE(c.isOk()) << c.error();
    EXPECT_EQ(texts(c.value().announcedAddresses), r.announced);
    EXPECT_EQ(optText(c.value().hostExtAddress), r.hostExt);
    EXPECT_EQ(toString(c.value().enrIp.value()), r.enrIp);
    EXPECT_EQ(c.value().enrPort.value(), r.enrPort);
    // A single expected element also checks that NAT is asked exactly once, even for strategy
    // "none". None of the rows sets discv5, and the UDP port asked for then equals the TCP port.
    EXPECT_THAT(fake->recorded(),
                ElementsAre(FakeNat::Call{"none", "velnar-test", r.natPort, r.natPort}));
  }
}

// Each port moves by the same 10: 60000 to 60010, 9000 to 9010, 8000 to 8010.
TEST_F(NetworkConfigurationTest, PortsShiftReachesEveryListeningPort) {
  Call c;
  c.shift = 10;
  c.discv5 = discv5At(9000);
  c.ws = wsAt(8000, true);
  auto n = c.run();
  ASSERT_TRUE(n.isOk()) << n.error();
  EXPECT_EQ(n.value().bindPort, 60010);
  EXPECT_EQ(n.value().discv5UdpPort.value(), 9010);
  EXPECT_EQ(toString(n.value().hostAddress), "/ip4/0.0.0.0/tcp/60010");
  EXPECT_EQ(optText(n.value().wsHostAddress), "/ip4/0.0.0.0/tcp/8010/wss");
  EXPECT_TRUE(n.value().wssEnabled);

  // The same port without key and certificate changes the suffix from `/wss` to `/ws`.
  c.ws = wsAt(8000);
  EXPECT_EQ(optText(c.run().value().wsHostAddress), "/ip4/0.0.0.0/tcp/8010/ws");
}

TEST_F(NetworkConfigurationTest, FailureTexts) {
  auto failing = std::make_shared<FakeNat>();
  failing->answer = err(std::string("gateway exploded"));
  auto raising = std::make_shared<FakeNat>();
  raising->raise = true;
  // This name exists but has no address, while the next one does not exist at all; both must end
  // in the same "empty response" text.
  Call named;
  named.endpoint.dns4DomainName = some(std::string("noaddr.test"));
  Call missing;
  missing.endpoint.dns4DomainName = some(std::string("missing.test"));
  Call bogus;
  bogus.endpoint.natStrategy = "bogus";
  Call badIp;
  badIp.endpoint.natStrategy = "extip:300.1.1.1";
  // Ignores the server list, so the lookup fails by exception. That gives a different message from
  // an empty answer for the same name.
  NameResolverMaker broken = [](std::vector<TransportAddress>) -> Rc<NameResolver> {
    return makeRc<RaisingResolver>();
  };
  struct Row {
    Result<NetConfig, std::string> got;
    std::string text;
  };
  // The configurations run while this array is being built; the loop below merely compares
  // results. `bogus` and `badIp` pass no fake, so their texts come from the library's own NAT
  // step.
  const Row rows[] = {
      {Call().run({.nat = natOf(failing)}), "failed to setup NAT: gateway exploded"},
      {Call().run({.nat = natOf(raising)}), "failed to setup NAT: gateway vanished"},
      {bogus.run(), "failed to setup NAT: not a valid NAT mechanism: bogus"},
      {badIp.run(), "failed to setup NAT: not a valid IP address: 300.1.1.1"},
      {named.run(), "Could not resolve IP from DNS: empty response"},
      {missing.run(), "Could not resolve IP from DNS: empty response"},
      {named.run({.resolver = broken}),
       "Could not update extIp to resolved DNS IP: resolver broke"},
  };
  for (const auto& r : rows) {
    // Checked first because the next line reads the error, which a successful result does not
    // have.
    ASSERT_TRUE(r.got.isErr()) << r.text;
    EXPECT_EQ(r.got.error(), r.text);
  }
}

TEST_F(NetworkConfigurationTest, ExtIpStrategyOfTheLibraryNat) {
  Call c;
  // The address comes from the strategy text itself, so no gateway is needed. With a shift of 0
  // the external port equals the bind port.
  c.endpoint.natStrategy = "extip:203.0.113.8";
  auto n = c.run();
  ASSERT_TRUE(n.isOk()) << n.error();
  EXPECT_EQ(optText(n.value().hostExtAddress), "/ip4/203.0.113.8/tcp/60000");
  EXPECT_EQ(n.value().extPort.value(), 60000);
}

TEST_F(NetworkConfigurationTest, DnsResolveAsksEachNameServerOnPort53) {
  EXPECT_EQ(waitFor(dnsResolve("node.test", {parseIpAddress(kNameServer)})).value(), "127.0.0.9");

  std::vector<std::string> asked;
  // Captures `asked` by reference, which is valid because `waitFor` finishes the lookup before
  // this scope ends.
  NameResolverMaker recording = [&](std::vector<TransportAddress> servers) -> Rc<NameResolver> {
    // The addresses must be noted before the next line moves the list away.
    for (const auto& s : servers) asked.push_back(toString(s));
    return makeRc<DnsResolver>(std::move(servers), testing::testRng("dns"));
  };
  auto got = waitFor(dnsResolve(
      "node.test", {parseIpAddress(kSecondNameServer), parseIpAddress(kNameServer)}, recording));
  EXPECT_EQ(got.value(), "127.0.0.9");
  EXPECT_THAT(asked, ElementsAre(kSecondNameServer + ":53", kNameServer + ":53"));
}

TEST_F(NetworkConfigurationTest, HangingNatGivesUpAfterTenSeconds) {
  LogCapture capture;
  // The lowest level lets every record through, so the single expected warning below also shows
  // that nothing else was logged.
  setLogLevel(LogLevel::TRACE);
  auto fake = std::make_shared<FakeNat>();
  fake->hold = true;
  fake->answer = ok(NatAnswer{parseIpAddress("203.0.113.7"), 40000, 40000});
  auto start = std::chrono::steady_clock::now();
  auto c = Call().run({.nat = natOf(fake)});
  auto waited = std::chrono::steady_clock::now() - start;
  // Must come before the first `ASSERT`, which returns on failure and would leave the held call
  // blocked for good.
  fake->release();
  ASSERT_TRUE(c.isOk()) << c.error();
  // It gives up at the limit, give or take what a loaded machine delays its
  // timer by, and not at a second one.
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(c.value().hostExtAddress.isErr());
  EXPECT_TRUE(c.value().extIp.isErr());
  EXPECT_THAT(texts(c.value().announcedAddresses), ElementsAre("/ip4/127.0.0.1/tcp/60000"));
  EXPECT_THAT(testing::textRecords(capture),
              ElementsAre(LoggedRecord{"WRN", "NAT set-up did not finish in time", "", ""}));
  // The call was made once and not retried after the time limit.
  EXPECT_THAT(fake->recorded(), ::testing::SizeIs(1));
}

// ---- the node record ----

PrivateKey nodeKey() {
  // Static, so the configuration and the expected public key in `RecordFields` are built from the
  // same key.
  static PrivateKey key = PrivateKey(SkSecretKey::random(*testing::testRng("enr key")));
  return key;
}

// Cluster 16 here matches the one `netConfig` passes, so both halves of a record's input agree.
RavoConfRef confWithShards(std::vector<uint16_t> shards) {
  auto conf = makeRc<RavoConf>();
  conf->nodeKey = nodeKey();
  conf->clusterId = 16;
  conf->subscribeShards = std::move(shards);
  return conf;
}

NetConfig netConfig(std::vector<std::string> extra = {}, Opt<uint16_t> udp = none()) {
  std::vector<MultiAddress> addrs;
  for (const auto& t : extra) addrs.push_back(ma(t));
  return NetConfig::init(parseIpAddress("127.0.0.5"), 60000, none(), none(), addrs, false, none(),
                         false, false, none(), udp, 16, some(CapabilitiesBitfield{0x0b}), {})
      .value();
}

// Gives 0 up to n - 1, so 1024 ends at shard 1023.
std::vector<uint16_t> shardRange(uint16_t n) {
  std::vector<uint16_t> out;
  for (uint16_t i = 0; i < n; ++i) out.push_back(i);
  return out;
}

TEST(EnrConfigurationTest, RecordFields) {
  auto rec = enrConfiguration(*confWithShards({}), netConfig());
  ASSERT_TRUE(rec.isOk()) << rec.error();
  const Record& r = rec.value();
  EXPECT_EQ(r.seqNum, 1u);
  // Decoding the raw bytes and getting the same bytes back shows that the record is well formed as
  // well as filled in.
  EXPECT_EQ(Record::fromBytes(r.raw).value().raw, r.raw);  // signed by the node key
  auto expectedKey = EthPrivateKey::fromRaw(getRawBytes(nodeKey()).value()).value().toPublicKey();
  EXPECT_EQ(r.getPublicKey().value(), expectedKey);
  EXPECT_EQ(r.get<uint64_t>("tcp").value(), 60000u);
  // No discv5 port was given, so the field is left out rather than written as 0.
  EXPECT_TRUE(r.get<uint64_t>("udp").isErr());
  EXPECT_EQ((r.get<std::array<uint8_t, 4>>("ip").value()), (std::array<uint8_t, 4>{127, 0, 0, 5}));
  EXPECT_EQ(r.get<Bytes>("ravo2").value(), Bytes{0x0b});
  // With no extra addresses the field is still present, with an empty value.
  EXPECT_EQ(r.get<Bytes>("multiaddrs").value(), Bytes{});
  // No shards still gives an `rs` field, holding cluster 16 and an empty list.
  EXPECT_EQ(fromIndicesList(r.get<Bytes>("rs").value()).value(), (RelayShards{16, {}}));
  EXPECT_TRUE(r.get<Bytes>("rsv").isErr());

  auto withUdp = enrConfiguration(*confWithShards({1}),
                                  netConfig({"/dns4/a.example/tcp/1", "/ip4/1.2.3.4/tcp/2"},
                                            some(uint16_t{9000})))
                     .value();
  EXPECT_EQ(withUdp.seqNum, 1u);
  EXPECT_EQ(withUdp.get<uint64_t>("udp").value(), 9000u);
  std::vector<MultiAddress> recorded = {ma("/dns4/a.example/tcp/1")};
  EXPECT_EQ(withUdp.get<Bytes>("multiaddrs").value(), encodeMultiaddrs(recorded));
}

// The form switches between 63 and 64 shards: up to 63 the record has `rs`, from 64 on it has
// `rsv`, and not both.
TEST(EnrConfigurationTest, ShardFieldForm) {
  struct Row {
    uint16_t shards;
    bool list;
  } rows[] = {{1, true}, {63, true}, {64, false}, {1024, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shards);
    auto r = enrConfiguration(*confWithShards(shardRange(row.shards)), netConfig()).value();
    EXPECT_EQ(r.get<Bytes>("rs").isOk(), row.list);
    EXPECT_EQ(r.get<Bytes>("rsv").isOk(), !row.list);
    auto typed = toTyped(r).value();
    // Whichever field was written, reading the record back must give the same cluster and shards.
    EXPECT_EQ(relaySharding(typed).value(), (RelayShards{16, shardRange(row.shards)}));
  }
}

TEST(EnrConfigurationTest, Failures) {
  // Shard 1023 is the highest accepted above, so 1024 is just out of range. It fails the whole
  // record even though shard 0 is valid.
  auto bad = enrConfiguration(*confWithShards({0, 1024}), netConfig());
  ASSERT_TRUE(bad.isErr());
  EXPECT_EQ(bad.error(), "could not initialize ENR with shards");

  // Created after the first failure, so the log check below covers just the oversized record.
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  std::vector<std::string> many;
  // Each host name is 33 characters, so eight take 264 bytes. With the 64-byte signature that
  // makes 328, already over the 300 bytes a node record may have.
  for (int i = 0; i < 8; ++i)
    many.push_back("/dns4/a-rather-long-host-name-" + std::to_string(i) + ".example/tcp/1");
  auto big = enrConfiguration(*confWithShards({0}), netConfig(many));
  ASSERT_TRUE(big.isErr());
  EXPECT_EQ(big.error(), "Record exceeds maximum size");
  // The error is both returned and logged, with the same text and exactly once.
  EXPECT_THAT(testing::textRecords(capture),
              ElementsAre(LoggedRecord{"ERR", "failed to create record", "",
                                       "error=\"Record exceeds maximum size\""}));
}

}  // namespace
}  // namespace ravo
