/*
 * Pairs received JSON-RPC texts with the calls waiting for them and limits how long they wait. A
 * call's id and pending future go into `awaiting`; `processMessage` later finds the future by the
 * reply's id and completes or fails it, while `awaitReply` gives it up once the deadline has
 * passed. An id given up moves from `awaiting` to `givenUpIds_`, which is how its late reply is
 * recognised. Batches have no such table: their callers share one future.
 */
#include "jsonrpc/client.h"

#include <algorithm>
#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("JSONRPC-CLIENT");

Counter& rpcCallTimeouts() {
  static std::shared_ptr<Counter> counter =
      newCounter("jsonrpc_call_timeouts", "JSON-RPC calls that got no reply within their limit",
                 {"transport"});
  return *counter;
}

namespace {
const DeclareAtLoad declared{[] { rpcCallTimeouts(); }};

// A limit of zero would leave the wait unwatched.
Duration until(Moment deadline) {
  // A deadline 2 s in the past gives -2 s, which is raised to 1 ns.
  return std::max(deadline - now(), nanoseconds(1));
}
}  // namespace

RequestId RpcClient::getNextId() {
  return RequestId::number(++lastId);
}

std::string RpcClient::requestTxEncode(std::string_view name, const RequestParamsTx& params,
                                       const RequestId& id) {
  return encodeJsonRpc(requestTx(name, params, id));
}

std::string RpcClient::requestBatchEncode(const RequestBatchTx& batch) {
  return encodeJsonRpc(batch);
}

Future<RawJson> RpcClient::addAwaiting(const RequestId& id) {
  auto fut = Future<RawJson>::init("RpcClient.call");
  awaiting.insert_or_assign(id, fut);
  return fut;
}

Future<ResponseBatchRx> RpcClient::pendingBatch() {
  // Callers arriving while a batch is pending get the same future. A finished one is replaced
  // here, at the next request, not when it completes.
  if (!batchFut || batchFut->finished()) batchFut = Future<ResponseBatchRx>::init("RpcClient.callBatch");
  return *batchFut;
}

void RpcClient::failAwaiting(const std::exception_ptr& error) {
  // Taken out first: a waiter's callbacks run later, but the table must be
  // empty before anything else can touch it.
  auto pending = std::move(awaiting);
  // A moved-from map is valid but its content is unspecified; the clear makes it empty for
  // certain.
  awaiting.clear();
  // An entry may already be finished, since a cancelled wait leaves its future in the table.
  for (auto& [id, fut] : pending)
    if (!fut.finished()) fut.fail(error);
  if (batchFut && !batchFut->finished()) batchFut->fail(error);
}

void RpcClient::noteTimeout(const std::string& transport) {
  incCounter(rpcCallTimeouts(), {transport});
  // `exchange` returns the old flag, so the first time-out logs and later ones are just counted.
  if (!std::exchange(timeoutLogged_, true))
    RAVO_INFO("JSON-RPC endpoint did not reply within the call limit", (transport, transport));
}

Future<RawJson> RpcClient::awaitReply(Rc<RpcClient> self, RequestId id, Future<RawJson> reply,
                                      Moment deadline, std::string transport) {
  auto limit = sleepAsync(until(deadline));
  auto first = race(FutureBaseRef(reply), FutureBaseRef(limit));
  co_await awaitFinished(first);
  if (!limit.finished()) cancelSoon(baseOf(limit));
  // The reply is tested rather than the limit, so a reply that finished together with the limit
  // still wins.
  if (!reply.finished()) {
    if (first.cancelled()) {
      co_await cancelAndWait(reply);
      throw CancelledError();
    }
    auto entry = self->awaiting.find(id);
    // The entry is erased only while it still holds this call's future; another future under the
    // same id stays.
    if (entry != self->awaiting.end() && entry->second == reply) self->awaiting.erase(entry);
    // The set decides whether the id is new, so the queue holds no duplicates and both keep the
    // same ids. The 1025th id pushes the oldest out of both.
    if (self->givenUpIds_.insert(id).second) {
      self->givenUp_.push_back(id);
      if (self->givenUp_.size() > kRpcGivenUpIds) {
        self->givenUpIds_.erase(self->givenUp_.front());
        self->givenUp_.pop_front();
      }
    }
    self->noteTimeout(transport);
    // Failing the future here makes the `co_await` below raise the time-out, so both outcomes
    // leave by one path.
    reply.fail(RpcCallTimeoutError("No reply within the call limit"));
  }
  RawJson result = co_await reply;
  co_return result;
}

Future<ResponseBatchRx> RpcClient::awaitBatch(Rc<RpcClient> self, Future<ResponseBatchRx> reply,
                                              Moment deadline, std::string transport) {
  auto limit = sleepAsync(until(deadline));
  auto first = race(FutureBaseRef(reply), FutureBaseRef(limit));
  co_await awaitFinished(first);
  if (!limit.finished()) cancelSoon(baseOf(limit));
  if (!reply.finished()) {
    // Unlike in `awaitReply`, the reply future is not cancelled or failed here, because other
    // batch callers may be waiting on it.
    if (first.cancelled()) throw CancelledError();
    self->noteTimeout(transport);
    throw RpcCallTimeoutError("No reply within the call limit");
  }
  ResponseBatchRx result = co_await reply;
  co_return result;
}

namespace {
// A reader error's own message; an integer out of range carries none.
std::string readerErrorText(const JsonReaderError& e) {
  return e.msg().empty() ? e.formatMsg("JSON-RPC reply") : e.msg();
}

// Decoded straight into the result, so a reply is never built empty first
// and then moved over.
Result<ResponseBatchRx, std::string> decodeReply(std::string_view text) {
  try {
    return ok(decodeJsonRpc<ResponseBatchRx>(text));
  } catch (const JsonReaderError& e) {
    return err(readerErrorText(e));
  } catch (const CatchableError& e) {
    return err(e.msg());
  }
}
}  // namespace

Result<void, std::string> RpcClient::processMessage(std::string_view text) {
  if (onProcessMessage) {
    Result<bool, std::string> hook = onProcessMessage(*this, text);
    if (hook.isErr()) return err(hook.error());
    // A consumed message settles no future, so a call waiting for it stays pending.
    if (!hook.value()) return ok();
  }
  Result<ResponseBatchRx, std::string> decoded = decodeReply(text);
  if (decoded.isErr()) return err(decoded.error());
  ResponseBatchRx& batch = decoded.value();

  // With no batch pending, this completes a fresh future that nobody waits on, and the next
  // request replaces it.
  if (batch.kind() == ReBatchKind::rbkMany) {
    // Batch replies are matched by id by their caller, not against `awaiting`.
    pendingBatch().complete(std::move(batch));
    return ok();
  }

  ResponseRx& reply = batch.single();
  if (!reply.jsonrpc) return err(std::string("missing or invalid `jsonrpc`"));
  // Without an id no call can be matched, so an error object is returned as the fault of the whole
  // text.
  if (!reply.id) {
    if (!reply.error) return err(std::string("missing or invalid response id"));
    return err(encodeJsonRpc(*reply.error));
  }
  auto entry = awaiting.find(*reply.id);
  if (entry == awaiting.end()) {
    // The late reply of a call given up at its limit.
    if (givenUpIds_.erase(*reply.id) > 0) {
      std::erase(givenUp_, *reply.id);
      return ok();
    }
    return err("Cannot find message id \"" + toString(*reply.id) + "\"");
  }
  // The future is taken out before the erase destroys its entry, and the entry is gone before the
  // future is settled.
  Future<RawJson> fut = std::move(entry->second);
  awaiting.erase(entry);

  // An error takes precedence over a result. Either fault fails this one call, and the function
  // still returns ok because the text itself was usable.
  if (reply.error) {
    fut.fail(JsonRpcError(encodeJsonRpc(*reply.error)));
  } else if (reply.result.empty()) {
    fut.fail(JsonRpcError("missing or invalid response result"));
  } else {
    RAVO_DEBUG("Received JSON-RPC response", (len, reply.result.text.size()), (id, *reply.id));
    fut.complete(std::move(reply.result));
  }
  return ok();
}

}  // namespace ravo
