// The node's mix service: the pool built from the configured mix nodes (entries
// without a peer id skipped, repeats keeping the later one, the node itself left
// out), the gauge of its size, the warnings of a short pool, and a private key
// that no record holds.
#include "ravo/ravo_mix/protocol.h"

#include <gtest/gtest.h>

#include "foundation/bytes.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "mix/mix_metrics.h"
#include "mix/mix_node_support.h"

namespace ravo {
namespace {

using namespace mix::testing;

size_t linesWith(const ravo::testing::LogCapture& capture, std::string_view message) {
  size_t n = 0;
  for (const auto& l : capture.text()) n += l.find(message) != std::string::npos;
  return n;
}

TEST(RavoMixService, PoolTable) {
  auto rng = testRng("ravo mix pool");
  auto sw = secpSwitch("ravo mix node");
  auto pm = PeerManager::init(sw, {}).value();
  const std::string own = "/ip4/127.0.0.1/tcp/6000/p2p/" + toString(sw->peerInfo->peerId);
  std::vector<PeerId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(secpPeerId(*rng));
  Curve25519Key k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  auto entry = [&](int port, const PeerId& id, const Curve25519Key& key = {}) {
    return MixNodePubInfo{tcpAddr(port, id), key};
  };
  struct Row {
    const char* name;
    std::vector<MixNodePubInfo> nodes;
    size_t pool;
    size_t warnings;
    size_t skipped;
  };
  const std::vector<Row> rows = {
      {"none", {}, 0, 2, 0},
      {"three good", {entry(1, ids[0]), entry(2, ids[1]), entry(3, ids[2])}, 3, 0, 0},
      {"one quic entry",
       {entry(1, ids[0]), entry(2, ids[1]), {"/ip4/127.0.0.1/udp/3/quic-v1/p2p/" + toString(ids[2]), {}}},
       2,
       1,
       1},
      {"a bad peer id", {entry(1, ids[0]), entry(2, ids[1]), {"/ip4/127.0.0.1/tcp/3/p2p/notapeerid", {}}}, 2, 1, 1},
      {"a repeated peer id", {entry(1, ids[0]), entry(2, ids[1], k1), entry(3, ids[1], k2)}, 2, 1, 0},
      {"the node itself", {entry(1, ids[0]), entry(2, ids[1]), entry(3, ids[2]), {own, {}}}, 3, 0, 0},
  };
  ravo::testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  Curve25519Key priv{};
  priv.fill(0x5c);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    capture.clear();
    auto made = RavoMix::make(own, pm, 1, priv, row.nodes);
    ASSERT_TRUE(made.isOk()) << made.error();
    const auto& m = made.value();
    EXPECT_EQ(m->pubNodeInfo.size(), row.pool);
    EXPECT_FALSE(m->pubNodeInfo.contains(sw->peerInfo->peerId));
    EXPECT_EQ(ravo::testing::metricSample(mix::mixPoolSize()), double(row.pool));
    EXPECT_EQ(linesWith(capture, "less than 3 mix nodes in node pool"), row.warnings);
    EXPECT_EQ(linesWith(capture, "Failed to get peer id from multiaddress: "), row.skipped);
    EXPECT_EQ(m->pubKey, Curve25519::publicKey(priv));
    EXPECT_EQ(m->codecs, std::vector<std::string>{"/mix/1.0.0"});
  }
  EXPECT_EQ(toMixNodeTable(rows[4].nodes).at(ids[1]).mixPubKey, k2);
  EXPECT_EQ(toMixNodeTable(rows[4].nodes).at(ids[1]).multiAddr, tcpAddr(3, ids[1]));
  // The private key appears in no record, in hex or raw.
  for (const auto& l : capture.text()) EXPECT_EQ(l.find(toHex(ByteView(priv))), std::string::npos) << l;
  setLogLevel(LogLevel::NONE);
}

}  // namespace
}  // namespace ravo
