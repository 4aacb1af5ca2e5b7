// The node's discv5 service on real protocols over 127.0.0.N: bootstrap texts,
// set-up, start and stop, the JSON bootstrap update, the shard predicate, the
// search loop against other discv5 nodes of ours, the own record's shard and
// address updates, and the lifecycle of its two tasks. The peer manager is
// real and never started, so nothing dials.
#include "ravo/discovery/ravo_discv5.h"

#include <gmock/gmock.h>

#include <map>
#include <set>

#include "discovery/eth/p2p/discoveryv5/protocol_support.h"
#include "ravo/node/peer_manager/pm_fixture.h"
#include "ravo/ravo_enr/capabilities.h"
#include "ravo/ravo_enr/multiaddr.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

// Big enough for every node of a test on one address.
discv5::DiscoveryConfig roomyConfig() {
  return discv5::DiscoveryConfig::init(100, 100, 5, 256);
}

// Writes the cluster in two bytes, high byte first, then the number of ids in one byte and two
// bytes for each id. For example, cluster 1 with shards 3 and 9 gives 00 01 02 00 03 00 09. Ids
// are written as given, repeats included, which the accounting test relies on.
Bytes rsField(uint16_t cluster, std::vector<uint16_t> ids) {
  Bytes out{uint8_t(cluster >> 8), uint8_t(cluster), uint8_t(ids.size())};
  for (uint16_t id : ids) {
    out.push_back(uint8_t(id >> 8));
    out.push_back(uint8_t(id));
  }
  return out;
}

// The defaults describe a record with a capability field and a TCP port but no shards, so a test
// names only what it wants to be different.
struct RecordSpec {
  std::optional<Bytes> rs = std::nullopt;
  std::optional<Bytes> rsv = std::nullopt;
  bool ravo2 = true;
  bool tcp = true;
};

// Shared by the record builders and by peer(), so a spec means the same fields in a hand-made
// record and in a live node's record.
std::vector<std::pair<std::string, Bytes>> extraFields(const RecordSpec& spec) {
  std::vector<std::pair<std::string, Bytes>> out;
  if (spec.rs) out.emplace_back("rs", *spec.rs);
  if (spec.rsv) out.emplace_back("rsv", *spec.rsv);
  if (spec.ravo2) out.emplace_back("ravo2", Bytes{0x01});
  return out;
}

// The seed selects the key. Tests build the same record twice and compare the two, so equal
// arguments have to give equal records. The UDP port is set even when the spec leaves TCP out.
Record record(uint8_t seed, const RecordSpec& spec, const std::string& ip = "127.0.0.9",
              uint16_t port = 9000) {
  std::vector<FieldPair> extra;
  for (auto& [k, v] : extraFields(spec)) extra.push_back(bytesField(k, v));
  return Record::init(1, testEthKey(seed), parseIpAddress(ip),
                      spec.tcp ? std::optional<uint16_t>(port) : std::nullopt, port, extra)
      .value();
}

// The own record of the service tests: cluster 1 on these shards.
Record ownRecord(std::vector<uint16_t> shards, uint8_t seed = 100) {
  // An empty list leaves the "rs" field out altogether, and a service given such a record starts
  // without a predicate. The record has no address or port either.
  RecordSpec spec;
  if (!shards.empty()) spec.rs = rsField(1, shards);
  return Record::init(1, testEthKey(seed), std::nullopt, std::nullopt, std::nullopt,
                      [&] {
                        std::vector<FieldPair> f;
                        for (auto& [k, v] : extraFields(spec)) f.push_back(bytesField(k, v));
                        return f;
                      }())
      .value();
}

// Reads the shards in whichever of the two forms the record holds; an empty result means that it
// announces none. The record must be readable as a typed one, since the result is opened
// unchecked.
std::vector<uint16_t> recordShards(const Record& r) {
  auto shards = relaySharding(toTyped(r).value());
  return shards ? shards->shardIds : std::vector<uint16_t>{};
}

// For example, topics({5}, 2) gives "/ravo/2/rs/2/5": the cluster comes before the shard, although
// it is the second argument.
std::vector<std::string> topics(std::initializer_list<int> shards, int cluster = 1) {
  std::vector<std::string> out;
  for (int s : shards)
    out.push_back("/ravo/2/rs/" + std::to_string(cluster) + "/" + std::to_string(s));
  return out;
}

// Returns the message texts in the order they were logged. Each is cut from the raw JSON line: 7
// is the length of the key with its colon and opening quote, and the text ends at the next quote.
std::vector<std::string> messages(const LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.json()) {
    auto at = line.find("\"msg\":\"");
    if (at == std::string::npos) continue;
    at += 7;
    out.push_back(line.substr(at, line.find('"', at) - at));
  }
  return out;
}

// The node key whose secp256k1 secret is that of `ownRecord`.
PrivateKey nodeKeyOf(uint8_t seed = 100) {
  // The secret is 32 bytes that all equal the seed.
  return PrivateKey(PrivateKey::Key(SkSecretKey::fromRaw(Bytes(32, seed)).value()));
}

// Builds services and other nodes on a peer manager that is never started. What service() and
// peer() make is kept in the lists, so TearDown can stop it and check that no task or queue reader
// is left; a test that calls create or setupDiscoveryV5 itself adds the service to the list where
// it goes on to use it.
class Discv5Test : public PeerManagerTest {
 protected:
  // Shared by the services of a test, so an event reaches any of them that is running.
  Rc<AsyncEventQueue<SubscriptionEvent>> queue = makeRc<AsyncEventQueue<SubscriptionEvent>>(0);
  std::vector<Rc<RavoDiscoveryV5>> services;
  // Kept in the order of creation; the search loop test finds its nodes by index.
  std::vector<Rc<discv5::Protocol>> others_;
  LogCapture capture;

  void SetUp() override {
    PeerManagerTest::SetUp();
    makeNode();
  }

  RavoDiscoveryV5Config config(uint8_t seed, std::vector<Record> bootstrap = {},
                               const std::string& ip = "127.0.0.1") {
    RavoDiscoveryV5Config c;
    c.discv5Config = roomyConfig();
    c.address = parseIpAddress(ip);
    c.port = freeUdpPort(ip);
    c.privateKey = testEthKey(seed);
    c.bootstrapRecords = std::move(bootstrap);
    return c;
  }

  Rc<RavoDiscoveryV5> service(std::optional<Record> own, std::vector<Record> bootstrap = {},
                              Discv5Tuning tuning = {}, uint8_t seed = 100) {
    // Shortens the pause for tests that use real lookups and did not choose a pause, so several
    // passes fit in a short wait. A test with its own lookup keeps the pause it was given.
    if (!tuning.lookup && tuning.searchPause == Discv5SearchPause)
      tuning.searchPause = milliseconds(20);
    auto made = RavoDiscoveryV5::create(testRng("discv5 service"), config(seed, bootstrap), own, pm,
                                        queue, std::move(tuning));
    EXPECT_TRUE(made.isOk()) << made.error();
    services.push_back(made.value());
    return made.value();
  }

  // Another discv5 node of ours, on its own address, with the fields asked.
  Rc<discv5::Protocol> peer(uint8_t seed, const RecordSpec& spec, const std::string& ip) {
    // The announced TCP port is one above the UDP port, so an address built from the wrong one can
    // be told apart.
    const uint16_t port = freeUdpPort(ip);
    // The generator is seeded from the peer's seed and owned by the closure, which lets it live as
    // long as the protocol holds the function.
    SkRngFill fill = [g = testRng("peer " + std::to_string(seed))](std::span<uint8_t> out) {
      g->generate(out);
    };
    auto p = discv5::Protocol::newProtocol(
        testEthKey(seed), parseIpAddress(ip),
        spec.tcp ? std::optional<uint16_t>(port + 1) : std::nullopt, port, extraFields(spec), {},
        std::nullopt, port, parseIpAddress(ip), false, false, roomyConfig(), fill);
    p->open();
    p->start();
    others_.push_back(p);
    return p;
  }

  void emit(SubscriptionKind kind, const std::string& topic) { queue->emit({kind, topic}); }
  // No reader is registered: an event emitted now is not kept.
  bool noReader() {
    // The queue stores events only for registered readers, so an empty queue after an emit shows
    // that the listener has gone. The probe is a content event, which would not change a record
    // even if somebody read it.
    queue->emit({SubscriptionKind::ContentSub, "probe"});
    return queue->len() == 0;
  }

  void TearDown() override {
    // The services go first, while the other nodes and the peer manager they use still exist. Some
    // tests have stopped their service already, so stop() has to work a second time.
    for (auto& s : services) {
      waitFor(s->stop());
      EXPECT_EQ(s->runningTasks(), 0u);
      EXPECT_EQ(s->protocol().runningTasks(), 0u);
    }
    for (auto& p : others_) waitFor(p->closeWait());
    EXPECT_TRUE(noReader());
    PeerManagerTest::TearDown();
  }
};

// ---- bootstrap texts ----

TEST_F(Discv5Test, BootstrapTexts) {
  const Record valid = record(1, {});
  const std::string uri = toURI(valid);
  // uri.substr(4) removes "enr:", so the "ENR:" row differs from the valid text only in the case
  // of its prefix, and that is enough to have it refused.
  struct Case {
    std::string text;
    const char* reason;  // null: no record
    bool appended;
  } cases[] = {
      {"", nullptr, false},
      {"#comment", nullptr, false},
      {"/ip4/127.0.0.1/udp/9000", "MultiAddress bootstrap addresses are not supported", false},
      {"enode://abcd@127.0.0.1:30303", "ENode bootstrap addresses are not supported", false},
      {"ENR:" + uri.substr(4), "Invalid ENR bootstrap record", false},
      {"foo", "Ignoring unrecognized bootstrap address type", false},
      {uri, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    capture.clear();
    // The list starts with one record, so the checks can tell appending from replacing.
    std::vector<Record> list{record(2, {})};
    addBootstrapNode(c.text, list);
    auto logged = records(capture, "ignoring invalid bootstrap address");
    if (c.reason) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_THAT(logged[0], HasSubstr(std::string("\"reason\":\"") + c.reason + "\""));
      EXPECT_THAT(logged[0], HasSubstr("\"lvl\":\"DBG\""));
    } else {
      // Empty texts and comments are skipped without a word, and a valid record is added without
      // one.
      EXPECT_TRUE(capture.json().empty());
    }
    ASSERT_EQ(list.size(), c.appended ? 2u : 1u);
    if (c.appended) {
      EXPECT_EQ(list[1], valid);
    }
  }
}

// ---- the predicate ----

TEST_F(Discv5Test, Predicate) {
  // Has neither shards nor the capability field, so only its place in the bootstrap list can get
  // it accepted.
  const Record boot = record(9, {.rs = std::nullopt, .ravo2 = false});
  auto predicate = shardingPredicate(ownRecord({0, 3}), {boot});
  ASSERT_TRUE(predicate);
  EXPECT_EQ(predicate->ownShards().shardIds, (std::vector<uint16_t>{0, 3}));
  // Acceptance needs the same cluster, a shared shard and the capability field, or equality with a
  // bootstrap record. The undecodable "rs" announces five ids for cluster 1 but has a single byte
  // after the count.
  struct Case {
    const char* what;
    Record candidate;
    bool accepted;
  } cases[] = {
      {"cluster 1 shard 3 with capabilities", record(1, {.rs = rsField(1, {3})}), true},
      {"cluster 1 shard 0 in rsv", record(2, {.rsv = toBitVector({1, {0}}).value()}), true},
      {"cluster 2 shard 3", record(3, {.rs = rsField(2, {3})}), false},
      {"shard 3 without ravo2", record(4, {.rs = rsField(1, {3}), .ravo2 = false}), false},
      {"another shard only", record(5, {.rs = rsField(1, {7})}), false},
      {"no shard field", record(6, {}), false},
      {"an rs that does not decode", record(7, {.rs = Bytes{0, 1, 5, 0}}), false},
      {"the bootstrap record, equal by bytes", boot, true},
      {"the bootstrap node's key in another record", record(9, {.ravo2 = false}, "127.0.0.8"),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ((*predicate)(c.candidate), c.accepted) << c.what;

  capture.clear();
  // A missing shard field and one with an empty list are treated alike: no predicate is made and
  // the message is logged, hence two records.
  EXPECT_FALSE(shardingPredicate(ownRecord({}), {boot}));
  EXPECT_FALSE(shardingPredicate(Record::init(1, testEthKey(100), std::nullopt, std::nullopt,
                                              std::nullopt, {bytesField("rs", rsField(1, {}))})
                                     .value(),
                                 {}));
  EXPECT_EQ(records(capture, "no relay sharding information, peer filtering disabled").size(), 2u);
}

// ---- set-up ----

TEST_F(Discv5Test, SetUpCollectsBootstrapRecords) {
  const Record configured = record(1, {.rs = rsField(1, {0})}, "127.0.0.9", 9000);
  // Has a UDP port but no IP address. It stays in the protocol's bootstrap list, yet cannot become
  // a peer, so the peer manager does not get it.
  const Record noAddress = Record::init(1, testEthKey(2), std::nullopt, std::nullopt, 9001).value();
  const Record dynA = record(3, {}, "127.0.0.7", 7000);
  const Record dynB = record(4, {}, "127.0.0.6", 6000);
  // The reverse case: it converts to a peer by its TCP address, but without a UDP port it is left
  // out of the bootstrap list.
  const Record dynNoUdp =
      Record::init(1, testEthKey(5), parseIpAddress("127.0.0.5"), 5000, std::nullopt).value();
  auto dynPeer = [](const Record& r) { return toRemotePeerInfo(r).value(); };
  std::vector<RemotePeerInfoRef> dynamic{dynPeer(dynA), dynPeer(dynNoUdp), remotePeer("no record"),
                                         dynPeer(dynB)};

  // The numbers all differ, so a setting that ends up in the wrong place fails one of the checks
  // on the protocol below.
  Discv5Conf conf{{toURI(configured), "#c", toURI(noAddress), "foo"}, 9000, 17, 3, 4, true};
  auto made = setupDiscoveryV5(ownRecord({0}), pm, queue, conf, dynamic, testRng("setup"),
                               nodeKeyOf(), parseIpAddress("127.0.0.1"), 2);
  ASSERT_TRUE(made.isOk()) << made.error();
  services.push_back(made.value());
  auto& p = made.value()->protocol();
  // Configured records come first and dynamic ones after them, each group in its given order. The
  // comment and the unknown text add nothing.
  EXPECT_EQ(p.bootstrapRecords, (std::vector<Record>{configured, noAddress, dynA, dynB}));

  // Only the configured record that converts reached the manager.
  auto peerOf = [](const Record& r) { return toRemotePeerInfo(r).value()->peerId; };
  EXPECT_EQ(pm->getPeer(peerOf(configured))->origin, PeerOrigin::Discv5);
  // The dynamic peers serve as bootstrap records only; they are not added to the store here.
  EXPECT_EQ(ravo::peers(store()).size(), 1u);
  auto skipped =
      records(capture,
              "could not convert discv5 bootstrap node to peerInfo, not adding peer to Peer Store");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_THAT(skipped[0], HasSubstr("\"enr\":\"" + toURI(noAddress) + "\""));
  EXPECT_THAT(skipped[0], HasSubstr("\"error\":\"enr: no addresses in record\""));

  // The protocol's tunables.
  EXPECT_EQ(p.bindAddress.port, 9002);
  EXPECT_EQ(p.routingTable.ipLimits().limit, 17u);
  EXPECT_EQ(p.routingTable.buckets()[0].ipLimits.limit, 3u);
  EXPECT_EQ(p.routingTable.bitsPerHop(), 4);
  EXPECT_EQ(p.handshakeTimeout, seconds(2));
  EXPECT_EQ(p.responseTimeout, seconds(4));
  EXPECT_EQ(p.codec.sessions.capacity(), 256u);
  EXPECT_EQ(p.codec.protocolId, protocolId);
  EXPECT_TRUE(p.enrAutoUpdate);
  EXPECT_EQ(made.value()->predicate()->ownShards().shardIds, std::vector<uint16_t>{0});
}

TEST_F(Discv5Test, SetUpPortsAndEmptyLists) {
  // The shift is added to the port in 16 bits: 9000 + 2 gives 9002, while 65535 + 2 wraps round to
  // 1.
  struct Case {
    uint16_t port, shift, bound;
  } cases[] = {{9000, 2, 9002}, {65535, 2, 1}, {0, 0, 0}};
  for (const auto& c : cases) {
    Discv5Conf conf{{}, c.port, 10, 2, 1, false};
    auto made = setupDiscoveryV5(ownRecord({}), pm, queue, conf, {}, testRng("setup"), nodeKeyOf(),
                                 parseIpAddress("127.0.0.1"), c.shift);
    ASSERT_TRUE(made.isOk()) << made.error();
    EXPECT_EQ(made.value()->protocol().bindAddress.port, c.bound);
    EXPECT_TRUE(made.value()->protocol().bootstrapRecords.empty());
    EXPECT_FALSE(made.value()->predicate());
  }
  // Zero bits per hop comes back as an error from set-up, not as a service with a corrected value.
  Discv5Conf zeroBits{{}, 0, 10, 2, 0, false};
  auto refused = setupDiscoveryV5(ownRecord({}), pm, queue, zeroBits, {}, testRng("setup"),
                                  nodeKeyOf(), parseIpAddress("127.0.0.1"), 0);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(), "bitsPerHop must be at least 1");
}

// ---- start and stop ----

TEST_F(Discv5Test, StartAndStop) {
  auto s = service(ownRecord({0}));
  // Removes what construction may have logged, so the silence checked next belongs to stop()
  // alone.
  capture.clear();
  waitFor(s->stop());
  EXPECT_TRUE(capture.json().empty()) << "a stop before any start is silent";

  auto started = waitFor(s->start());
  ASSERT_TRUE(started.isOk()) << started.error();
  EXPECT_TRUE(s->listening());
  const Record& rec = s->protocol().localNode->record;
  auto seen = messages(capture);
  // Takes the first five messages, as the tasks may log more afterwards. The min keeps a shorter
  // log from being read past its end and lets the comparison fail instead.
  std::vector<std::string> order(seen.begin(), seen.begin() + std::min<size_t>(5, seen.size()));
  EXPECT_EQ(order, (std::vector<std::string>{"Starting discovery v5 service",
                                             "start listening on udp port", "start discv5 service",
                                             "Successfully started discovery v5 service",
                                             "Discv5: discoverable ENR "}));
  auto discoverable = records(capture, "Discv5: discoverable ENR ");
  ASSERT_EQ(discoverable.size(), 1u);
  EXPECT_THAT(discoverable[0], HasSubstr("\"enrUri\":\"" + toURI(rec) + "\""));
  std::string text = toString(rec);
  // Escapes the quotes as the JSON log does. The step of 2 passes the inserted backslash and the
  // quote itself; a step of 1 would find the same quote again without end.
  for (size_t at = 0; (at = text.find('"', at)) != std::string::npos; at += 2)
    text.insert(at, "\\");
  EXPECT_THAT(discoverable[0], HasSubstr("\"enr\":\"" + text + "\""));
  auto listening = records(capture, "start listening on udp port");
  EXPECT_THAT(listening[0],
              HasSubstr("\"port\":\"" + std::to_string(s->protocol().bindAddress.port)));
  // The search loop and the listener for subscription events.
  EXPECT_EQ(s->runningTasks(), 2u);

  // A second start is refused before it creates tasks, so the count stays at two and the running
  // service is not disturbed.
  auto again = waitFor(s->start());
  ASSERT_TRUE(again.isErr());
  EXPECT_EQ(again.error(), "already listening");
  EXPECT_EQ(s->runningTasks(), 2u);

  capture.clear();
  waitFor(s->stop());
  EXPECT_FALSE(s->listening());
  EXPECT_EQ(s->runningTasks(), 0u);
  EXPECT_EQ(messages(capture), (std::vector<std::string>{
                                   "Stopping discovery v5 service", "Stop listening on discv5 port",
                                   "Successfully stopped discovery v5 service"}));
}

TEST_F(Discv5Test, PortInUse) {
  auto s = service(ownRecord({0}));
  const uint16_t port = s->protocol().bindAddress.port;
  // Takes the service's port with a plain socket on the same address, so the service's own bind
  // has to fail.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto refused = waitFor(s->start());
  ASSERT_TRUE(refused.isErr());
  EXPECT_THAT(refused.error(), HasSubstr("failed to open udp port: "));
  EXPECT_THAT(refused.error(), HasSubstr("in use"));
  EXPECT_FALSE(s->listening());
  EXPECT_EQ(s->runningTasks(), 0u);
  ::close(fd);
  // A failed start leaves nothing half-open: once the port is free, the same service starts on the
  // port it was configured with.
  auto started = waitFor(s->start());
  ASSERT_TRUE(started.isOk()) << started.error();
  EXPECT_EQ(s->protocol().bindAddress.port, port);
}

// ---- JSON bootstrap update ----

TEST_F(Discv5Test, JsonBootstrapUpdate) {
  auto s = service(ownRecord({0}));
  const Record a = record(1, {}, "127.0.0.9", 9000), b = record(2, {}, "127.0.0.8", 8000);
  const std::string ua = toURI(a), ub = toURI(b);
  // The rows run in order on one service that is never started, so each one begins with the list
  // the row before it left. A failure keeps that list whole, even when an earlier entry of the
  // array was valid; a success replaces it instead of adding to it.
  struct Case {
    std::string json;
    const char* error;  // prefix; null: success
    std::vector<Record> after;
  } cases[] = {
      {"[\"" + ua + "\",\"" + ub + "\"]", nullptr, {a, b}},
      {"{\"a\":1}", "updateBootstrapRecords should receive a json array containing ENRs", {a, b}},
      {"\"" + ua + "\"",
       "updateBootstrapRecords should receive a json array containing ENRs",
       {a, b}},
      {"[", "exception parsing json enr records: ", {a, b}},
      {"[\"" + ua + "\",\"x\"]", "wrong enr given: x", {a, b}},
      {"[\"" + ub + "\"]", nullptr, {b}},
      {"[]", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = s->updateBootstrapRecords(std::string_view(c.json));
    if (c.error) {
      ASSERT_TRUE(r.isErr());
      EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
    } else {
      ASSERT_TRUE(r.isOk()) << r.error();
    }
    EXPECT_EQ(s->bootstrapRecords(), c.after);
    // Each success seeds the table from the new list.
    for (const auto& rec : c.after)
      EXPECT_TRUE(s->protocol().getNode(ravo::toNodeId(rec.publicKey)));
  }
}

// ---- the search loop against discv5 nodes of ours ----

TEST_F(Discv5Test, SearchLoopKeepsThePeersOfOurShards) {
  // Own: cluster 1, shards 0 and 3.
  auto boot = peer(10, {.ravo2 = false}, "127.0.0.10");
  // The last three kinds each miss one condition of the predicate: the cluster, the capability
  // field or the shards.
  struct Kind {
    const char* what;
    uint8_t seed;
    RecordSpec spec;
    bool handedOn;
  } kinds[] = {
      {"our cluster, a shared shard in rs", 11, {.rs = rsField(1, {3, 9})}, true},
      {"our shard in rsv", 12, {.rsv = toBitVector({1, {0}}).value()}, true},
      // Its "ip" and "udp" give it a UDP address, at which it is handed on.
      {"our cluster without tcp", 13, {.rs = rsField(1, {3}), .tcp = false}, true},
      {"another cluster", 14, {.rs = rsField(2, {3})}, false},
      {"no capability field", 15, {.rs = rsField(1, {3}), .ravo2 = false}, false},
      {"no shard field", 16, {}, false},
  };
  for (const auto& k : kinds) {
    auto p = peer(k.seed, k.spec, "127.0.0." + std::to_string(k.seed));
    ASSERT_TRUE(boot->addNode(p->localNode->record)) << k.what;
    // Answered once, the node is one the bootstrap node hands out.
    auto pong = waitFor(boot->ping(boot->getNode(p->localNode->id)));
    ASSERT_TRUE(pong.isOk()) << k.what << ": " << pong.error();
  }
  const double noShard = seriesValue("ravo_discv5_errors", {"NoShardInfo"});
  const double shard3 = seriesValue("ravo_discv5_discovered_per_shard", {"3"});
  auto s = service(ownRecord({0, 3}), {boot->localNode->record});
  ASSERT_TRUE(waitFor(s->start()).isOk());

  auto peerId = [](const Rc<discv5::Protocol>& p) {
    return toRemotePeerInfo(p->localNode->record).value()->peerId;
  };
  // The bootstrap node announces no shards or capability, but the predicate lets it through as a
  // bootstrap record.
  std::set<PeerId> expected{peerId(boot)};
  // others_[0] is the bootstrap node, which peer() made first, so kind i is found at i + 1.
  for (size_t i = 0; i < std::size(kinds); ++i)
    if (kinds[i].handedOn) expected.insert(peerId(others_[i + 1]));
  auto held = [&] {
    std::set<PeerId> ids;
    for (const auto& p : ravo::peers(store())) ids.insert(p->peerId);
    return ids;
  };
  EXPECT_TRUE(spinUntil([&] { return held() == expected; }, seconds(5)));

  // A few more passes hand on nothing else.
  spinFor(milliseconds(200));
  EXPECT_EQ(held(), expected);
  for (const auto& p : ravo::peers(store())) {
    EXPECT_EQ(p->origin, PeerOrigin::Discv5);
    ASSERT_TRUE(p->enr);
    const bool tcp = p->enr->tryGet<uint16_t>("tcp").has_value();
    ASSERT_EQ(p->addrs.size(), 1u);
    // TCP is preferred when the record has it; otherwise the UDP port gives the only address.
    const auto port = tcp ? *p->enr->tryGet<uint16_t>("tcp") : *p->enr->tryGet<uint16_t>("udp");
    EXPECT_THAT(toString(p->addrs[0]),
                ::testing::EndsWith((tcp ? "/tcp/" : "/udp/") + std::to_string(port)));
  }
  // The number of passes depends on timing, so the counters are only required to have grown.
  EXPECT_GT(seriesValue("ravo_discv5_errors", {"NoShardInfo"}), noShard);
  EXPECT_GT(seriesValue("ravo_discv5_discovered_per_shard", {"3"}), shard3);
  EXPECT_FALSE(records(capture, "discv5 discovered peers").empty());
  EXPECT_FALSE(records(capture, "discv5 discarded wrong records").empty());
}

TEST_F(Discv5Test, PassAccounting) {
  // Shard ids 2, 2 and 5 count again for each listing.
  const double two = seriesValue("ravo_discv5_discovered_per_shard", {"2"});
  const double five = seriesValue("ravo_discv5_discovered_per_shard", {"5"});
  // With ids 2, 2 and 5, the series for shard 2 grows by two and the one for shard 5 by one.
  countRetainedRecord(record(1, {.rs = rsField(1, {2, 2, 5})}));
  EXPECT_EQ(seriesValue("ravo_discv5_discovered_per_shard", {"2"}), two + 2);
  EXPECT_EQ(seriesValue("ravo_discv5_discovered_per_shard", {"5"}), five + 1);

  const double parse = seriesValue("ravo_discv5_errors", {"ParseFailure"});
  Record otherScheme = record(2, {});
  // The keys of a node record are sorted, so the first pair is "id". With another scheme name the
  // record can no longer be read as a typed one, which is counted as a parse failure.
  otherScheme.pairs[0].value = Field::ofString("v5");
  countRetainedRecord(otherScheme);
  EXPECT_EQ(seriesValue("ravo_discv5_errors", {"ParseFailure"}), parse + 1);

  // A "udp" port without "ip" gives no address; with "ip" it is the peer's
  // address when there is no "tcp".
  const double noAddr = seriesValue("ravo_discv5_errors", {"enr: no addresses in record"});
  const Record noIp = Record::init(1, testEthKey(3), std::nullopt, std::nullopt, 9).value();
  const Record good = record(4, {});
  const Record noTcp = record(5, {.tcp = false}, "127.0.0.9", 9005);
  // Peers keep the order of the input. A record that fails does not end the pass: it is listed
  // with its error, and that error text is also the label of the metric.
  auto pass = convertDiscovered({noIp, good, noTcp});
  ASSERT_EQ(pass.peers.size(), 2u);
  EXPECT_EQ(pass.peers[0]->enr, good);
  EXPECT_EQ(pass.peers[1]->enr, noTcp);
  EXPECT_EQ(toString(pass.peers[1]->addrs.at(0)), "/ip4/127.0.0.9/udp/9005");
  EXPECT_EQ(pass.wrongRecords,
            std::vector<std::string>{"(" + toString(noIp) + ",enr: no addresses in record)"});
  EXPECT_EQ(seriesValue("ravo_discv5_errors", {"enr: no addresses in record"}), noAddr + 1);
}

TEST_F(Discv5Test, EveryRecordPassesWithoutPredicate) {
  // The two nodes would both fail a predicate on shards: one is in another cluster without the
  // capability field, the other has no shard field.
  auto boot = peer(20, {.rs = rsField(2, {3}), .ravo2 = false}, "127.0.0.20");
  auto other = peer(21, {}, "127.0.0.21");
  ASSERT_TRUE(boot->addNode(other->localNode->record));
  auto s = service(ownRecord({}), {boot->localNode->record});
  ASSERT_FALSE(s->predicate());
  ASSERT_TRUE(waitFor(s->start()).isOk());
  EXPECT_TRUE(spinUntil([&] { return ravo::peers(store()).size() == 2; }, seconds(8)));
}

TEST_F(Discv5Test, WithoutPeerManagerTheLoopEndsAtOnce) {
  int lookups = 0;
  Discv5Tuning t;
  t.lookup = [&](discv5::Protocol&) -> Future<std::vector<Rc<Node>>> {
    ++lookups;
    return Future<std::vector<Rc<Node>>>::completedWith(std::vector<Rc<Node>>{});
  };
  // Calls create directly, because service() would pass the fixture's peer manager and this test
  // needs a null one.
  auto made = RavoDiscoveryV5::create(testRng("x"), config(100), ownRecord({0}), nullptr, queue, t);
  ASSERT_TRUE(made.isOk());
  services.push_back(made.value());
  ASSERT_TRUE(waitFor(made.value()->start()).isOk());
  spinFor(milliseconds(50));
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(records(capture, "Starting discovery v5 search").empty());
  EXPECT_EQ(made.value()->runningTasks(), 1u) << "the listener alone";
}

// ---- the own record ----

TEST_F(Discv5Test, RecordUpdates) {
  struct Case {
    const char* what;
    std::vector<uint16_t> initial;
    std::vector<SubscriptionEvent> batch;
    std::vector<uint16_t> shards;  // afterwards
    bool written;
    std::vector<std::pair<const char*, const char*>> logged;  // message, reason
  };
  using K = SubscriptionKind;
  const Case cases[] = {
      {"add shard 5", {0, 1}, {{K::PubsubSub, topics({5})[0]}}, {0, 1, 5}, true, {}},
      {"a shard of cluster 2",
       {0, 1},
       {{K::PubsubSub, topics({5}, 2)[0]}},
       {0, 1},
       false,
       {{"ENR shard addition failed", "ENR update failed: clusterId id mismatch in add"}}},
      {"remove the only shard",
       {4},
       {{K::PubsubUnsub, topics({4})[0]}},
       {4},
       false,
       {{"ENR shard removal failed", "ENR update failed: cannot remove all shards"}}},
      {"remove a shard not listed", {0, 1}, {{K::PubsubUnsub, topics({7})[0]}}, {0, 1}, false, {}},
      {"subscribe and unsubscribe one shard",
       {0},
       {{K::PubsubSub, topics({6})[0]}, {K::PubsubUnsub, topics({6})[0]}},
       {0, 6},
       true,
       {}},
      {"not a static-sharding topic",
       {0},
       {{K::PubsubSub, "/ravo/2/foo"}},
       {0},
       false,
       {{"ENR shard addition failed",
         "ENR update failed topicsToRelayShards: failed to parse topic: "}}},
      {"topics of two clusters",
       {0},
       {{K::PubsubSub, topics({1})[0]}, {K::PubsubSub, topics({1}, 2)[0]}},
       {0},
       false,
       {{"ENR shard addition failed",
         "ENR update failed topicsToRelayShards: use shards with the same cluster Id."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    auto s = service(ownRecord(c.initial));
    Record enr;
    // The hook writes to a variable of this loop turn, so the service must not outlive the turn.
    s->setRecordHook([&](const Record& r) { enr = r; });
    ASSERT_TRUE(waitFor(s->start()).isOk());
    // A copy is needed, since the update changes the live record; "after" below is a reference to
    // it.
    const Record before = s->protocol().localNode->record;
    // The events are emitted without letting the loop run in between, so the listener receives
    // them together.
    for (const auto& e : c.batch) queue->emit(e);
    // This message also follows a batch whose changes were refused or had no effect, so it marks
    // the end of the handling in every row.
    ASSERT_TRUE(spinUntil([&] { return !records(capture, "ENR updated successfully").empty(); }));
    const Record& after = s->protocol().localNode->record;
    EXPECT_EQ(recordShards(after), c.shards);
    // A batch that is written raises the sequence number by one, even when it holds two events; a
    // refused one leaves it alone.
    EXPECT_EQ(after.seqNum, before.seqNum + (c.written ? 1 : 0));
    EXPECT_EQ(after.find("rsv"), nullptr);
    EXPECT_EQ(enr, after) << "the node's copy follows";
    for (const auto& [msg, reason] : c.logged) {
      auto got = records(capture, msg);
      ASSERT_EQ(got.size(), 1u) << msg;
      EXPECT_THAT(got[0], HasSubstr(std::string("\"reason\":\"") + reason));
    }
    // The predicate is rebuilt from the record.
    EXPECT_EQ(s->predicate()->ownShards().shardIds, c.shards);
    // The services share one queue. A service left running would also take the next row's events,
    // and its hook would write to a variable that no longer exists.
    waitFor(s->stop());
  }
}

TEST_F(Discv5Test, ContentTopicsAloneChangeNothing) {
  auto s = service(ownRecord({0}));
  ASSERT_TRUE(waitFor(s->start()).isOk());
  const uint64_t seq = s->protocol().localNode->record.seqNum;
  emit(SubscriptionKind::ContentSub, "/app/1/chat/proto");
  emit(SubscriptionKind::ContentUnsub, "/app/1/chat/proto");
  // Nothing marks the end of an ignored event, so the test can only give the listener time and
  // then look for the absence of a change.
  spinFor(milliseconds(30));
  EXPECT_TRUE(records(capture, "ENR updated successfully").empty());
  EXPECT_EQ(s->protocol().localNode->record.seqNum, seq);
  // A later subscription makes the predicate that the record lacked.
  auto bare = service(ownRecord({}, 101), {}, {}, 101);
  ASSERT_FALSE(bare->predicate());
  ASSERT_TRUE(waitFor(bare->start()).isOk());
  emit(SubscriptionKind::PubsubSub, topics({2})[0]);
  ASSERT_TRUE(spinUntil([&] { return bare->predicate().has_value(); }));
  EXPECT_EQ(bare->predicate()->ownShards().shardIds, std::vector<uint16_t>{2});
}

TEST_F(Discv5Test, OneRelayShardFormAtATime) {
  // Shards 0 to 62 fit the list form "rs". Adding shard 63 makes 64 and moves the record to the
  // bit vector "rsv"; removing it moves the record back. The other field has to go each time, or
  // the record would carry two statements about its shards.
  std::vector<uint16_t> many(63);
  for (uint16_t i = 0; i < 63; ++i) many[i] = i;
  auto s = service(ownRecord(many));
  ASSERT_TRUE(s->updateAnnouncedMultiAddress({}).isOk());
  const std::string one[] = {topics({63})[0]};
  ASSERT_TRUE(s->updateENRShards(one, true).isOk());
  // A reference to the live record, so the checks after the second update see its new content.
  const Record& rec = s->protocol().localNode->record;
  EXPECT_EQ(rec.find("rs"), nullptr);
  ASSERT_NE(rec.find("rsv"), nullptr);
  EXPECT_EQ(recordShards(rec).size(), 64u);
  ASSERT_TRUE(s->updateENRShards(one, false).isOk());
  EXPECT_EQ(rec.find("rsv"), nullptr);
  EXPECT_EQ(recordShards(rec), many);
}

TEST_F(Discv5Test, AnnouncedAddresses) {
  auto s = service(ownRecord({0}));
  Record enr;
  s->setRecordHook([&](const Record& r) { enr = r; });
  EXPECT_EQ(enr, s->protocol().localNode->record) << "the hook hears the record at once";
  // Copied before the update, to show that a change of addresses leaves the shards of the
  // predicate alone.
  const auto predicate = s->predicate()->ownShards();
  const uint64_t seq = s->protocol().localNode->record.seqNum;
  std::vector<MultiAddress> addrs{addr("/ip4/127.0.0.1/tcp/443/wss"),
                                  addr("/dns4/example.org/tcp/8000/ws")};
  ASSERT_TRUE(s->updateAnnouncedMultiAddress(addrs).isOk());
  const Record& rec = s->protocol().localNode->record;
  EXPECT_EQ(rec.seqNum, seq + 1);
  EXPECT_EQ(rec.tryGet<Bytes>("multiaddrs"), encodeMultiaddrs(addrs));
  EXPECT_EQ(enr, rec);
  EXPECT_EQ(s->predicate()->ownShards(), predicate);
  EXPECT_EQ(records(capture, "ENR updated successfully with new multiaddress").size(), 1u);

  // Twelve names of 30 characters take 360 bytes, which is already more than the 300 bytes a node
  // record may have.
  std::vector<MultiAddress> tooMany(12, addr("/dns4/a-rather-long-name.example.org/tcp/8000/ws"));
  auto refused = s->updateAnnouncedMultiAddress(tooMany);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(), "failed to update multiaddress in ENR: Record exceeds maximum size");
  // The refused update changes neither the record nor the copy the hook keeps.
  EXPECT_EQ(s->protocol().localNode->record, enr);
}

// ---- lifecycle ----

TEST_F(Discv5Test, StopDuringLookupAndDuringPause) {
  for (bool inLookup : {true, false}) {
    SCOPED_TRACE(inLookup ? "during the lookup" : "during the pause");
    // Never completes by itself, so in the first round the loop can only leave the lookup by being
    // cancelled.
    auto hanging = Future<std::vector<Rc<Node>>>::init("test.lookup");
    int lookups = 0;
    Discv5Tuning t;
    // Long enough that no second lookup starts during the test; stop() has to cut the pause short
    // rather than wait for it.
    t.searchPause = seconds(60);
    t.lookup = [&](discv5::Protocol&) {
      ++lookups;
      return inLookup ? hanging
                      : Future<std::vector<Rc<Node>>>::completedWith(std::vector<Rc<Node>>{});
    };
    auto s = service(ownRecord({0}), {}, t);
    ASSERT_TRUE(waitFor(s->start()).isOk());
    ASSERT_TRUE(spinUntil([&] { return lookups == 1; }));
    waitFor(s->stop());
    EXPECT_EQ(s->runningTasks(), 0u);
    EXPECT_TRUE(noReader());
    if (inLookup) {
      EXPECT_TRUE(hanging.cancelled());
    }
  }
}

TEST_F(Discv5Test, RestartMakesAFreshProtocolThatContinuesTheRecord) {
  int lookups = 0;
  Discv5Tuning t;
  t.searchPause = milliseconds(10);
  t.lookup = [&](discv5::Protocol&) {
    ++lookups;
    return Future<std::vector<Rc<Node>>>::completedWith(std::vector<Rc<Node>>{});
  };
  auto s = service(ownRecord({0}), {record(1, {})}, t);
  Record enr;
  s->setRecordHook([&](const Record& r) { enr = r; });
  ASSERT_TRUE(waitFor(s->start()).isOk());
  ASSERT_TRUE(s->updateAnnouncedMultiAddress({}).isOk());
  // After the stop this protocol's record can still be read. Once the service has started again,
  // the pointer is only compared and not followed.
  discv5::Protocol* first = &s->protocol();
  const uint64_t seq = first->localNode->record.seqNum;
  waitFor(s->stop());
  EXPECT_EQ(enr, first->localNode->record);

  ASSERT_TRUE(waitFor(s->start()).isOk());
  EXPECT_NE(&s->protocol(), first);
  // The new protocol goes on from the last record with the next number. Other nodes keep the
  // record with the higher number, so starting again from 1 would leave them with the old one.
  EXPECT_EQ(s->protocol().localNode->record.seqNum, seq + 1);
  EXPECT_EQ(s->bootstrapRecords(), std::vector<Record>{record(1, {})});
  EXPECT_EQ(s->runningTasks(), 2u);
  // One loop: the lookups come one pause apart, not two at a time.
  const int at = lookups;
  spinFor(milliseconds(100));
  // In 100 ms with a 10 ms pause one loop makes about 10 lookups, plus one at the edge. A second
  // loop left over from the first start would bring about twice as many.
  EXPECT_LE(lookups - at, 11);
  emit(SubscriptionKind::PubsubSub, topics({4})[0]);
  ASSERT_TRUE(spinUntil([&] { return recordShards(s->protocol().localNode->record).size() == 2; }));
  EXPECT_EQ(records(capture, "ENR updated successfully").size(), 1u) << "one listener";
  EXPECT_EQ(enr, s->protocol().localNode->record);
  waitFor(s->stop());
  EXPECT_EQ(enr, s->protocol().localNode->record);
}

TEST_F(Discv5Test, AFailingLookupIsCountedAndTheLoopGoesOn) {
  int lookups = 0;
  Discv5Tuning t;
  t.searchPause = milliseconds(30);
  t.lookup = [&](discv5::Protocol&) {
    ++lookups;
    auto f = Future<std::vector<Rc<Node>>>::init("test.lookup");
    // The future has already failed when the loop gets it, so no waiting is involved.
    f.fail(ValueError("lookup broke"));
    return f;
  };
  const double before = seriesValue("ravo_discv5_errors", {"LookupFailure"});
  auto s = service(ownRecord({0}), {}, t);
  ASSERT_TRUE(waitFor(s->start()).isOk());
  // Three lookups show that the loop survived at least two failures.
  ASSERT_TRUE(spinUntil([&] { return lookups >= 3; }));
  waitFor(s->stop());
  // Compared after the stop, when the number of lookups no longer changes: each lookup adds
  // exactly one to the metric and one record to the log.
  EXPECT_EQ(seriesValue("ravo_discv5_errors", {"LookupFailure"}), before + lookups);
  auto failed = records(capture, "discv5 lookup failed");
  ASSERT_EQ(failed.size(), size_t(lookups));
  EXPECT_THAT(failed[0], HasSubstr("\"error\":\"lookup broke\""));
}

}  // namespace
}  // namespace ravo::testing
