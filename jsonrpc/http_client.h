// The JSON-RPC client over HTTP(S): every call and every batch is one POST
// whose body is the request text, and the reply is that POST's response body.
// There is no standing connection and no reading task, so this client never
// calls `onDisconnect`.
//
// The endpoint is resolved once, at `connect`; every later POST goes to the
// addresses found then. One session serves every call for the client's whole
// life; each exchange closes its request and response objects on every path
// before its outcome is delivered. Redirects are not followed: they come back
// as `ErrorResponse`.
//
// Hosted endpoints carry access keys in the URL's user information, path or
// query: no log record of this client holds any of them.
//
// Each exchange has one deadline, `callTimeout`, for connecting, sending, the
// response head and the body together: an endpoint that sends its head and
// then trickles the body cannot hold a call for longer. A call past it is
// counted in "jsonrpc_call_timeouts" as "http". Bodies are read up to
// the call's reply limit (`replyLimit` by method, else `maxBodySize`), so an
// answer never costs more memory than the method can need.
//
// Belongs to the loop of the thread that made it; several calls may be in
// flight at once. The owner keeps it alive while calls run and ends it with
// `close`, which closes the session's connections.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dravent/apps/http/httpclient.h"
#include "jsonrpc/client.h"

namespace ravo {

// `connect` could not make an address of the URL, or calls came without one.
RAVO_ERROR_CLASS(RpcAddressUnresolvableError, JsonRpcError);
// Sending the request or receiving the response head failed (the cause is the parent).
RAVO_ERROR_CLASS(RpcPostError, JsonRpcError);
// Reading the response body failed (the cause is the parent).
RAVO_ERROR_CLASS(FailedHttpResponse, JsonRpcError);
// The reply was processed but finished neither the call nor the batch.
RAVO_ERROR_CLASS(InvalidResponse, JsonRpcError);

// A status outside 200 to 299; the message is the reason phrase.
class ErrorResponse : public JsonRpcError {
 public:
  ErrorResponse(std::string reason, int64_t status)
      : JsonRpcError(std::move(reason)), status(status) {}
  const char* name() const noexcept override { return "ErrorResponse"; }
  int64_t status;
};

inline constexpr int64_t kRpcMaxBodySize = 128 * 1024 * 1024;

// The most bytes a reply to `method` may need; 0 or less: `maxBodySize`.
using RpcReplyLimit = std::function<int64_t(std::string_view method)>;

class RpcHttpClient : public RpcClient {
 public:
  // `callTimeout` bounds each whole exchange (a failed call raises
  // `RpcPostError` before the head, `FailedHttpResponse` after it). `secure`
  // adds nothing: HTTPS endpoints are checked as `flags` say.
  explicit RpcHttpClient(int64_t maxBodySize = kRpcMaxBodySize, bool secure = false,
                         GetJsonRpcRequestHeaders getHeaders = {}, HttpClientFlags flags = {},
                         Duration callTimeout = kRpcCallTimeout);

  // Resolves the URL now, replacing the address of an earlier `connect`.
  // Fails with `RpcAddressUnresolvableError`; calls then fail the same way.
  Future<void> connect(std::string url);

  Future<RawJson> call(std::string_view name, RequestParamsTx params) override;
  // Closes the session's connections; calls in flight fail at their next step.
  Future<void> close() override;
  Future<ResponseBatchRx> callBatch(RequestBatchTx batch) override;

  HttpSessionRef httpSession;
  HttpResult<HttpAddress> httpAddress = err(std::string());
  int64_t maxBodySize;
  GetJsonRpcRequestHeaders getHeaders;
  Duration callTimeout;
  // Per-method reply limits for single calls; batches use `maxBodySize`.
  RpcReplyLimit replyLimit;

 private:
  static Future<RawJson> callTask(Rc<RpcHttpClient> self, std::string name,
                                  RequestParamsTx params);
  static Future<ResponseBatchRx> callBatchTask(Rc<RpcHttpClient> self, RequestBatchTx batch);
  // One POST exchange, within `callTimeout`: the response body, at most
  // `bodyLimit` bytes of it, as text.
  static Future<std::string> callImpl(Rc<RpcHttpClient> self, std::string reqBody,
                                      int64_t bodyLimit);
};

using RpcHttpClientRef = Rc<RpcHttpClient>;

Rc<RpcHttpClient> newRpcHttpClient(int64_t maxBodySize = kRpcMaxBodySize, bool secure = false,
                                   GetJsonRpcRequestHeaders getHeaders = {},
                                   HttpClientFlags flags = {},
                                   Duration callTimeout = kRpcCallTimeout);

// The endpoint as log records show it: "ok(host:port)" or "err(text)" in text
// lines; in JSON lines the address without user name, password, path or query.
struct LoggedHttpAddress {
  const HttpResult<HttpAddress>* address;
};
std::string toString(const LoggedHttpAddress& a);
void logJson(LogJsonWriter& w, const LoggedHttpAddress& a);

}  // namespace ravo
