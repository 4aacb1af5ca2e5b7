/*
 * Gets node records from a service peer and feeds the usable ones to the peer manager, once on
 * request or over and over in a background loop. The client has to be mounted before the loop is
 * started, as the loop's handle is stored in it. Failed fetches are logged and tried again on the
 * next round, so only cancellation ends the loop.
 */
#include "ravo/node/api/peer_exchange_api.h"

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo node peerexchange api");

Future<void> mountPeerExchange(Rc<RavoNode> node, Opt<uint16_t> cluster,
                               RateLimitSetting rateLimit) {
  if (!node->factories.peerExchange) throw RavoNodeError(unavailableText("peer exchange"));
  RAVO_INFO("mounting ravo peer exchange");
  auto service = node->factories.peerExchange(node->peerManager, cluster, ok(rateLimit));
  useNodeLimits(*node, *service);
  node->ravoPeerExchange = service;
  if (node->started) co_await service->start();
  // A failed mount is only logged: the future still completes, and the service stays set on the
  // node.
  auto mounted = catchingMount(*node->sw, service, RavoPeerExchangeCodec);
  if (mounted.isErr()) RAVO_ERROR("failed to mount ravoPeerExchange", (error, mounted.error()));
}

Future<void> mountPeerExchangeClient(Rc<RavoNode> node) {
  if (!node->factories.peerExchangeClient) throw RavoNodeError(unavailableText("peer exchange"));
  RAVO_INFO("mounting ravo peer exchange client");
  if (!node->ravoPeerExchangeClient)
    node->ravoPeerExchangeClient = node->factories.peerExchangeClient(node->peerManager);
  co_return;
}

Future<Result<int64_t, PeerExchangeResponseStatus>> fetchPeerExchangePeers(Rc<RavoNode> node,
                                                                           uint64_t amount) {
  // A reference of its own keeps the client alive while the request is awaited, even if the node's
  // field changes meanwhile.
  auto client = node->ravoPeerExchangeClient;
  if (!client) {
    RAVO_ERROR("could not get peers from px, ravo peer-exchange-client is nil");
    co_return err(PeerExchangeResponseStatus{PeerExchangeResponseStatusCode::SERVICE_UNAVAILABLE,
                                             ok(std::string("PeerExchangeClient is not mounted"))});
  }
  RAVO_INFO("Retrieving peer info via peer exchange protocol", (amount, amount));
  auto answered = co_await client->request(amount);
  if (answered.isErr()) {
    RAVO_WARN("failed to retrieve peer info via peer exchange protocol",
              (error, toString(answered.error())));
    co_return err(answered.error());
  }
  const auto& infos = answered.value().peerInfos;
  const std::string& teller = answered.value().source;
  int64_t valid = 0;
  for (const auto& entry : infos) {
    Record record;
    // A record that cannot be decoded or converted is skipped without failing the batch. Of 5
    // records with one undecodable and one unconvertible, 3 are added and 3 is returned.
    if (!fromBytes(record, entry.enr)) continue;
    auto peer = toRemotePeerInfo(record);
    if (peer.isErr()) continue;
    node->peerManager->addPeer(*peer.value(), PeerOrigin::PeerExchange, some(teller));
    ++valid;
  }
  RAVO_INFO("Retrieved peer info via peer exchange protocol", (validPeers, valid),
            (totalPeers, infos.size()));
  co_return ok(valid);
}

Future<void, CancelOnly> peerExchangeLoop(Rc<RavoNode> node,
                                          std::function<Future<void, CancelOnly>(Duration)> sleep) {
  for (;;) {
    // A node that is not running is looked at again every 5 s, without sending a request.
    if (!node->started) {
      co_await sleep(PeerExchangeIdleCheck);
      continue;
    }
    auto fetched = fetchPeerExchangePeers(node, PeerExchangeLoopAmount);
    // Both kinds of failure, an exception and an error result, end in a warning, so that one bad
    // round does not stop the loop.
    co_await awaitFinished(fetched);
    if (fetched.cancelled()) throw CancelledError();
    if (fetched.failed())
      RAVO_WARN("Cannot fetch peers from peer exchange", (cause, errorMsg(fetched.error())));
    else if (fetched.value().isErr())
      RAVO_WARN("Cannot fetch peers from peer exchange",
                (cause, toString(fetched.value().error())));
    // The pause counts from the end of a fetch: one that took 3 s puts 63 s between two starts.
    co_await sleep(PeerExchangeInterval);
  }
}

void startPeerExchangeLoop(Rc<RavoNode> node,
                           std::function<Future<void, CancelOnly>(Duration)> sleep) {
  if (!node->ravoPeerExchangeClient) {
    RAVO_ERROR("startPeerExchangeLoop: Peer Exchange is not mounted");
    return;
  }
  RAVO_INFO("Starting peer exchange loop");
  if (!sleep) sleep = [](Duration d) { return sleepAsync(d); };
  // The loop holds the node only through this plain pointer: the node owns the
  // loop and cancels it before it goes.
  RavoNode* self = node.get();
  // The node and the sleep function are passed as parameters because a coroutine copies those into
  // its frame. Captures would live in the temporary lambda, which is gone after this statement
  // while the loop still runs.
  auto loop = [](RavoNode* n,
                 std::function<Future<void, CancelOnly>(Duration)> s) -> Future<void, Raises<>> {
    auto body = peerExchangeLoop(Rc<RavoNode>(n), std::move(s));
    co_await awaitFinished(body);
    if (body.cancelled()) throw CancelledError();
  }(self, std::move(sleep));
  node->ravoPeerExchangeClient->pxLoopHandle = loop;
  node->tasks.add(loop);
}

}  // namespace ravo
