// The node's ping: mounting the libp2p ping protocol, one ping of a peer over
// a stream of its own, and the keep-alive's many pings at once within 5 s.
//
// Runs on the node's loop. The pings `parallelPings` starts are its own: it
// cancels and awaits those still running when its 5 s end.
#pragma once

#include "ravo/node/ravo_node.h"

namespace ravo {

inline constexpr Duration ParallelPingsTimeout = seconds(5);

Future<void> mountLibp2pPing(Rc<RavoNode> node);
Future<Result<Duration, std::string>, CancelOnly> pingPeer(Rc<RavoNode> node, PeerId peerId);
Future<int64_t, CancelOnly> parallelPings(Rc<RavoNode> node, std::vector<PeerId> peerIds);

}  // namespace ravo
