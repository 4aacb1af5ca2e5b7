// Nodes of ours that find their peers through discv5, end to end: whole
// applications made by `Ravo.new` and started by `startRavo`, each on its own
// 127.0.0.N with NAT "none", the colocation limit off and real protocols. The
// first node has no bootstrap record; the others know only the "enr:" text it
// published. They find one another through the first node's table, their peer
// managers dial them, their records follow their subscriptions, and a light
// node learns them by peer exchange.
#include <gmock/gmock.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "discovery/eth/p2p/discoveryv5/protocol_support.h"
#include "json_lite.h"
#include "ravo/discovery/ravo_discv5.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/factory/networks_config.h"
#include "ravo/factory/preset_deployment_placeholders.h"
#include "ravo/node/api/relay_api.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

// Where a node's relay handler writes the payloads it is handed.
struct Inbox {
  std::vector<std::string> payloads;
  size_t count(const std::string& p) const {
    return size_t(std::count(payloads.begin(), payloads.end(), p));
  }
};

Rc<AppCallbacks> handlerInto(Inbox* inbox) {
  auto cb = makeRc<AppCallbacks>();
  cb->relayHandler = [inbox](PubsubTopic, RavoMessage m) -> Future<void> {
    inbox->payloads.emplace_back(m.payload.begin(), m.payload.end());
    co_return;
  };
  return cb;
}

RavoDiscoveryV5& serviceOf(const Rc<Ravo>& app) {
  auto* service = dynamic_cast<RavoDiscoveryV5*>(app->ravoDiscv5.get());
  RAVO_ASSERT(service != nullptr, "the application runs our discv5 service");
  return *service;
}

// `command` in a shell on a thread of its own, while this thread's loop keeps
// serving the nodes it talks to; its standard output.
std::string runBesideTheLoop(const std::string& command) {
  std::string out;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }, seconds(30))) << command;
  runner.join();
  return out;
}

std::string discv5PeerTool() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ravo_discv5_peer")
      .string();
}

// The record at `enr` as its node answers FINDNODE [0] to our own discovery
// tool: the tool's answer line.
Json askRecordOf(const std::string& enr, const std::string& toolIp) {
  const std::string out =
      runBesideTheLoop("printf 'findnode %s 0\\n' '" + enr + "' | " + discv5PeerTool() +
                       " --bind " + toolIp + ":" + std::to_string(freeUdpPort(toolIp)));
  // The tool's own record first, then the answer.
  auto eol = out.find('\n');
  EXPECT_NE(eol, std::string::npos) << out;
  return Json::parse(out.substr(eol + 1));
}

std::string interopDir() {
  return testdataPath("../interop/discv5");
}

bool enrPackageAvailable() {
  return std::system("command -v node >/dev/null 2>&1") == 0 &&
         std::filesystem::exists(interopDir() + "/node_modules/@chainsafe/enr");
}

// `enr` decoded by @chainsafe/enr: its seq, its "rs" and "rsv" fields in hex
// (empty when absent) and its own text form.
Json decodeWithChainsafe(const std::string& enr) {
  const std::string script =
      "import '../polyfill.mjs';"
      "import { ENR } from '@chainsafe/enr';"
      "const e = ENR.decodeTxt(process.argv[1]);"
      "const hex = (k) => e.kvs.has(k) ? Buffer.from(e.kvs.get(k)).toString('hex') : '';"
      "console.log(JSON.stringify({seq: String(e.seq), rs: hex('rs'), rsv: hex('rsv'),"
      " enr: e.encodeTxt()}));";
  std::string cmd =
      "cd '" + interopDir() + "' && node --input-type=module -e \"" + script + "\" '" + enr + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  return Json::parse(out);
}

class DiscoveryE2eTest : public AppTest {
 protected:
  DiscoveryE2eTest() { realNetwork = true; }

  AppEnv realEnv() {
    auto e = appEnv();
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    e.services.setupDiscoveryV5 = defaultAppEnv().services.setupDiscoveryV5;
    return e;
  }

  // Relay and discv5 on.
  RavoConfRef discv5Conf(const std::string& ip, std::vector<std::string> bootstrap) {
    return discv5NodeConf(ip, std::move(bootstrap), [](RavoConfBuilder& b) { b.withRelay(true); });
  }

  Rc<Ravo> started(RavoConfRef c, Rc<AppCallbacks> callbacks = nullptr) {
    return startedApp(c, realEnv(), callbacks);
  }

  // A, then B, C and D with A's published record as their only bootstrap.
  std::vector<Rc<Ravo>> fourNodes(std::vector<Inbox>* inboxes = nullptr,
                                  std::function<void(size_t, RavoConf&)> tweak = {}) {
    std::vector<Rc<Ravo>> nodes;
    for (size_t i = 0; i < 4; ++i) {
      auto c = discv5Conf("127.0.0." + std::to_string(61 + i),
                          i == 0 ? std::vector<std::string>{}
                                 : std::vector<std::string>{toURI(nodes[0]->node->enr)});
      if (tweak) tweak(i, *c);
      auto app = started(c, inboxes ? handlerInto(&(*inboxes)[i]) : nullptr);
      if (!app) return {};
      nodes.push_back(app);
    }
    return nodes;
  }

  static bool holds(const Rc<Ravo>& n, const Rc<Ravo>& other) {
    auto info = getPeer(*n->node->sw->peerStore, peerId(*other->node));
    return info && info->origin == PeerOrigin::Discv5 && info->enr &&
           *info->enr == other->node->enr;
  }
  static bool everyoneHoldsEveryone(const std::vector<Rc<Ravo>>& nodes) {
    for (const auto& n : nodes)
      for (const auto& other : nodes)
        if (n != other && !holds(n, other)) return false;
    return true;
  }

  // Who holds whom, in the peer store and in the discv5 table (seen marked
  // "*"): what a failed wait prints.
  static std::string picture(const std::vector<Rc<Ravo>>& nodes) {
    auto name = [&](const PeerId& id) {
      for (size_t i = 0; i < nodes.size(); ++i)
        if (peerId(*nodes[i]->node) == id) return std::string(1, char('A' + i));
      return shortLog(id);
    };
    std::string out;
    for (size_t i = 0; i < nodes.size(); ++i) {
      out += std::string("\n") + char('A' + i) + " store:";
      for (const auto& p : ravo::peers(*nodes[i]->node->sw->peerStore))
        out += " " + name(p->peerId) + "/" + toString(p->origin) + (p->enr ? "" : "/no-enr");
      out += " connected:";
      for (const auto& p : ravo::peers(*nodes[i]->node->sw->peerStore))
        if (isConnected(*nodes[i]->node->sw->peerStore, p->peerId)) out += " " + name(p->peerId);
      out += " table:";
      for (const auto& b : serviceOf(nodes[i]).protocol().routingTable.buckets())
        for (const auto& n : b.nodes)
          if (auto peer = toRemotePeerInfo(n->record); peer.isOk())
            out += " " + name(peer.value()->peerId) + (n->seen ? "*" : "");
    }
    return out;
  }

  // Stopped: nothing of its discovery runs or reads the subscription queue.
  static void expectQuiet(const Rc<Ravo>& app) {
    auto& service = serviceOf(app);
    EXPECT_FALSE(service.listening());
    EXPECT_EQ(service.runningTasks(), 0u);
    EXPECT_EQ(service.protocol().runningTasks(), 0u);
    auto& queue = *app->node->topicSubscriptionQueue;
    queue.emit({SubscriptionKind::ContentSub, "probe"});
    EXPECT_EQ(queue.len(), 0u) << "a reader is still registered";
  }
};

RavoMessage message(const std::string& text) {
  RavoMessage m;
  m.payload = Bytes(text.begin(), text.end());
  m.contentTopic = "/app/1/chat/proto";
  m.timestamp = getNowInNanosecondTime();
  return m;
}

// Three nodes that know only the first one's published record find one
// another through its table, their peer managers connect them, and they relay
// among themselves once the first node has gone.
TEST_F(DiscoveryE2eTest, NodesFindOneAnotherFromOnePublishedRecord) {
  LogCapture capture;
  std::vector<Inbox> inboxes(4);
  auto nodes = fourNodes(&inboxes);
  ASSERT_EQ(nodes.size(), 4u);
  ASSERT_TRUE(eventually([&] { return everyoneHoldsEveryone(nodes); }, seconds(30)))
      << picture(nodes);

  // The record each node announced is the one it publishes and the one its
  // `enr` holds (which the C interface's `ravo_get_my_enr` answers).
  auto discoverable = logRecords(capture, "Discv5: discoverable ENR ");
  ASSERT_EQ(discoverable.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Record& published = serviceOf(nodes[i]).protocol().localNode->record;
    EXPECT_EQ(nodes[i]->node->enr, published) << i;
    EXPECT_THAT(discoverable[i], HasSubstr("\"enrUri\":\"" + toURI(published) + "\"")) << i;
  }

  const std::vector<Rc<Ravo>> rest(nodes.begin() + 1, nodes.end());
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& n : rest)
          for (const auto& other : rest)
            if (n != other && !isConnected(*n->node->sw->peerStore, peerId(*other->node)))
              return false;
        return true;
      },
      seconds(30)))
      << picture(nodes);

  waitFor(stop(nodes[0]));
  expectQuiet(nodes[0]);
  const std::string topic = "/ravo/2/rs/0/0";
  const auto& c = nodes[2];
  // C's mesh holds B and D, and no more the node that went.
  ASSERT_TRUE(eventually(
      [&] {
        auto mesh = c->node->ravoRelay->getPeersInMesh(topic);
        if (mesh.isErr()) return false;
        std::set<PeerId> ids(mesh.value().begin(), mesh.value().end());
        return ids == std::set<PeerId>{peerId(*nodes[1]->node), peerId(*nodes[3]->node)};
      },
      seconds(30)));
  ASSERT_TRUE(waitFor(publish(c->node, some(topic), message("from c"))).isOk());
  ASSERT_TRUE(
      eventually([&] { return inboxes[1].count("from c") > 0 && inboxes[3].count("from c") > 0; }));
  // Any second copy would have come by now.
  waitFor(sleepAsync(milliseconds(300)));
  EXPECT_EQ(inboxes[1].count("from c"), 1u);
  EXPECT_EQ(inboxes[3].count("from c"), 1u);

  for (const auto& n : rest) {
    waitFor(stop(n));
    expectQuiet(n);
    EXPECT_EQ(n->node->tasks.running(), 0u);
  }
}

// A subscription made at run time reaches the record that the node publishes,
// as another discovery node reads it and an independent decoder decodes it.
TEST_F(DiscoveryE2eTest, ThePublishedRecordFollowsTheSubscriptions) {
  RAVO_REQUIRE(enrPackageAvailable(), "node or @chainsafe/enr missing");
  auto b = started(discv5Conf("127.0.0.71", {}));
  ASSERT_TRUE(b);
  const uint64_t seq = b->node->enr.seqNum;
  const std::string rsBefore =
      toHex(toIndicesList(RelayShards::init(0, std::vector<uint16_t>{0}).value()).value());
  ASSERT_EQ(decodeWithChainsafe(toURI(b->node->enr))["rs"].str, rsBefore);

  auto noop = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
  ASSERT_TRUE(subscribe(*b->node, {SubscriptionKind::PubsubSub, "/ravo/2/rs/0/5"}, noop).isOk());
  ASSERT_TRUE(eventually([&] { return b->node->enr.seqNum > seq; }));

  Json answer = askRecordOf(toURI(b->node->enr), "127.0.0.72");
  ASSERT_TRUE(answer["ok"].b) << answer["error"].str;
  ASSERT_EQ(answer["records"].size(), 1u);
  const std::string published = answer["records"][size_t(0)]["enr"].str;
  EXPECT_EQ(published, toURI(b->node->enr)) << "the node's enr is the record it publishes";

  Json decoded = decodeWithChainsafe(published);
  EXPECT_EQ(decoded["enr"].str, published);
  EXPECT_EQ(decoded["seq"].str, std::to_string(seq + 1));
  EXPECT_EQ(
      decoded["rs"].str,
      toHex(toIndicesList(RelayShards::init(0, std::vector<uint16_t>{0, 5}).value()).value()));
  EXPECT_EQ(decoded["rsv"].str, "");

  waitFor(stop(b));
  expectQuiet(b);
}

// A light node that asks B by peer exchange, once the network has formed,
// gets the records of the nodes B found by discv5.
TEST_F(DiscoveryE2eTest, ALightNodeLearnsWhatTheNetworkFoundByPeerExchange) {
  auto nodes = fourNodes(nullptr, [](size_t i, RavoConf& c) { c.peerExchangeService = i == 1; });
  ASSERT_EQ(nodes.size(), 4u);
  ASSERT_TRUE(eventually([&] { return everyoneHoldsEveryone(nodes); }, seconds(30)))
      << picture(nodes);
  const auto& b = nodes[1];
  // B's cache takes its discv5 peers by its own clock; its fill steps are 1 s.
  ASSERT_TRUE(eventually(
      [&] {
        auto* px = dynamic_cast<RavoPeerExchange*>(b->node->ravoPeerExchange.get());
        return px && px->enrCache.size() == 3;
      },
      seconds(5)));

  auto light = conf("127.0.0.75");
  light->remotePeerExchangeNode =
      some(toString(b->node->announcedAddresses.at(0)) + "/p2p/" + toString(peerId(*b->node)));
  auto l = started(light);
  ASSERT_TRUE(l);
  for (size_t i : {0u, 2u, 3u}) {
    auto info = getPeer(*l->node->sw->peerStore, peerId(*nodes[i]->node));
    ASSERT_TRUE(info) << i;
    EXPECT_EQ(info->origin, PeerOrigin::PeerExchange) << i;
    ASSERT_TRUE(info->enr) << i;
    EXPECT_EQ(*info->enr, nodes[i]->node->enr) << i;
  }
}

// The built-in preset with relay off needs nothing this build lacks: its
// discv5 listens with the three placeholder records as bootstrap, each handed
// to the peer manager.
TEST_F(DiscoveryE2eTest, ThePresetWithRelayOffRunsDiscv5) {
  auto b = RavoConfBuilder::init();
  b.withNetworkConf(TheRavoNetworkConf());
  b.withRelay(false);
  b.discv5Conf.withUdpPort(freeUdpPort("127.0.0.45"));
  auto built = b.build(*testRng("preset"));
  ASSERT_TRUE(built.isOk()) << built.error();
  RavoConfRef c = built.value();
  c->endpointConf.p2pListenAddress = parseIpAddress("127.0.0.45");
  c->endpointConf.p2pTcpPort = 0;
  c->endpointConf.natStrategy = "none";
  c->dnsAddrsNameServers = {parseIpAddress("127.0.0.1")};
  auto app = started(c);
  ASSERT_TRUE(app && app->ravoDiscv5);
  auto records = app->ravoDiscv5->bootstrapRecords();
  ASSERT_EQ(records.size(), kSelvonBootstrapNodePlaceholders.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(toURI(records[i]), kSelvonBootstrapNodePlaceholders[i]);
    auto peer = toRemotePeerInfo(records[i]).value();
    auto held = getPeer(*app->node->sw->peerStore, peer->peerId);
    ASSERT_TRUE(held) << i;
    EXPECT_EQ(held->origin, PeerOrigin::Discv5) << i;
  }
}

}  // namespace
}  // namespace ravo::testing
