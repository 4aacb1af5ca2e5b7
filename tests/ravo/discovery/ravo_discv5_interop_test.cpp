// The node's discv5 service among independent @chainsafe/discv5 nodes (black
// boxes, run by tests/interop/discv5/discv5_peer.mjs), each on its own
// 127.0.0.N with a record of one kind: the search loop hands the peer manager
// exactly the records that pass the shard predicate and convert, and a
// JavaScript node reads our record, after a shard update, by FINDNODE [0].
// The REST routes' discovery handler, on our service among them, finds a peer
// by the capability its record announces.
// These nodes speak the standard protocol id, so our service takes "discv5"
// here. Skipped when node or the packages are missing.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <set>

#include "discovery/eth/p2p/discoveryv5/protocol_support.h"
#include "js_peer.h"
#include "json_lite.h"
#include "ravo/discovery/ravo_discv5.h"
#include "ravo/ravo_api/handlers.h"
#include "ravo/node/peer_manager/pm_fixture.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

std::string peerScript() {
  return testdataPath("../interop/discv5/discv5_peer.mjs");
}

// One JavaScript node; its record's text is its first line, then each command
// line gets one JSON line. Closing its stdin ends it.
class JsDiscv5Node {
 public:
  explicit JsDiscv5Node(const std::vector<std::string>& args) : child_(peerScript(), args) {
    enr = line();
  }
  Json command(const std::string& text) {
    child_.writeLine(text);
    Json answer = Json::parse(line());
    EXPECT_TRUE(answer["ok"].b) << text << ": " << answer["error"].str;
    return answer;
  }
  void endInput() { child_.endInput(); }
  std::string enr;

 private:
  // The next line, while the test's loop runs.
  std::string line() {
    std::string out;
    bool taken = false;
    const bool got = spinUntil(
        [&] {
          if (taken) return true;
          child_.readAvailable(pending_);
          auto eol = pending_.find('\n');
          if (eol == std::string::npos) return false;
          out = pending_.substr(0, eol);
          pending_.erase(0, eol + 1);
          taken = true;
          return true;
        },
        seconds(20));
    EXPECT_TRUE(got) << "no line from the JavaScript node";
    return out;
  }
  NodeChild child_;
  std::string pending_;
};

std::string rsHex(uint16_t cluster, std::vector<uint16_t> ids) {
  return toHex(toIndicesList(RelayShards::init(cluster, ids).value()).value());
}

class Discv5Interop : public PeerManagerTest {
 protected:
  void SetUp() override {
    struct stat st;
    if (std::system("command -v node >/dev/null 2>&1") != 0 ||
        stat(testdataPath("../interop/discv5/node_modules/@chainsafe/discv5").c_str(), &st) != 0)
      RAVO_MISSING("node or the discv5 interop packages missing");
    PeerManagerTest::SetUp();
    makeNode();
  }
  void TearDown() override {
    if (service) {
      waitFor(service->stop());
      EXPECT_EQ(service->runningTasks(), 0u);
    }
    for (auto& j : js) j->endInput();
    js.clear();
    PeerManagerTest::TearDown();
  }
  JsDiscv5Node& node(const std::string& ip, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--bind", ip + ":" + std::to_string(freeUdpPort(ip)), "--protocol-id", "discv5"});
    js.push_back(std::make_unique<JsDiscv5Node>(std::move(args)));
    return *js.back();
  }

  // Lookups toward each of these records in turn. A random lookup meets a
  // record that lies close to the one node that knows it only by chance; these
  // meet every record, so the tests are about what the service does with them.
  static Discv5Tuning towardEach(const std::vector<std::string>& enrs) {
    std::vector<NodeId> targets;
    for (const auto& e : enrs) {
      Record r;
      EXPECT_TRUE(fromURI(r, e));
      targets.push_back(Node::fromRecord(r)->id);
    }
    Discv5Tuning tuning;
    tuning.lookup = [targets, next = size_t(0)](discv5::Protocol& p) mutable {
      return Future<std::vector<Rc<Node>>>(
          p.query(targets[next++ % targets.size()], discv5::QueryRandomK));
    };
    return tuning;
  }

  // Our service on 127.0.0.1, bootstrapped with `boot`, started.
  void startService(const std::string& bootEnr, Discv5Tuning tuning = {}) {
    Record bootRecord;
    ASSERT_TRUE(fromURI(bootRecord, bootEnr));
    RavoDiscoveryV5Config conf;
    conf.discv5Config = discv5::DiscoveryConfig::init(100, 100, 5, 256);
    conf.discv5Config->protocolId = discv5ProtocolId;
    conf.address = parseIpAddress("127.0.0.1");
    conf.port = freeUdpPort("127.0.0.1");
    conf.privateKey = testEthKey(100);
    conf.bootstrapRecords = {bootRecord};
    const Record own = Record::init(1, testEthKey(100), conf.address, std::nullopt, conf.port,
                                    {bytesField("rs", hexToSeqByte(rsHex(1, {0, 3}))),
                                     bytesField("ravo2", {0x01})})
                           .value();
    auto made = RavoDiscoveryV5::create(testRng("interop"), conf, own, pm, queue, tuning);
    ASSERT_TRUE(made.isOk()) << made.error();
    service = made.value();
    ASSERT_TRUE(waitFor(service->start()).isOk());
  }

  Rc<AsyncEventQueue<SubscriptionEvent>> queue = makeRc<AsyncEventQueue<SubscriptionEvent>>(0);
  std::vector<std::unique_ptr<JsDiscv5Node>> js;
  Rc<RavoDiscoveryV5> service;
};

TEST_F(Discv5Interop, SearchLoopKeepsWhatPassesAndConverts) {
  struct Kind {
    const char* what;
    std::vector<std::string> args;
    bool handedOn;
  } kinds[] = {
      {"our cluster, a shared shard in rs",
       {"--tcp", "60001", "--field", "ravo2=01", "--field",
        "rs=00010300030002"
        "0002"},
       true},
      {"our shard in rsv",
       {"--tcp", "60002", "--field", "ravo2=01", "--field",
        "rsv=" +
            toHex(toBitVector(RelayShards::init(1, std::vector<uint16_t>{0}).value()).value())},
       true},
      // Its "udp" port gives the peer a UDP address: the conversion keeps it.
      {"the first kind without tcp",
       {"--field", "ravo2=01", "--field", "rs=" + rsHex(1, {3})},
       true},
      {"another cluster",
       {"--tcp", "60004", "--field", "ravo2=01", "--field", "rs=" + rsHex(2, {3})},
       false},
      {"no capability field", {"--tcp", "60005", "--field", "rs=" + rsHex(1, {3})}, false},
      {"no shard field", {"--tcp", "60006", "--field", "ravo2=01"}, false},
  };
  std::vector<std::string> bootArgs{"--tcp", "60000"};
  std::vector<std::string> enrs;
  int n = 31;
  for (const auto& k : kinds) {
    auto& j = node("127.0.0." + std::to_string(n++), k.args);
    enrs.push_back(j.enr);
    bootArgs.insert(bootArgs.end(), {"--bootstrap", j.enr});
  }
  auto& boot = node("127.0.0.30", bootArgs);

  auto peerIdOfText = [](const std::string& text) {
    Record r;
    EXPECT_TRUE(fromURI(r, text));
    return toRemotePeerInfo(r).value()->peerId;
  };
  std::set<PeerId> expected{peerIdOfText(boot.enr)};
  for (size_t i = 0; i < std::size(kinds); ++i)
    if (kinds[i].handedOn) expected.insert(peerIdOfText(enrs[i]));

  const double noShard = seriesValue("ravo_discv5_errors", {"NoShardInfo"});
  const double two = seriesValue("ravo_discv5_discovered_per_shard", {"2"});
  Discv5Tuning tuning = towardEach(enrs);
  tuning.searchPause = milliseconds(100);
  startService(boot.enr, tuning);
  ASSERT_TRUE(service);

  auto held = [&] {
    std::set<PeerId> ids;
    for (const auto& p : ravo::peers(store())) ids.insert(p->peerId);
    return ids;
  };
  EXPECT_TRUE(spinUntil([&] { return held() == expected; }, seconds(25)));
  spinFor(milliseconds(300));
  EXPECT_EQ(held(), expected);
  for (const auto& p : ravo::peers(store())) EXPECT_EQ(p->origin, PeerOrigin::Discv5);
  // The record without "tcp" is a peer at its UDP address.
  auto noTcp = pm->getPeer(peerIdOfText(enrs[2]));
  ASSERT_TRUE(noTcp);
  ASSERT_EQ(noTcp->addrs.size(), 1u);
  EXPECT_THAT(toString(noTcp->addrs[0]), ::testing::StartsWith("/ip4/127.0.0.33/udp/"));
  EXPECT_GT(seriesValue("ravo_discv5_errors", {"NoShardInfo"}), noShard);
  const double twos = seriesValue("ravo_discv5_discovered_per_shard", {"2"}) - two;
  EXPECT_GT(twos, 0);
  EXPECT_EQ(int(twos) % 2, 0) << "shard 2 is listed twice in its record";

  // The record follows a subscription, and a JavaScript node reads it back.
  const uint64_t seq = service->protocol().localNode->record.seqNum;
  queue->emit({SubscriptionKind::PubsubSub, "/ravo/2/rs/1/5"});
  ASSERT_TRUE(spinUntil([&] { return service->protocol().localNode->record.seqNum == seq + 1; }));
  const std::string ours = toURI(service->protocol().localNode->record);
  Json answer = boot.command("findnode " + ours + " 0");
  ASSERT_EQ(answer["records"].size(), 1u);
  EXPECT_EQ(answer["records"][size_t(0)]["enr"].str, ours);
  EXPECT_EQ(answer["records"][size_t(0)]["seq"].str, std::to_string(seq + 1));
}

TEST_F(Discv5Interop, TheRestDiscoveryHandlerFindsAPeerByCapability) {
  auto bits = [](bool filter, bool store) {
    return "ravo2=" + toHex(std::vector<uint8_t>{
                          CapabilitiesBitfield::init(false, filter, store, false).bits});
  };
  // Both on a shard of ours, which the service's shard predicate asks for.
  const std::string rs = "rs=" + rsHex(1, {0});
  auto& filterNode =
      node("127.0.0.41", {"--tcp", "60011", "--field", bits(true, false), "--field", rs});
  auto& storeNode =
      node("127.0.0.42", {"--tcp", "60012", "--field", bits(false, true), "--field", rs});
  auto& boot = node("127.0.0.40", {"--tcp", "60010", "--bootstrap", filterNode.enr, "--bootstrap",
                                   storeNode.enr});
  startService(boot.enr, towardEach({filterNode.enr, storeNode.enr}));
  ASSERT_TRUE(service);
  auto idOf = [](const std::string& text) {
    Record r;
    EXPECT_TRUE(fromURI(r, text));
    return toRemotePeerInfo(r).value()->peerId;
  };
  struct Row {
    Capabilities cap;
    PeerId want;
  };
  const Row rows[] = {{Capabilities::Filter, idOf(filterNode.enr)},
                      {Capabilities::Store, idOf(storeNode.enr)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(toString(row.cap));
    auto handler = defaultDiscoveryHandler(service, row.cap);
    // Each lookup meets one of the two nodes.
    std::optional<RemotePeerInfoRef> found;
    for (int lookup = 0; lookup < 20 && !found; ++lookup) {
      auto result = waitFor(handler());
      ASSERT_TRUE(result.isOk()) << result.error();
      found = result.value();
    }
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->peerId, row.want);
    EXPECT_EQ(toString((*found)->addrs.front()).rfind("/ip4/127.0.0.4", 0), 0u);
  }
}

}  // namespace
}  // namespace ravo::testing
