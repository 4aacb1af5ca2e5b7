// A node for the benchmarks that measure node-level work without a network: a
// switch on 127.0.0.1 port 0 that is never started, a peer manager of default
// parameters over it and a node with a bare signed record; nothing mounted.
// `closeBenchNode` stops the node when it was started, ends what later mounts
// started and clears the switch's handlers, which would otherwise keep the
// peer manager alive. The loop of the calling thread owns it.
#pragma once

#include <string>

#include "ravo/node/ravo_node.h"
#include "ravo/node/ravo_switch.h"

namespace bench {

inline ravo::Rc<ravo::RavoNode> newBenchNode() {
  using namespace ravo;
  RavoSwitchParams p;
  p.address = MultiAddress::init("/ip4/127.0.0.1/tcp/0").value();
  p.rng = newRng().value();
  auto sw = newRavoSwitch(p);
  auto pm = PeerManager::init(sw).value();
  auto key = EthPrivateKey::fromHex(std::string(64, '1')).value();
  return RavoNode::init({}, Record::init(1, key).value(), sw, pm, {}, p.rng);
}

// A bench node that goes on the network: its connections send at once, since
// a delayed acknowledgement would otherwise hold each exchange for tens of
// milliseconds. Started by the caller.
inline ravo::Rc<ravo::RavoNode> newNetworkBenchNode() {
  using namespace ravo;
  RavoSwitchParams p;
  p.address = MultiAddress::init("/ip4/127.0.0.1/tcp/0").value();
  p.transportFlags = {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay};
  p.rng = newRng().value();
  auto sw = newRavoSwitch(p);
  auto pm = PeerManager::init(sw).value();
  auto key = EthPrivateKey::fromHex(std::string(64, '1')).value();
  return RavoNode::init({}, Record::init(1, key).value(), sw, pm, {}, p.rng);
}

inline void closeBenchNode(const ravo::Rc<ravo::RavoNode>& node) {
  if (node->started) ravo::waitFor(ravo::stop(node));
  ravo::waitFor(node->close());
  ravo::waitFor(node->peerManager->close());
  ravo::waitFor(node->sw->stop());
  node->sw->ms->handlers.clear();
}

}  // namespace bench
