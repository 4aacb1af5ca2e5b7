// Switches of ours that dial from the 127.0.0.N they listen on, as the hosts
// of the node tests that count what one address holds: the peer manager and
// the connection manager see each connection come from its host's address.
// A switch listening with `ReusePort` dials from its listening address while
// it believes itself unreachable, as a node behind a NAT does for hole
// punching; that is all these switches need of it.
//
// Each switch belongs to the loop of the thread that made it; the caller
// starts and stops it.
#pragma once

#include <string>

#include "libp2p/builders.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/switch_support.h"

namespace ravo::testing {

// A switch at `host` under the key `testKey(label)`, not started: Noise,
// yamux, identify with the signed peer record, ping unless `ping` is false,
// and `circuitRelay` (a relay client or server) when given.
inline Rc<Switch> switchAt(const std::string& label, const std::string& host, bool ping = true,
                           Rc<LPProtocol> circuitRelay = nullptr) {
  auto rng = testRng(label + " switch");
  SwitchBuilder b;
  b.withRng(rng)
      .withPrivateKey(testKey(label))
      .withNoise()
      .withYamux()
      .withSignedPeerRecord(true)
      .withMaxConnsPerPeer(1)
      .withAgentVersion("ravo-test/" + label)
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::ReusePort, ServerFlags::TcpNoDelay})
      .withAddresses({MultiAddress::init("/ip4/" + host + "/tcp/0").value()}, false);
  if (circuitRelay) b.withCircuitRelay(std::move(circuitRelay));
  auto sw = b.build();
  for (auto& t : sw->transports) t->networkReachability = NetworkReachability::NotReachable;
  if (ping) sw->mount(Ping::create(nullptr, rng));
  return sw;
}

}  // namespace ravo::testing
