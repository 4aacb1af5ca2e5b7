// The JSON-RPC client over one WebSocket session: each request goes out as one
// text message (its compact text and CR LF), and one reading task hands every
// message the server sends to `processMessage`, so replies may come in any
// order and subscription notifications reach the owner's hook.
//
// What a server can make the client hold is bounded by the message limit. A
// message that cannot be processed fails every call then waiting, and the
// connection stays open.
//
// Each call and batch has one deadline, `callTimeout`, for its request's send
// and its reply together: an endpoint that takes requests and answers slowly,
// or never, fails the call with `RpcCallTimeoutError` instead of holding its
// caller for good (the owner's retried steps have limits of their own; its
// other calls had none). The time-out is counted in "jsonrpc_call_timeouts" as
// "ws" and logged once; a reply that comes later is dropped. A request that
// could not even be sent by then means an endpoint that reads nothing: the
// session is closed, which ends the connection as below.
//
// When the connection ends (the server closes, a receive fails, a zero-length
// message, or `close`), the reading task closes the session, fails what is
// pending and calls `onDisconnect`, once per connection.
//
// Belongs to the loop of the thread that made it; the client owns its reading
// task, and `close` cancels and awaits it. The owner keeps the client alive
// until `close` has completed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dravent/apps/http/httpclient.h"
#include "jsonrpc/client.h"
#include "jsonrpc/socket_client.h"
#include "websocket/handshake.h"
#include "websocket/session.h"

namespace ravo {

class RpcWebSocketClient : public RpcClient {
 public:
  RpcWebSocketClient(GetJsonRpcRequestHeaders getHeaders, int64_t maxMessageSize);

  // Opens the session on a "ws" or "wss" URI and starts the reading task; fails
  // with the WebSocket library's error, leaving the client unconnected. With
  // `compression`, permessage-deflate is offered. Extra headers and the hooks
  // go into the opening handshake; "Origin" is "http://localhost" unless one
  // is given.
  Future<void> connect(std::string uri, HttpTable headers = {}, bool compression = false,
                       std::vector<Hook> hooks = {}, EnumSet<TLSFlags> flags = {});

  Future<RawJson> call(std::string_view name, RequestParamsTx params) override;
  // Cancels and awaits the reading task, which closes the session and fails
  // what is pending with the cancellation.
  Future<void> close() override;
  Future<ResponseBatchRx> callBatch(RequestBatchTx batch) override;

  WSSessionRef transport;  // null before `connect` and after the end
  Uri uri;
  Future<void, Raises<>> loop;  // the reading task, once connected
  GetJsonRpcRequestHeaders getHeaders;
  int64_t maxMessageSize;
  Duration callTimeout = kRpcCallTimeout;

 private:
  static Future<void> connectTask(Rc<RpcWebSocketClient> self, std::string uri, HttpTable headers,
                                  bool compression, std::vector<Hook> hooks,
                                  EnumSet<TLSFlags> flags);
  static Future<RawJson> callTask(Rc<RpcWebSocketClient> self, std::string name,
                                  RequestParamsTx params);
  static Future<ResponseBatchRx> callBatchTask(Rc<RpcWebSocketClient> self,
                                               RequestBatchTx batch);
  static Future<void, Raises<>> readLoop(Rc<RpcWebSocketClient> self, WSSessionRef session);
  // Sends one text message by `deadline`; past it closes the session (into
  // `ending_`) and fails with `RpcCallTimeoutError`.
  static Future<void> sendWithin(Rc<RpcWebSocketClient> self, std::string text, Moment deadline);
  static Future<void> closeTask(Rc<RpcWebSocketClient> self);
  // The endpoint in log records: scheme, host and port, never a path, query or
  // user information, which hosted endpoints use for their access keys.
  std::string logAddress() const;

  // The close of a session whose endpoint reads nothing; `close` awaits it.
  Future<void> ending_;
};

using RpcWebSocketClientRef = Rc<RpcWebSocketClient>;

Rc<RpcWebSocketClient> newRpcWebSocketClient(GetJsonRpcRequestHeaders getHeaders = {},
                                             int64_t maxMessageSize = kRpcMaxMessageSize);

}  // namespace ravo
