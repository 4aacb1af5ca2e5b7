// The parts of a node that a program outside the test fixtures needs to serve
// or ask a node protocol: a switch on 127.0.0.1 built as the node builds its
// own (TCP, Noise, yamux), with a fresh key and generator, and a peer manager
// over it. The interop programs and the benchmarks use it.
//
// Belongs to the loop of the thread that made it; the caller starts and stops
// the switch and closes the peer manager.
#pragma once

#include "libp2p/crypto/rng.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ravo_switch.h"

namespace ravo::testing {

struct LoopbackNode {
  Rc<Switch> sw;
  Rc<PeerManager> pm;
  HmacDrbgRef rng;
};

inline LoopbackNode makeLoopbackNode() {
  LoopbackNode n;
  n.rng = newRng().value();
  RavoSwitchParams params;
  params.privKey = ok(PrivateKey::random(*n.rng));
  params.address = MultiAddress::init("/ip4/127.0.0.1/tcp/0").value();
  params.transportFlags = {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay};
  params.rng = n.rng;
  n.sw = newRavoSwitch(params);
  PeerManagerParams pmParams;
  pmParams.rng = n.rng;
  n.pm = PeerManager::init(n.sw, pmParams).value();
  return n;
}

}  // namespace ravo::testing
