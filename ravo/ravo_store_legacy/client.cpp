#include "ravo/ravo_store_legacy/client.h"

#include <exception>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/utils/requests.h"
#include "ravo/ravo_store_legacy/protocol_metrics.h"
#include "ravo/ravo_store_legacy/rpc_codec.h"

namespace ravo::legacy_store {

RAVO_LOG_TOPICS("ravo legacy store client");

namespace {

// The request's write, then the reply's read: one exchange.
Future<Bytes> exchange(Rc<Connection> conn, Bytes request, int64_t maxReply) {
  co_await conn->writeLp(std::move(request));
  co_return co_await conn->readLp(maxReply);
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

Future<HistoryResult> RavoStoreClient::query(HistoryQuery query, Rc<RemotePeerInfo> peer) {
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
  request.requestId = query.requestId.empty() ? generateRequestId(*rng) : query.requestId;
  request.query = some(toRPC(query));
  std::exception_ptr failed;
  bool cancelled = false;
  bool timedOut = false;
  Bytes reply;
  try {
    reply = co_await wait(exchange(*conn, encode(request).buffer, maxResponseSize_), replyTimeout);
  } catch (const CancelledError&) {
    cancelled = true;
    failed = std::current_exception();
  } catch (const AsyncTimeoutError&) {
    timedOut = true;
    failed = std::current_exception();
  } catch (const CatchableError&) {
    failed = std::current_exception();
  }
  if (timedOut) {
    incCounter(legacyStoreErrors(), {"reply_timeout_legacy"});
    if (timeoutsLogged_.first(toString(peer->peerId)))
      RAVO_INFO("Legacy store peer did not reply in time", (peer, shortLog(peer->peerId)),
                (limit, toString(replyTimeout)));
  }
  // A caller that gave up (its time limit), or a peer that let ours pass, is
  // not waited for: our end is sent, theirs not awaited.
  if (cancelled || timedOut)
    co_await (*conn)->close();
  else
    co_await (*conn)->closeWithEOF();
  if (failed) std::rethrow_exception(failed);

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
