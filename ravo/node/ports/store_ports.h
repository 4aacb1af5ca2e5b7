// What the node needs of the store protocols of both versions: the services
// are protocols the node mounts on its switch (built on the query handler the
// node supplies, so they need nothing more here); the clients query one remote
// peer, given or chosen; store resume is started and stopped with the node. The store modules
// implement them; tests hand in recording fakes.
//
// Belong to the node's loop; the node keeps them by reference count.
#pragma once

#include "dravent/futures.h"
#include "foundation/rc.h"
#include "libp2p/protocols/protocol.h"
#include "ravo/common/request_reply.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_store/common.h"
#include "ravo/ravo_store/query_turns.h"
#include "ravo/ravo_store_legacy/common.h"

namespace ravo {

// "/jiv/ravo/store-query/3.0.0" and "/jiv/ravo/store/2.0.0-beta4".
class RavoStorePort : public RequestReplyService {
 public:
  // The archive queries' turns, peers' and the node's own. The node gives
  // both store services its one (`RavoNode::storeQueryTurns`). Never null.
  Rc<StoreQueryTurns> queryTurns = makeRc<StoreQueryTurns>();
  // The node's own query, answered by the service's query handler without the
  // network, its request id unchanged: the response, or "error in
  // handleSelfStoreRequest: " and the error's text, or "exception in
  // handleSelfStoreRequest: " and the text of a failed handler future.
  virtual Future<Result<StoreQueryResponse, std::string>> selfRequest(
      StoreQueryRequest request) = 0;
};
class RavoLegacyStorePort : public RequestReplyService {
 public:
  // The archive queries' turns, peers' and the node's own. The node gives
  // both store services its one (`RavoNode::storeQueryTurns`). Never null.
  Rc<StoreQueryTurns> queryTurns = makeRc<StoreQueryTurns>();
  // The node's own query, answered by the service's query handler without the
  // network, its request id unchanged: the response, or "error in
  // handleSelfStoreRequest: " and the error's text, or "exception in
  // handleSelfStoreRequest: " and the text of a failed handler future.
  virtual Future<Result<legacy_store::HistoryResponse, std::string>> selfRequest(
      legacy_store::HistoryQuery query) = 0;
};

class RavoStoreClientPort : public RcObject {
 public:
  ~RavoStoreClientPort() override = default;
  // The peer's answer or a `StoreError` (PEER_DIAL_FAILURE with the peer's text
  // when it cannot be dialled within 10 s); fails only by cancellation.
  virtual Future<StoreQueryResult> query(StoreQueryRequest request, Rc<RemotePeerInfo> peer) = 0;
  // The same at the store peer the peer manager chooses; "no service store
  // peer connected" (BAD_RESPONSE) when it knows none.
  virtual Future<StoreQueryResult> queryToAny(StoreQueryRequest request) = 0;
};

class RavoLegacyStoreClientPort : public RcObject {
 public:
  ~RavoLegacyStoreClientPort() override = default;
  virtual Future<legacy_store::HistoryResult> query(legacy_store::HistoryQuery query,
                                                    Rc<RemotePeerInfo> peer) = 0;
};

class StoreResumePort : public RcObject {
 public:
  ~StoreResumePort() override = default;
  // Runs the resume; a failure fails the node's start.
  virtual Future<void> start() = 0;
  virtual Future<void> stopWait() = 0;
};

}  // namespace ravo
