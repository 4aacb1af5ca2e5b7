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
// Whether each ping answered within the 5 s, in the order of `peerIds`.
Future<std::vector<bool>, CancelOnly> parallelPingOutcomes(Rc<RavoNode> node,
                                                           std::vector<PeerId> peerIds);
// How many of them answered.
Future<int64_t, CancelOnly> parallelPings(Rc<RavoNode> node, std::vector<PeerId> peerIds);

}  // namespace ravo
