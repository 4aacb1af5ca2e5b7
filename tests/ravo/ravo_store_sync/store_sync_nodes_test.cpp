// Store nodes of ours over TCP, Noise and yamux on 127.0.0.N, each first alone
// with messages of its own, converge once they know each other.
#include <gtest/gtest.h>

#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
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
};

TEST_F(StoreSyncNodesTest, TwoNodesApartConverge) {
  const node::Timestamp now = getNowInNanosecondTime();
  std::vector<RavoMessage> union_, onA, onB;
  for (int i = 0; i < 120; ++i) {
    RavoMessage m = message(i, now - seconds(600).nanos() + i * seconds(4).nanos());
    bool inA = !(i >= 40 && i < 60) && i % 11 != 5;  // a clustered gap, and some others
    bool inB = i < 100 && i % 7 != 3;                // the newest minutes missing
    if (!inA && !inB) continue;
    union_.push_back(m);
    if (inA) onA.push_back(m);
    if (inB) onB.push_back(m);
  }
  // Outside the window: stays where it is.
  RavoMessage oldA = message(200, now - seconds(7200).nanos());
  RavoMessage oldB = message(201, now - seconds(7200).nanos());
  onA.push_back(oldA);
  onB.push_back(oldB);
  const double unsolicited = rejected("unsolicited"), topic = rejected("topic"),
               invalid = rejected("invalid");

  TestNode& a = storeNode("sync a", "127.0.0.2", onA);
  TestNode& b = storeNode("sync b", "127.0.0.3", onB);
  know(a, b);
  know(b, a);
  const std::vector<size_t> once(union_.size(), 1);
  for (int i = 0; i < 600 && (copies(a, union_) != once || copies(b, union_) != once); ++i)
    waitFor(sleepAsync(milliseconds(50)));
  EXPECT_EQ(copies(a, union_), once);
  EXPECT_EQ(copies(b, union_), once);
  EXPECT_EQ(copies(a, {oldB}), std::vector<size_t>{0});
  EXPECT_EQ(copies(b, {oldA}), std::vector<size_t>{0});
  EXPECT_EQ(rejected("unsolicited"), unsolicited);
  EXPECT_EQ(rejected("topic"), topic);
  EXPECT_EQ(rejected("invalid"), invalid);
}

}  // namespace
}  // namespace ravo::testing
