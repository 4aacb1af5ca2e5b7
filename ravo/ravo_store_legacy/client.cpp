/*
 * Turns one history query into a dial, a framed exchange and a decoded page. `query` only forwards
 * to `sendHistoryQueryRPC`, which leaves at the first step that fails. Dial failures and unusable
 * replies return as `HistoryError` values, while a failed exchange is rethrown, so a caller has to
 * handle both an error result and a failed future.
 */
#include "ravo/ravo_store_legacy/client.h"

#include <exception>

#include "ravo/common/frame_limits.h"
#include "ravo/common/utils/requests.h"
#include "ravo/ravo_store_legacy/protocol_metrics.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"

namespace ravo::legacy_store {

Rc<RavoStoreClient> RavoStoreClient::init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                          int64_t maxMessageSize) {
  auto client = makeRc<RavoStoreClient>();
  client->peerManager = std::move(peerManager);
  client->rng = std::move(rng);
  client->maxResponseSize_ = maxStoreResponseSize(maxMessageSize);
  return client;
}

Future<HistoryResult> RavoStoreClient::query(HistoryQuery query, Rc<RemotePeerInfo> peer) {
  // The coroutine takes its own reference, so the client outlives the awaits even if the caller
  // lets go of it.
  Rc<RavoStoreClient> self(this);
  co_return co_await sendHistoryQueryRPC(std::move(query), std::move(peer));
}

Future<HistoryResult> RavoStoreClient::sendHistoryQueryRPC(HistoryQuery query,
                                                           Rc<RemotePeerInfo> peer) {
  Rc<RavoStoreClient> self(this);
  auto conn = co_await peerManager->dialPeer(peer, std::string(RavoLegacyStoreCodec),
                                             DefaultDialTimeout, "api");
  if (!conn) {
    incCounter(legacyStoreErrors(), {"dial_failure_legacy"});
    co_return err(HistoryError{ErrorCode::PEER_DIAL_FAILURE, {}, toString(*peer)});
  }
  HistoryRPC request;
  // A caller's own id travels unchanged; a generated one is not handed back with the result.
  request.requestId = query.requestId.empty() ? generateRequestId(*rng) : query.requestId;
  request.query = some(toRPC(query));
  auto exchanged =
      co_await exchangeRequest(*conn, encode(request).buffer, maxResponseSize_, replyTimeout);
  if (exchanged.isErr()) {
    // Noted before the rethrow, as nothing below runs once the exchange has failed; other exchange
    // errors are not noted here.
    if (exchanged.error().timedOut()) timeouts_.note(peer->peerId, replyTimeout);
    std::rethrow_exception(exchanged.error().error);
  }
  Bytes reply = std::move(exchanged.value());

  auto decoded = decodeHistoryRPC(reply);
  if (decoded.isErr()) {
    incCounter(legacyStoreErrors(), {"decode_rpc_failure_legacy"});
    co_return err(HistoryError{ErrorCode::BAD_RESPONSE, "decode_rpc_failure_legacy", {}});
  }
  if (!decoded.value().response.isOk()) {
    incCounter(legacyStoreErrors(), {"empty_rpc_response_failure_legacy"});
    co_return err(HistoryError{ErrorCode::BAD_RESPONSE, "empty_rpc_response_failure_legacy", {}});
  }
  co_return toAPI(std::move(decoded.value().response.value()));
}

}  // namespace ravo::legacy_store
