// Helpers of the pub/sub tests: metric samples by name and label, and
// `FloodNode`, a switch of ours with a flood router mounted and a topic handler
// that records what it is given (`RouterNode`, shared with the gossip router's
// node).
#pragma once

#include <string>
#include <string_view>

#include "dravent/loop_support.h"
#include "foundation/metrics_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/pubsub/floodsub.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/switch_support.h"
#include "libp2p/varint.h"

namespace ravo::testing {

// The "_total" sample of a counter (or the sample of a gauge) under the label
// value, or without labels; 0 when there is none.
inline double sampleValue(Collector& c, std::string_view label = {}) {
  return metricSample(c, label);
}

inline double counterTotal(Collector& c, std::string_view label = {}) {
  return sampleValue(c, label);
}

// A counter labelled with the bound that counted ("address" or "total"):
// both bounds' samples together.
inline double boundsTotal(Collector& c) {
  return counterTotal(c, "address") + counterTotal(c, "total");
}

// A switch of ours, not started, for a router of type `Router` that the node
// type makes and mounts, and a topic handler that records what it is given.
// Not movable: the handler points at the node.
template <class Router>
struct RouterNode {
  Rc<Switch> sw;
  Rc<Router> router;
  std::vector<std::pair<std::string, Bytes>> received;
  TopicHandler handler{[this](std::string topic, Bytes data) {
    received.emplace_back(std::move(topic), std::move(data));
    return Future<void>::completedVoid();
  }};

  RouterNode(const std::string& label, bool tcp) {
    SwitchOptions o;
    o.label = label;
    o.tcp = tcp;
    sw = testSwitch(o);
  }
  RouterNode(const RouterNode&) = delete;
  RouterNode& operator=(const RouterNode&) = delete;

  const PeerId& id() const { return sw->peerInfo->peerId; }
  // The payloads received on a topic, as texts.
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> out;
    for (const auto& [t, d] : received)
      if (t == topic) out.push_back(fromBytes(d));
    return out;
  }
};

// A switch with a flood router.
struct FloodNode : RouterNode<FloodSub> {
  explicit FloodNode(const std::string& label, bool tcp = false, PubSubSettings settings = {})
      : RouterNode(label, tcp) {
    if (!settings.rng) settings.rng = testRng(label + " router");
    router = PubSub::create<FloodSub>(*sw, std::move(settings));
    sw->mount(router);
  }
};

// The RPCs written on a recorded stream, one per write.
inline std::vector<RPCMsg> written(const ScriptedStream& s) {
  std::vector<RPCMsg> out;
  for (const auto& w : s.writes) {
    uint64_t len = 0;
    int n = 0;
    EXPECT_TRUE(getUVarint(VarintKind::PB, w, n, len).isOk());
    auto rpc = decodeRpcMsg(ByteView(w).subspan(static_cast<size_t>(n)));
    EXPECT_TRUE(rpc.isOk());
    if (rpc.isOk()) out.push_back(rpc.value());
  }
  return out;
}

// The fixture of the router tests: routers whose peers are not connected, with
// send streams that record what is written to them.
class RouterTest : public SwitchTest {
 protected:
  // Stops the node's switch (and with it the router): nothing may be left.
  void finish(FloodNode& node) {
    waitFor(node.sw->stop());
    EXPECT_EQ(node.router->stoppingPeers(), 0u);
    EXPECT_TRUE(node.router->peers.empty());
  }
  // A send stream that records what is written to it.
  Rc<ScriptedStream> recordSends(const Rc<PubSubPeer>& peer) {
    auto s = ScriptedStream::make({hangStep()});
    peer->sendConn = s;
    streams_.push_back(s);
    return s;
  }
  void TearDown() override {
    for (auto& s : streams_) waitFor(s->close());
    SwitchTest::TearDown();
  }

 private:
  std::vector<Rc<ScriptedStream>> streams_;
};

// A peer of the router that is not connected anywhere, as `handleConn` makes
// one for a stream that arrives.
inline Rc<PubSubPeer> remotePeer(PubSub& router, std::string_view label) {
  return router.getOrCreatePeer(testPeerId(label), {}, "/floodsub/1.0.0");
}

}  // namespace ravo::testing
