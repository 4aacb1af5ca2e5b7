/*
 * Mounts the ping protocol and measures whether peers answer, one at a time or many together. Each
 * ping dials its own stream through the peer manager and closes it again before its outcome is
 * reported. The parallel form starts all pings first, waits for them under one shared time limit,
 * and then collects the answers and cancels the rest.
 */
#include "ravo/node/api/ping_api.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node ping api");

Future<void> mountLibp2pPing(Rc<RavoNode> node) {
  RAVO_INFO("mounting libp2p ping protocol");
  node->libp2pPing = Ping::create({}, node->rng);
  if (node->started) co_await node->libp2pPing->start();
  auto mounted = catchingMount(*node->sw, node->libp2pPing, std::nullopt);
  if (mounted.isErr()) RAVO_ERROR("failed to mount libp2pPing", (error, mounted.error()));
}

Future<Result<Duration, std::string>, CancelOnly> pingPeer(Rc<RavoNode> node, PeerId peerId) {
  std::string codec(PingCodec);
  auto dialed = co_await node->peerManager->dialPeer(peerId, codec);
  if (!dialed) {
    RAVO_ERROR("pingPeer: failed dialing peer", (peerId, shortLog(peerId)));
    co_return err("pingPeer failed dialing peer peerId: " + toString(peerId));
  }
  auto stream = *dialed;
  // Pinging works without the protocol being mounted: a Ping made for this one call then takes its
  // place.
  auto pinged =
      node->libp2pPing ? node->libp2pPing->ping(stream) : Ping::create({}, node->rng)->ping(stream);
  // Waits without raising, so the stream is closed after a success, a failure or a cancelled ping
  // alike.
  co_await awaitFinished(pinged);
  auto closed = stream->close();
  co_await awaitFinished(closed);
  // A failed close is only logged and leaves the ping's result as it was.
  if (closed.failed())
    RAVO_DEBUG("Error closing ping connection", (peerId, shortLog(peerId)),
               (error, errorMsg(closed.error())));
  if (pinged.cancelled()) throw CancelledError();
  if (pinged.failed()) {
    const std::string msg = errorMsg(pinged.error());
    RAVO_ERROR("pingPeer: exception raised pinging peer", (peerId, shortLog(peerId)), (error, msg));
    co_return err("pingPeer: exception raised pinging peer: " + msg);
  }
  RAVO_TRACE("Ping successful", (peerId, shortLog(peerId)), (duration, toString(pinged.value())));
  co_return ok(pinged.value());
}

Future<std::vector<bool>, CancelOnly> parallelPingOutcomes(Rc<RavoNode> node,
                                                           std::vector<PeerId> peerIds) {
  std::vector<bool> answered(peerIds.size(), false);
  if (peerIds.empty()) co_return answered;
  std::vector<Future<Result<Duration, std::string>, CancelOnly>> pings;
  std::vector<FutureBaseRef> all;
  for (const auto& id : peerIds) {
    pings.push_back(pingPeer(node, id));
    all.push_back(pings.back());
  }
  auto allDone = allFutures(all);
  // Whether the limit was hit is not looked at here, as the loop below checks each ping. With
  // three peers, two answering and one hanging, the outcome is true, true, false once the third is
  // cancelled.
  co_await withTimeout(allDone, ParallelPingsTimeout);
  for (size_t i = 0; i < pings.size(); ++i) {
    auto& p = pings[i];
    if (p.completed() && p.value().isOk())
      answered[i] = true;
    else if (!p.finished())
      co_await cancelAndWait(p);  // a straggler would pile up every keep-alive round
  }
  co_return answered;
}

Future<int64_t, CancelOnly> parallelPings(Rc<RavoNode> node, std::vector<PeerId> peerIds) {
  auto outcomes = co_await parallelPingOutcomes(std::move(node), std::move(peerIds));
  co_return static_cast<int64_t>(std::count(outcomes.begin(), outcomes.end(), true));
}

}  // namespace ravo
