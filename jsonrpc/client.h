// The JSON-RPC 2.0 client that every transport derives from (HTTP, WebSocket,
// stream socket). The base owns what the transports share: the request ids,
// the table of calls waiting for their reply, the one pending batch, the
// owner's two hooks, the encoding of requests, and `processMessage`, which
// decides what one received text means and completes or fails the waiting
// futures. Transports decide how text travels and when a connection ends.
//
// A client belongs to the loop of the thread that made it, and is shared (Rc)
// by its owner and the transport's own tasks. `processMessage` runs to its end
// without a suspension point, so the table and the batch never change halfway.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/errors.h"
#include "foundation/metrics.h"
#include "foundation/rc.h"
#include "foundation/results.h"
#include "jsonrpc/messages.h"

namespace ravo {

// The recoverable errors of the JSON-RPC clients.
RAVO_ERROR_CLASS(JsonRpcError, CatchableError);
// A call of a transport with a standing connection that got no reply within
// the client's call limit.
RAVO_ERROR_CLASS(RpcCallTimeoutError, JsonRpcError);

// The longest a call waits for its reply (and, over HTTP, its whole exchange):
// an endpoint that answers slowly, or never, fails the call instead of holding
// its caller for good. A chain node answers any single request well within it.
inline constexpr Duration kRpcCallTimeout = seconds(120);

// The ids of calls given up at their limit that a standing connection
// remembers, so that their late replies are dropped rather than taken for a
// fault of the connection.
inline constexpr size_t kRpcGivenUpIds = 1024;

// "jsonrpc_call_timeouts" {transport}: calls that got no reply within their
// limit, by transport ("http", "ws", "socket").
Counter& rpcCallTimeouts();

// Extra HTTP header pairs for a transport's requests; must not raise.
using GetJsonRpcRequestHeaders = std::function<std::vector<std::pair<std::string, std::string>>()>;

class RpcClient : public RcObject {
 public:
  // Lets the owner consume messages that are not replies: an error text ends
  // processing with it, false consumes the message, true hands it on.
  using MessageHook = std::function<Result<bool, std::string>(RpcClient&, std::string_view)>;

  // One request; its reply's raw "result".
  virtual Future<RawJson> call(std::string_view name, RequestParamsTx params) = 0;
  // Ends the connection and the transport's reading task.
  virtual Future<void> close() = 0;
  // Several requests at once, under the ids their caller gave them; the first
  // batch reply that arrives.
  virtual Future<ResponseBatchRx> callBatch(RequestBatchTx batch) = 0;

  // 1, 2, 3, ... in the order requests are prepared; never reused.
  RequestId getNextId();
  // The compact text of one request or batch; transports add their framing.
  static std::string requestTxEncode(std::string_view name, const RequestParamsTx& params,
                                     const RequestId& id);
  static std::string requestBatchEncode(const RequestBatchTx& batch);

  // Processes one received text. Never raises for bad input: a fault of the
  // text comes back as the error, a fault of one reply fails that call.
  Result<void, std::string> processMessage(std::string_view text);

  // Calls waiting for their reply, by id kind and value.
  std::unordered_map<RequestId, Future<RawJson>, RequestIdHash> awaiting;
  int64_t lastId = 0;
  // Called by a transport once when its connection has ended; must not raise.
  std::function<void()> onDisconnect;
  MessageHook onProcessMessage;
  // The one batch reply that every batch call of the client waits for.
  std::optional<Future<ResponseBatchRx>> batchFut;

 protected:
  // The pending future of `id`'s call, entered into `awaiting`.
  Future<RawJson> addAwaiting(const RequestId& id);
  // The batch future batch callers wait on: a fresh one unless one is pending.
  Future<ResponseBatchRx> pendingBatch();
  // Fails every waiting call, and the pending batch, with the error.
  void failAwaiting(const std::exception_ptr& error);

  // The reply `reply` (the pending future of `id`'s call) brings, waited for
  // until `deadline`. Past it the call fails with `RpcCallTimeoutError`, its
  // entry leaves `awaiting` and its id is remembered (the last
  // `kRpcGivenUpIds`), so that a reply coming later is dropped; the time-out
  // is counted under `transport` and logged once per client. Cancelling the
  // wait cancels the call's future, whose entry stays until its reply or the
  // connection's end, as before any limit.
  static Future<RawJson> awaitReply(Rc<RpcClient> self, RequestId id, Future<RawJson> reply,
                                    Moment deadline, std::string transport);
  // The same for a batch: past `deadline` this caller stops waiting with
  // `RpcCallTimeoutError`, and the pending batch stays for the others.
  static Future<ResponseBatchRx> awaitBatch(Rc<RpcClient> self, Future<ResponseBatchRx> reply,
                                            Moment deadline, std::string transport);
  // A time-out of a call or batch: counted, and logged the first time.
  void noteTimeout(const std::string& transport);

 private:
  // The ids given up at their limit, oldest first, and the same as a set.
  std::deque<RequestId> givenUp_;
  std::unordered_set<RequestId, RequestIdHash> givenUpIds_;
  bool timeoutLogged_ = false;
};

using RpcClientRef = Rc<RpcClient>;

}  // namespace ravo
