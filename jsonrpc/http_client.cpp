/*
 * Carries JSON-RPC calls as HTTP POST requests, one exchange per call or batch. `connect` comes
 * first, since it stores the address that `callImpl` posts to. `callImpl` sends the encoded text
 * and returns the reply's body; the inherited `processMessage` then settles a future set up just
 * before it, and that future's value or error becomes the caller's outcome. As a reply arrives
 * within its own exchange, the time limit is applied there, to sending and reading, and not
 * through the base's `awaitReply` or `awaitBatch`.
 */
#include "jsonrpc/http_client.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "dravent/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("JSONRPC-HTTP-CLIENT");

RpcHttpClient::RpcHttpClient(int64_t maxBodySize, bool, GetJsonRpcRequestHeaders getHeaders,
                             HttpClientFlags flags, Duration callTimeout)
    : httpSession(HttpSession::create(flags, 10, seconds(12), callTimeout, 16384, -1,
                                      seconds(60), seconds(10), {}, DualStackType::Auto)),
      maxBodySize(maxBodySize),
      getHeaders(std::move(getHeaders)),
      callTimeout(callTimeout) {}

Rc<RpcHttpClient> newRpcHttpClient(int64_t maxBodySize, bool secure,
                                   GetJsonRpcRequestHeaders getHeaders, HttpClientFlags flags,
                                   Duration callTimeout) {
  return makeRc<RpcHttpClient>(maxBodySize, secure, std::move(getHeaders), flags, callTimeout);
}

Future<void> RpcHttpClient::connect(std::string url) {
  // The result is stored even when it is an error, so calls made after a failed `connect` raise
  // the same address error from `callImpl`.
  httpAddress = getAddress(*httpSession, url);
  if (httpAddress.isErr()) {
    auto failed = Future<void>::init("RpcHttpClient.connect");
    failed.fail(RpcAddressUnresolvableError(httpAddress.error()));
    return failed;
  }
  return Future<void>::completedVoid();
}

Future<void> RpcHttpClient::close() {
  co_await closeWait(httpSession);
}

namespace {
// Waits for both objects' closing, the request first; neither can fail.
Future<void, Raises<>> closeObjects(HttpClientRequestRef request, HttpClientResponseRef response) {
  // Either reference may be null: a failed send has no response to close.
  if (request) co_await closeWait(request);
  if (response) co_await closeWait(response);
}
}  // namespace

Future<std::string> RpcHttpClient::callImpl(Rc<RpcHttpClient> self, std::string reqBody,
                                            int64_t bodyLimit) {
  RAVO_ASSERT(bool(self->httpSession), "JSON-RPC HTTP client without a session");
  if (self->httpAddress.isErr()) throw RpcAddressUnresolvableError(self->httpAddress.error());

  HttpTable::Pairs headers;
  // The hook runs for each request, so its pairs may differ from one call to the next.
  if (self->getHeaders) headers = self->getHeaders();
  // The hook's own pairs stay beside ours: nothing is merged or removed.
  headers.emplace_back("Content-Type", "application/json");
  HttpClientRequestRef request =
      HttpClientRequest::post(self->httpSession, self->httpAddress.value(),
                              HttpVersion::HttpVersion11, {}, 8192, headers,
                              std::vector<uint8_t>(reqBody.begin(), reqBody.end()));

  // One deadline for the whole exchange: the session's head limit alone lets
  // a server that sends its head and then a byte now and then hold the call.
  const Moment deadline = now() + self->callTimeout;
  auto sending = wait(send(request), self->callTimeout);
  // Waits for the end without raising the send's error, so that the request can be closed before
  // anything is thrown. A `co_await` on `sending` itself would leave at once and skip the closing.
  co_await awaitFinished(sending);
  if (!sending.completed()) {
    std::string e = errorMsg(sending.error());
    // Cancellation is passed on as `CancelledError`, not wrapped in a transport error, and is not
    // counted as a time-out.
    if (sending.cancelled()) {
      RAVO_DEBUG("Cancelled POST Request with JSON-RPC", (e, e));
      co_await closeObjects(request, nullptr);
      throw CancelledError();
    }
    if (isAsyncTimeout(sending.error())) self->noteTimeout("http");
    RAVO_DEBUG("Failed to send POST Request with JSON-RPC", (e, e));
    co_await closeObjects(request, nullptr);
    throw RpcPostError("Failed to send POST Request with JSON-RPC: " + e, sending.error());
  }

  HttpClientResponseRef response = sending.value();
  // Any status outside 200 to 299 ends the call before the body is read, so a JSON-RPC error
  // object sent with status 500 is not decoded.
  if (response->status < 200 || response->status > 299) {
    RAVO_DEBUG("Unsuccessful POST Request with JSON-RPC", (status, response->status),
               (reason, response->reason));
    co_await closeObjects(request, response);
    throw ErrorResponse(response->reason, response->status);
  }

  // A limit of zero would leave the read running unwatched.
  const Duration left = std::max(deadline - now(), nanoseconds(1));
  // The read gets what the send left over: with a limit of 120 s and a send that took 50 s, 70 s
  // remain.
  auto reading = wait(getBodyBytes(response, bodyLimit), left);
  co_await awaitFinished(reading);
  if (!reading.completed()) {
    std::string e = errorMsg(reading.error());
    if (reading.cancelled()) {
      RAVO_DEBUG("Cancelled POST Response for JSON-RPC", (e, e));
      co_await closeObjects(request, response);
      throw CancelledError();
    }
    if (isAsyncTimeout(reading.error())) self->noteTimeout("http");
    RAVO_DEBUG("Failed to read POST Response for JSON-RPC", (e, e));
    co_await closeObjects(request, response);
    throw FailedHttpResponse("Failed to read POST Response for JSON-RPC: " + e, reading.error());
  }
  // The text is copied out before the request and response are closed.
  std::string text(reading.value().begin(), reading.value().end());
  RAVO_TRACE("Response", (text, text));
  co_await closeObjects(request, response);
  co_return text;
}

Future<RawJson> RpcHttpClient::call(std::string_view name, RequestParamsTx params) {
  // The counted reference keeps the client alive while the coroutine is suspended, and the name is
  // copied because the caller's view may not last that long.
  return callTask(Rc<RpcHttpClient>(this), std::string(name), std::move(params));
}

Future<RawJson> RpcHttpClient::callTask(Rc<RpcHttpClient> self, std::string name,
                                        RequestParamsTx params) {
  RequestId id = self->getNextId();
  std::string reqBody = requestTxEncode(name, params, id);
  RAVO_DEBUG("Sending JSON-RPC request", (address, LoggedHttpAddress{&self->httpAddress}),
             (len, reqBody.size()), (name, name), (id, id));
  RAVO_TRACE("Message", (msg, reqBody));
  int64_t limit = self->replyLimit ? self->replyLimit(name) : 0;
  // A missing hook, or one returning zero or less, falls back to the client's general body limit.
  if (limit <= 0) limit = self->maxBodySize;
  std::string text = co_await callImpl(self, std::move(reqBody), limit);

  // From here to the end nothing waits: the entry exists only while the reply
  // is matched against it.
  Future<RawJson> fut = self->addAwaiting(id);
  auto processed = self->processMessage(text);
  // A matched reply has already removed the entry, and then this does nothing. It matters when the
  // text was faulty or belonged to no call, where the entry would otherwise stay.
  self->awaiting.erase(id);
  if (processed.isErr()) {
    JsonRpcError error(processed.error());
    // The future is settled as well as the error thrown, so it is not left pending.
    if (!fut.finished()) fut.fail(error);
    throw error;
  }
  // The text was accepted but did not answer this id: for example, it was an array, which settles
  // the batch future, or the message hook consumed it.
  if (!fut.finished()) {
    RAVO_DEBUG("Invalid POST Response for JSON-RPC");
    throw InvalidResponse("Invalid response");
  }
  // The future has finished, so this does not wait. An error object in the reply failed it inside
  // `processMessage`, and that error is raised here.
  co_return fut.read();
}

Future<ResponseBatchRx> RpcHttpClient::callBatch(RequestBatchTx batch) {
  return callBatchTask(Rc<RpcHttpClient>(this), std::move(batch));
}

Future<ResponseBatchRx> RpcHttpClient::callBatchTask(Rc<RpcHttpClient> self,
                                                     RequestBatchTx batch) {
  std::string reqBody = requestBatchEncode(batch);
  RAVO_DEBUG("Sending JSON-RPC batch", (address, toString(LoggedHttpAddress{&self->httpAddress})),
             (len, reqBody.size()));
  std::string text = co_await callImpl(self, std::move(reqBody), self->maxBodySize);

  // Requested after the body has arrived, not before sending. Nothing suspends from here to the
  // read below, so another batch's reply cannot settle this future in between.
  Future<ResponseBatchRx> fut = self->pendingBatch();
  auto processed = self->processMessage(text);
  if (processed.isErr()) {
    RAVO_DEBUG("Failed to process POST Response for JSON-RPC", (msg, processed.error()));
    JsonRpcError error(processed.error());
    if (!fut.finished()) fut.fail(error);
    throw error;
  }
  // Reached when the text was accepted without being a batch reply, as when the message hook
  // consumed it.
  if (!fut.finished()) {
    RAVO_DEBUG("Invalid POST Response for JSON-RPC");
    throw InvalidResponse("Invalid response");
  }
  co_return fut.read();
}

std::string toString(const LoggedHttpAddress& a) {
  // `address` points at the client's own result, so the text shows its state at the time of
  // logging. This short form gives just the id; `logJson` writes the full address.
  if (a.address->isErr()) return "err(" + a.address->error() + ")";
  return "ok(" + a.address->value().id + ")";
}

void logJson(LogJsonWriter& w, const LoggedHttpAddress& a) {
  w.beginObject();
  // The flag tells a reader which member follows: the error text or the address object.
  w.writeMember("oResultPrivate", a.address->isOk());
  if (a.address->isErr()) {
    w.writeMember("eResultPrivate", a.address->error());
  } else {
    const HttpAddress& v = a.address->value();
    w.writeName("vResultPrivate");
    w.beginObject();
    w.writeMember("id", v.id);
    w.writeMember("scheme", v.scheme);
    w.writeMember("hostname", v.hostname);
    w.writeMember("port", v.port);
    w.writeMember("anchor", v.anchor);
    w.writeName("addresses");
    w.beginArray();
    for (const auto& t : v.addresses) w.writeValue(toString(t));
    w.endArray();
    w.endObject();
  }
  w.endObject();
}

}  // namespace ravo
