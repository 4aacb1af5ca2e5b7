// Store nodes of ours over TCP, Noise and yamux on 127.0.0.N, each first alone
// with messages of its own, converge once they know each other.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "interop/js_light_peer.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/factories.h"
#include "ravo/ravo_store_sync/protocols_metrics.h"
#include "ravo/ravo_store_sync/sync_metrics_support.h"

namespace ravo::testing {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/1/0";

RavoMessage message(int i, node::Timestamp t) {
  RavoMessage m;
  m.payload = {static_cast<uint8_t>(i), 0x5a};
  m.contentTopic = "/app/1/sync/proto";
  m.timestamp = t;
  return m;
}

class StoreSyncNodesTest : public NodeTest {
 protected:
  void SetUp() override { archiveBackend = ArchiveBackend::Sqlite; }

  TestNode& storeNode(const std::string& label, const std::string& ip,
                      const std::vector<RavoMessage>& held) {
    TestNode& t = makeNode(label, ip);
    addStoreSyncFactories(t.node->factories);
    EXPECT_TRUE(mountArchive(*t.node, archiveDriver(label), nullptr).isOk());
    for (const auto& m : held)
      EXPECT_TRUE(
          waitFor(t.node->ravoArchive->syncMessageIngress(computeMessageHash(Topic, m), Topic, m))
              .isOk());
    auto mounted = waitFor(mountStoreSync(t.node, 1, {0}, {}, 3600, 1, 2));
    EXPECT_TRUE(mounted.isOk()) << mounted.error();
    waitFor(start(t.node));
    return t;
  }

  static void know(TestNode& from, TestNode& to) {
    auto info = RemotePeerInfo::init(to->sw->peerInfo->peerId, to->sw->peerInfo->listenAddrs);
    for (auto codec : {SyncReconciliationCodec, SyncTransferCodec})
      from->peerManager->addServicePeer(info, std::string(codec));
  }

  // How many times the archive holds each message.
  static std::vector<size_t> copies(TestNode& t, const std::vector<RavoMessage>& msgs) {
    std::vector<size_t> out;
    for (const auto& m : msgs) {
      ArchiveQuery q;
      q.includeData = true;
      q.hashes = {computeMessageHash(Topic, m)};
      auto r = waitFor(t->ravoArchive->findMessages(q));
      out.push_back(r.isOk() ? r.value().hashes.size() : 0);
    }
    return out;
  }
  // Each node first runs alone with the messages of the window that `holds`
  // gives it, and one of its own outside the window; then each knows every
  // other. After the periodic rounds every archive holds each message of the
  // union exactly once, nothing outside the window moved, no transfer was
  // refused, and further rounds transfer nothing.
  void convergeApart(const std::vector<std::function<bool(int)>>& holds) {
    const node::Timestamp now = getNowInNanosecondTime();
    std::vector<RavoMessage> union_;
    std::vector<std::vector<RavoMessage>> own(holds.size());
    for (int i = 0; i < 120; ++i) {
      RavoMessage m = message(i, now - seconds(600).nanos() + i * seconds(4).nanos());
      bool anywhere = false;
      for (size_t n = 0; n < holds.size(); ++n)
        if (holds[n](i)) {
          own[n].push_back(m);
          anywhere = true;
        }
      if (anywhere) union_.push_back(m);
    }
    std::vector<RavoMessage> old;
    for (size_t n = 0; n < holds.size(); ++n) {
      old.push_back(message(200 + static_cast<int>(n), now - seconds(7200).nanos()));
      own[n].push_back(old.back());
    }
    const double unsolicited = rejected("unsolicited"), topic = rejected("topic"),
                 invalid = rejected("invalid");
    std::vector<TestNode*> nodes;
    for (size_t n = 0; n < holds.size(); ++n)
      nodes.push_back(&storeNode("sync " + std::to_string(n),
                                 "127.0.0." + std::to_string(2 + n), own[n]));
    for (auto* from : nodes)
      for (auto* to : nodes)
        if (from != to) know(*from, *to);
    const std::vector<size_t> once(union_.size(), 1);
    auto converged = [&] {
      for (auto* t : nodes)
        if (copies(*t, union_) != once) return false;
      return true;
    };
    for (int i = 0; i < 1200 && !converged(); ++i) waitFor(sleepAsync(milliseconds(50)));
    for (size_t n = 0; n < nodes.size(); ++n) {
      EXPECT_EQ(copies(*nodes[n], union_), once) << n;
      for (size_t m = 0; m < nodes.size(); ++m)
        EXPECT_EQ(copies(*nodes[n], {old[m]}), std::vector<size_t>{n == m ? 1u : 0u}) << n << m;
    }
    EXPECT_EQ(rejected("unsolicited"), unsolicited);
    EXPECT_EQ(rejected("topic"), topic);
    EXPECT_EQ(rejected("invalid"), invalid);
    // Once the sessions that ran meanwhile are over, further ones move nothing.
    auto sessions = [] {
      return sampleOf(reconciliationRoundtrips(), "reconciliation_roundtrips_count", {});
    };
    auto sent = [] {
      return sampleOf(totalTransferMessagesExchanged(), "total_transfer_messages_exchanged_total",
                      {"sent"});
    };
    auto waitSessions = [&](double n) {
      const double until = sessions() + n * static_cast<double>(nodes.size());
      for (int i = 0; i < 1200 && sessions() < until; ++i) waitFor(sleepAsync(milliseconds(50)));
    };
    waitSessions(2);
    const double sentBefore = sent();
    waitSessions(4);
    EXPECT_EQ(sent(), sentBefore);
  }
};

TEST_F(StoreSyncNodesTest, TwoNodesApartConverge) {
  convergeApart({
      [](int i) { return !(i >= 40 && i < 60) && i % 11 != 5; },  // a clustered gap, and others
      [](int i) { return i < 100 && i % 7 != 3; },                // the newest minutes missing
  });
}

TEST_F(StoreSyncNodesTest, ThreeNodesApartConverge) {
  convergeApart({
      [](int i) { return !(i >= 40 && i < 60) && i % 11 != 5; },
      [](int i) { return i < 100 && i % 7 != 3; },
      [](int i) { return i % 3 == 0 || (i >= 50 && i < 70); },  // a third of all, and one run
  });
}

// Resident memory in KiB.
int64_t residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

// A js-libp2p peer pushes records it was never asked for and a payload that
// does not decode, while two of our nodes sync: nothing of it is archived,
// its stream is closed, and the honest sync goes on.
TEST_F(StoreSyncNodesTest, AHostileJsPeerIsHeldOff) {
  if (!JsLightPeer::available()) GTEST_SKIP() << "node or the interop packages missing";
  const node::Timestamp now = getNowInNanosecondTime();
  std::vector<RavoMessage> onA, onB, all;
  for (int i = 0; i < 40; ++i) {
    all.push_back(message(i, now - seconds(300).nanos() + i * seconds(5).nanos()));
    (i % 2 == 0 ? onA : onB).push_back(all.back());
  }
  TestNode& a = storeNode("sync a", "127.0.0.2", onA);
  JsLightPeer js;
  const std::string addr = jsonText(toString(a->sw->peerInfo->listenAddrs.at(0)) + "/p2p/" +
                                    toString(a->sw->peerInfo->peerId));
  js.command("dial", "\"addr\":" + addr);
  const int64_t rssBefore = residentKiB();
  const double unsolicited = rejected("unsolicited");

  const RavoMessage pushed = message(99, now - seconds(30).nanos());
  js.command("request", "\"addr\":" + addr + ",\"protocol\":\"" +
                            std::string(SyncTransferCodec) + "\",\"requestHex\":\"" +
                            toHex(encode(RavoMessageAndTopic{Topic, pushed}).buffer) +
                            "\",\"responses\":0");
  EXPECT_TRUE(eventually([&] { return rejected("unsolicited") == unsolicited + 1; }, seconds(30)));
  EXPECT_EQ(copies(a, {pushed}), std::vector<size_t>{0});

  // An item set whose elements descend: the session ends, the stream closed.
  const std::string unsorted = "000000640202" "32" + std::string(64, 'b') + "00" +
                               std::string(64, 'a') + "00";
  Json refused = js.attempt("request", "\"addr\":" + addr + ",\"protocol\":\"" +
                                           std::string(SyncReconciliationCodec) +
                                           "\",\"requestHex\":\"" + unsorted +
                                           "\",\"responses\":1,\"proto\":" +
                                           jsonText(jsPeerDir() + "/store_sync.proto") +
                                           ",\"responseType\":\"ravo.RavoMessageAndTopic\"");
  EXPECT_FALSE(refused["ok"].b);

  TestNode& b = storeNode("sync b", "127.0.0.3", onB);
  know(a, b);
  know(b, a);
  const std::vector<size_t> once(all.size(), 1);
  for (int i = 0; i < 600 && (copies(a, all) != once || copies(b, all) != once); ++i)
    waitFor(sleepAsync(milliseconds(50)));
  EXPECT_EQ(copies(a, all), once);
  EXPECT_EQ(copies(b, all), once);
  EXPECT_EQ(copies(a, {pushed}), std::vector<size_t>{0});
  // Far below what one undecoded payload could once make a session hold.
  EXPECT_LT(residentKiB() - rssBefore, 256 * 1024);
}

}  // namespace
}  // namespace ravo::testing
