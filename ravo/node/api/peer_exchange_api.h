// The node's peer-exchange glue: mounting the service and the client, one
// fetch of node records from a service peer into the peer manager, and the
// loop that repeats it every minute while the node runs.
//
// Runs on the node's loop. The loop is a task of the node, and its future is
// also the client's `pxLoopHandle`, which the node's stop cancels and awaits.
#pragma once

#include "ravo/node/ravo_node.h"

namespace ravo {

inline constexpr Duration PeerExchangeIdleCheck = seconds(5);
inline constexpr Duration PeerExchangeInterval = seconds(60);
inline constexpr uint64_t PeerExchangeLoopAmount = 5;

Future<void> mountPeerExchange(Rc<RavoNode> node, Opt<uint16_t> cluster,
                               RateLimitSetting rateLimit);
Future<void> mountPeerExchangeClient(Rc<RavoNode> node);
// How many records were decoded, converted and handed to the peer manager,
// each charged to the address of the service that answered.
Future<Result<int64_t, PeerExchangeResponseStatus>> fetchPeerExchangePeers(Rc<RavoNode> node,
                                                                           uint64_t amount);
// Ends only when cancelled; `sleep` is the runtime's unless a test gives one.
Future<void, CancelOnly> peerExchangeLoop(Rc<RavoNode> node,
                                          std::function<Future<void, CancelOnly>(Duration)> sleep);
void startPeerExchangeLoop(Rc<RavoNode> node,
                           std::function<Future<void, CancelOnly>(Duration)> sleep = {});

}  // namespace ravo
