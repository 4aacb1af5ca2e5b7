/*
 * Carries JSON-RPC calls over one WebSocket session. `connect` opens the session and starts
 * `readLoop`, which passes what arrives to `processMessage`, while each call or batch registers
 * its pending reply, sends through `sendWithin` and then waits for the answer under the same
 * deadline. These tasks meet in `transport`: it is set once the session is open and cleared when
 * the connection ends, and a call that finds it null fails at once. Whichever way the read loop
 * stops, its tail closes the session, fails what is pending and runs `onDisconnect`.
 */
#include "jsonrpc/ws_client.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "foundation/quillspire/log.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/nameresolving/dnsmessage.h"
#include "libp2p/transports/wstransport.h"
#include "websocket/deflate.h"

namespace ravo {

RAVO_LOG_TOPICS("JSONRPC-WS-CLIENT");

RpcWebSocketClient::RpcWebSocketClient(GetJsonRpcRequestHeaders getHeaders,
                                       int64_t maxMessageSize)
    : getHeaders(std::move(getHeaders)), maxMessageSize(maxMessageSize) {}

Rc<RpcWebSocketClient> newRpcWebSocketClient(GetJsonRpcRequestHeaders getHeaders,
                                             int64_t maxMessageSize) {
  return makeRc<RpcWebSocketClient>(std::move(getHeaders), maxMessageSize);
}

std::string RpcWebSocketClient::logAddress() const {
  return uri.scheme + "://" + uri.hostname + (uri.port.empty() ? "" : ":" + uri.port);
}

Future<void> RpcWebSocketClient::connect(std::string uri, HttpTable headers, bool compression,
                                         std::vector<Hook> hooks, EnumSet<TLSFlags> flags) {
  // The static task holds a counted reference and its own arguments, so the client and these
  // values stay valid while it is suspended.
  return connectTask(Rc<RpcWebSocketClient>(this), std::move(uri), std::move(headers),
                     compression, std::move(hooks), flags);
}

Future<void> RpcWebSocketClient::connectTask(Rc<RpcWebSocketClient> self, std::string uri,
                                             HttpTable headers, bool compression,
                                             std::vector<Hook> hooks, EnumSet<TLSFlags> flags) {
  WsClientOptions options;
  if (compression) options.factories.push_back(deflateFactory(1024, 10485760, 6, 0, 8, false, 15));
  Uri parsed = parseUri(uri);
  // The hook captures this copy of the callback rather than `self`, so the handshake options keep
  // no reference to the client.
  GetJsonRpcRequestHeaders getHeaders = self->getHeaders;
  hooks.push_back(Hook{
      .append =
          [getHeaders, headers](HttpTable& out) -> Result<void, std::string> {
            if (getHeaders)
              for (auto& [name, value] : getHeaders()) out.add(name, value);
            for (const auto& [name, value] : headers.stringItems()) out.add(name, value);
            // Checked after both header sources have been added, so an "Origin" from either one is
            // kept and no second one joins it.
            if (!out.contains("Origin")) out.add("Origin", "http://localhost");
            return ok();
          },
      .verify = {}});
  options.hooks = std::move(hooks);
  options.flags = flags;
  options.frameSize = 1 << 20;
  Opt<HmacDrbgRef> rng = newRng();
  if (rng.isErr()) throw JsonRpcError("No random source for the WebSocket session");
  options.rng = makeRc<DrbgRandom>(rng.value());

  WSSessionRef session = co_await ravo::connect(parsed, std::move(options));
  // Members change only after the session has opened, so a failed attempt leaves them as they
  // were. The loop starts last because its ending closes and clears `transport`.
  self->transport = session;
  self->uri = std::move(parsed);
  self->loop = readLoop(self, session);
}

Future<void, Raises<>> RpcWebSocketClient::readLoop(Rc<RpcWebSocketClient> self,
                                                    WSSessionRef session) {
  std::exception_ptr error;
  while (session->readyState != ReadyState::Closed) {
    auto receiving = session->recvMsg(self->maxMessageSize);
    // The outcome is inspected instead of thrown, so a failed or cancelled receive still reaches
    // the cleanup below, with its error kept for the pending calls.
    co_await awaitFinished(receiving);
    if (!receiving.completed()) {
      error = receiving.error();
      break;
    }
    const std::vector<uint8_t>& data = receiving.value();
    // A zero-length message is how some endpoints end the transmission.
    if (data.empty()) break;
    auto processed = self->processMessage(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    if (processed.isErr())
      self->failAwaiting(std::make_exception_ptr(JsonRpcError(processed.error())));
  }
  // The local reference holds the session through the suspended close. The comparison afterwards
  // keeps a different session, stored in the meantime, from being cleared.
  if (WSSessionRef current = self->transport) {
    auto closing = current->close(1000, "");
    co_await awaitFinished(closing);
    if (self->transport == current) self->transport = nullptr;
  }
  // A loop that ended on an empty message or a closed state has no `error` yet. Two calls waiting
  // at that point both fail with this `IOError`; after a failed receive they get the receive's own
  // error.
  if (!self->awaiting.empty() || (self->batchFut && !self->batchFut->finished())) {
    if (!error)
      error = std::make_exception_ptr(IOError("Transport was closed while waiting for response"));
    self->failAwaiting(error);
  }
  // Runs last, so the owner's hook finds the old calls already failed.
  if (self->onDisconnect) self->onDisconnect();
}

Future<RawJson> RpcWebSocketClient::call(std::string_view name, RequestParamsTx params) {
  // `name` is only a view, so it is copied before the task can suspend.
  return callTask(Rc<RpcWebSocketClient>(this), std::string(name), std::move(params));
}

Future<RawJson> RpcWebSocketClient::callTask(Rc<RpcWebSocketClient> self, std::string name,
                                             RequestParamsTx params) {
  if (!self->transport) throw JsonRpcError(std::string(kTransportNotInitialised));
  // Taken once, before the send: with a limit of 60 s, a send that takes 10 s leaves 50 s for the
  // reply.
  const Moment deadline = now() + self->callTimeout;
  RequestId id = self->getNextId();
  std::string text = requestTxEncode(name, params, id) + "\r\n";
  // Registered before the send, since the reading task may receive the reply while the send is
  // still suspended.
  Future<RawJson> reply = self->addAwaiting(id);
  RAVO_DEBUG("Sending JSON-RPC request", (address, self->logAddress()), (len, text.size()),
             (name, name));
  // A send error fails this call alone; its entry stays until the connection ends.
  co_await sendWithin(self, std::move(text), deadline);
  RawJson result = co_await awaitReply(self, std::move(id), std::move(reply), deadline, "ws");
  co_return result;
}

Future<ResponseBatchRx> RpcWebSocketClient::callBatch(RequestBatchTx batch) {
  return callBatchTask(Rc<RpcWebSocketClient>(this), std::move(batch));
}

Future<ResponseBatchRx> RpcWebSocketClient::callBatchTask(Rc<RpcWebSocketClient> self,
                                                          RequestBatchTx batch) {
  if (!self->transport) throw JsonRpcError(std::string(kTransportNotInitialised));
  const Moment deadline = now() + self->callTimeout;
  // As with a single call, the pending entry must exist before the request goes out.
  Future<ResponseBatchRx> reply = self->pendingBatch();
  std::string text = requestBatchEncode(batch) + "\r\n";
  RAVO_DEBUG("Sending JSON-RPC batch", (address, self->logAddress()), (len, text.size()));
  co_await sendWithin(self, std::move(text), deadline);
  ResponseBatchRx result = co_await awaitBatch(self, std::move(reply), deadline, "ws");
  co_return result;
}

Future<void> RpcWebSocketClient::sendWithin(Rc<RpcWebSocketClient> self, std::string text,
                                            Moment deadline) {
  WSSessionRef session = self->transport;
  // A deadline already passed by 5 ms would give a negative wait; the lower bound turns it into 1
  // ns, so the limit is always positive.
  auto sending = wait(session->send(std::vector<uint8_t>(text.begin(), text.end()), Opcode::Text),
                      std::max(deadline - now(), nanoseconds(1)));
  co_await awaitFinished(sending);
  // Tested first, so that a cancelled send is not taken for a finished one or a time-out.
  if (sending.cancelled()) throw CancelledError();
  if (!sending.failed()) co_return;
  if (!isAsyncTimeout(sending.error())) std::rethrow_exception(sending.error());
  // The endpoint reads nothing: every later message would queue behind this
  // one, which cannot be taken back once its turn came. The session ends, as
  // any that fails, from its reading task.
  self->noteTimeout("ws");
  // Several sends can time out together. The first starts the close and the others leave it alone,
  // because replacing an unfinished `ending_` would lose the future that `closeTask` awaits.
  if (!self->ending_ || self->ending_.finished()) self->ending_ = session->close(1000, "");
  throw RpcCallTimeoutError("Request not sent within the call limit");
}

Future<void> RpcWebSocketClient::close() {
  return closeTask(Rc<RpcWebSocketClient>(this));
}

Future<void> RpcWebSocketClient::closeTask(Rc<RpcWebSocketClient> self) {
  // Empty if `connect` never succeeded. Otherwise the loop's own cleanup, including
  // `onDisconnect`, runs before this returns.
  if (self->loop) co_await cancelAndWait(self->loop);
  if (self->ending_) co_await awaitFinished(self->ending_);
  if (WSSessionRef current = self->transport) {
    // Cleared before the close is awaited, so calls made meanwhile are refused.
    self->transport = nullptr;
    auto closing = current->close(1000, "");
    co_await awaitFinished(closing);
  }
}

}  // namespace ravo
