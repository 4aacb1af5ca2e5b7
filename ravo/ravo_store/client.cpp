/*
 * Sends one store query to a remote peer and turns each way it can fail into a `StoreError`.
 * `query` takes the peer from its caller and `queryToAny` asks the peer manager for one; both
 * refuse an empty cursor first, then go through `dialAndSend`, which opens the connection, to
 * `sendStoreRequest`, which encodes, exchanges and decodes. Only a reply that decodes and carries
 * status 200 reaches the caller as a page and adds to the per-topic totals.
 */
#include "ravo/ravo_store/client.h"

#include <algorithm>

#include "foundation/errors.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/utils/requests.h"
#include "ravo/ravo_store/protocol_metrics.h"
#include "ravo/ravo_store/rpc_codec.h"

namespace ravo {

namespace {

// An absent cursor gives false, so a request for a first page passes; only a cursor that is
// present and equals the empty hash is refused.
bool hasEmptyCursor(const StoreQueryRequest& request) {
  return request.paginationCursor.isOk() &&
         request.paginationCursor.value() == EmptyRavoMessageHash;
}

StoreError invalidCursor() {
  return StoreError{ErrorCode::BAD_REQUEST, "invalid cursor", {}};
}

// A dial that failed although the peer is connected and identified without the
// store protocol: the peer was reached, but runs no store.
bool runsNoStore(PeerManager& pm, const PeerId& peerId) {
  // Asked only after a failed dial. An empty protocol list means nothing is known of the peer yet,
  // so it gives false rather than blaming a missing protocol.
  if (!pm.sw->isConnected(peerId)) return false;
  const auto protocols = pm.peerStore().book<ProtoBook>()[peerId];
  return !protocols.empty() &&
         std::find(protocols.begin(), protocols.end(), RavoStoreCodec) == protocols.end();
}

}  // namespace

Rc<RavoStoreClient> RavoStoreClient::init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                          int64_t maxMessageSize) {
  auto client = makeRc<RavoStoreClient>();
  client->peerManager = std::move(peerManager);
  client->rng = std::move(rng);
  client->maxResponseSize_ = maxStoreResponseSize(maxMessageSize);
  return client;
}

Future<StoreQueryResult> RavoStoreClient::query(StoreQueryRequest request,
                                                Rc<RemotePeerInfo> peer) {
  // The counted reference keeps the client alive while the coroutine is suspended, even if its
  // caller drops the last other one.
  Rc<RavoStoreClient> self(this);
  if (hasEmptyCursor(request)) co_return err(invalidCursor());
  co_return co_await dialAndSend(std::move(request), std::move(peer));
}

Future<StoreQueryResult> RavoStoreClient::queryToAny(StoreQueryRequest request) {
  Rc<RavoStoreClient> self(this);
  if (hasEmptyCursor(request)) co_return err(invalidCursor());
  auto peer = peerManager->selectPeer(std::string(RavoStoreCodec));
  if (!peer)
    co_return err(StoreError{ErrorCode::BAD_RESPONSE, "no service store peer connected", {}});
  co_return co_await dialAndSend(std::move(request), std::move(*peer));
}

Future<StoreQueryResult> RavoStoreClient::dialAndSend(StoreQueryRequest request,
                                                      Rc<RemotePeerInfo> peer) {
  Rc<RavoStoreClient> self(this);
  // The peer is passed, not moved, because the failure path below still reads its id and address.
  auto conn =
      co_await peerManager->dialPeer(peer, std::string(RavoStoreCodec), DefaultDialTimeout, "api");
  if (!conn) {
    incCounter(storeErrors(), {"dial_failure"});
    std::string cause;
    if (runsNoStore(*peerManager, peer->peerId))
      cause = "the peer does not support " + std::string(RavoStoreCodec);
    co_return err(StoreError{ErrorCode::PEER_DIAL_FAILURE, std::move(cause), toString(*peer)});
  }
  co_return co_await sendStoreRequest(std::move(request), std::move(*conn));
}

Future<StoreQueryResult> RavoStoreClient::sendStoreRequest(StoreQueryRequest request,
                                                           Rc<Connection> conn) {
  Rc<RavoStoreClient> self(this);
  // Only an empty id is replaced, and before encoding, so that the generated id is the one sent.
  if (request.requestId.empty()) request.requestId = generateRequestId(*rng);
  Bytes encoded = encode(request).buffer;
  // Taken here because the next statement moves the buffer away; the size is needed again once the
  // query has succeeded.
  size_t requestSize = encoded.size();
  auto exchanged =
      co_await exchangeRequest(conn, std::move(encoded), maxResponseSize_, replyTimeout);
  if (exchanged.isErr()) {
    const ExchangeFailure& failure = exchanged.error();
    if (failure.timedOut()) timeouts_.note(conn->peerId, replyTimeout);
    // The failed step picks the kind: a request that could not be written is BAD_REQUEST, and a
    // failure at any later step is BAD_RESPONSE.
    const ErrorCode code =
        failure.step == ExchangeStep::Write ? ErrorCode::BAD_REQUEST : ErrorCode::BAD_RESPONSE;
    co_return err(StoreError{code, errorMsg(failure.error), {}});
  }
  Bytes reply = std::move(exchanged.value());

  auto decoded = decodeStoreQueryResponse(reply);
  if (decoded.isErr()) {
    incCounter(storeErrors(), {"decode_rpc_failure"});
    co_return err(StoreError{ErrorCode::BAD_RESPONSE, "decode_rpc_failure", {}});
  }
  StoreQueryResponse response = std::move(decoded.value());
  // The reply decoded, but the store reports an error in it; its code and text become the error
  // returned, and its messages are dropped.
  if (response.statusCode != 200) {
    incCounter(storeErrors(), {"status_code_no_success"});
    co_return err(StoreError::init(response.statusCode, response.statusDesc));
  }
  if (request.pubsubTopic.isOk()) {
    const std::string& topic = request.pubsubTopic.value();
    // A topic seen for the first time starts at 0. Successful requests of 120 and then 80 bytes
    // leave the total, and so the gauge, at 200.
    double& total = storeMsgMetricsPerShard[topic];
    total += static_cast<double>(requestSize);
    // The gauge shows the running total itself; adding the total at each
    // request would sum its own partial sums.
    setGauge(fleetStoreMsgSizeBytes(), {topic}, total);
    incGauge(fleetStoreMsgCount(), {topic});
  }
  co_return ok(std::move(response));
}

}  // namespace ravo
