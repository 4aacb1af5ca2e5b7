// Helpers of the gossip router tests: a clock the test moves by hand, `GossipNode`
// (a switch of ours with a gossip router under that clock and a seeded
// generator), remote peers whose send streams record what is written to them,
// and the relay's configuration (relay_params.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/protocols/pubsub/gossipsub.h"
#include "libp2p/protocols/pubsub/gossipsub/behavior.h"
#include "libp2p/protocols/pubsub/gossipsub/scoring.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/protocols/pubsub/relay_params.h"

namespace ravo::testing {

// Starts at the real clock's reading (the token buckets read that one when
// they are made) and moves only when told.
struct ManualClock : RcObject {
  Moment at = now();
  void advance(Duration d) { at += d; }
};

// A switch with a gossip router. With `manualClock` the router reads the
// clock the test moves.
struct GossipNode : RouterNode<GossipSub> {
  Rc<ManualClock> clock = makeRc<ManualClock>();

  explicit GossipNode(const std::string& label, GossipSubParams params = {},
                      PubSubSettings settings = relaySettings(), bool tcp = false,
                      bool manualClock = true)
      : RouterNode(label, tcp) {
    if (!settings.rng) settings.rng = testRng(label + " router");
    if (manualClock && !settings.clock) settings.clock = [c = clock] { return c->at; };
    router = PubSub::create<GossipSub>(*sw, std::move(settings), std::move(params));
    sw->mount(router);
  }

  void subscribe(const std::string& topic) { router->subscribe(topic, handler); }
};

// A remote peer of the router with a send stream that records its writes.
struct Remote {
  Rc<PubSubPeer> peer;
  Rc<ScriptedStream> stream;

  // Everything the router wrote to the peer so far, one RPC per frame.
  std::vector<RPCMsg> rpcs() const {
    testing::steps(3);
    return written(*stream);
  }
  std::vector<ControlMessage> controls() const {
    std::vector<ControlMessage> out;
    for (const auto& r : rpcs())
      if (r.control) out.push_back(*r.control);
    return out;
  }
  std::vector<Message> messages() const {
    std::vector<Message> out;
    for (const auto& r : rpcs()) out.insert(out.end(), r.messages.begin(), r.messages.end());
    return out;
  }
  void forget() const { stream->writes.clear(); }
};

class GossipTest : public SwitchTest {
 protected:
  // A peer speaking `codec`, subscribed to `topics`; `outbound`: its send
  // stream runs over a connection we dialled.
  Remote remote(GossipNode& node, std::string_view label, std::vector<std::string> topics = {},
                bool outbound = false, std::string codec = "/meshsub/1.2.0") {
    Remote r;
    r.peer = node.router->getOrCreatePeer(testPeerId(label), {}, codec);
    r.stream = ScriptedStream::make({hangStep()});
    r.stream->transportDir = outbound ? Direction::Out : Direction::In;
    r.peer->sendConn = r.stream;
    streams_.push_back(r.stream);
    for (const auto& t : topics) node.router->handleSubscribe(r.peer, t, true);
    return r;
  }
  std::vector<Remote> remotes(GossipNode& node, std::string_view prefix, int n,
                              std::vector<std::string> topics = {}, bool outbound = false) {
    std::vector<Remote> out;
    for (int i = 0; i < n; ++i)
      out.push_back(remote(node, std::string(prefix) + std::to_string(i), topics, outbound));
    return out;
  }
  // Hands one RPC from the peer to the router; "" or the failure.
  std::string receive(GossipNode& node, const Remote& from, const RPCMsg& rpc) {
    return outcome(node.router->rpcHandler(from.peer, encodeRpcMsg(rpc, false)));
  }
  void finish(GossipNode& node) {
    waitFor(node.sw->stop());
    EXPECT_EQ(node.router->runningTasks(), 0u);
    EXPECT_EQ(node.router->stoppingPeers(), 0u);
    EXPECT_TRUE(node.router->peers.empty());
  }
  void TearDown() override {
    for (auto& s : streams_) waitFor(s->close());
    SwitchTest::TearDown();
  }

 private:
  std::vector<Rc<ScriptedStream>> streams_;
};

inline RPCMsg carrying(std::vector<Message> msgs) {
  RPCMsg rpc;
  rpc.messages = std::move(msgs);
  return rpc;
}
inline RPCMsg withControl(ControlMessage c) {
  RPCMsg rpc;
  rpc.control = std::move(c);
  return rpc;
}
inline Message anonymous(std::string_view data, std::string topic) {
  return Message{{}, toBytes(data), {}, std::move(topic), {}, {}};
}
inline MessageId idOf(std::string_view data) {
  Message m;
  m.data = toBytes(data);
  return dataHashId(m).value();
}

}  // namespace ravo::testing
